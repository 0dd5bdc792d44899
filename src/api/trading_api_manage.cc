// TradingApi: trade management. The rules of each position (break-even, trailing stop, scale-out) live
// in the store of trade_management and are applied by its pass through the gateway's terminal at every
// protection pass (the dashboard's, AUTO's cycle, the terminal's events); partial and basket closes,
// pending orders and price alerts go through the gateway. Every action reaches the journal; a pass that
// tells the same thing again (a rule held back by the freeze level) is journalled once.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "api/management_state.h"
#include "api/payload.h"
#include "api/trading_api.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/format.h"
#include "common/json_bounded.h"
#include "gateways/cockpit.h"
#include "gateways/mt5/terminal.h"
#include "trade_management/pass.h"

namespace veltrano {
namespace manage_api {

const char* const kManageMt5Only = "Disponible sur MT5 uniquement";
constexpr size_t kMaxDefaultsBytes = 64 * 1024;

Json answer(const Outcome& outcome) { return Json{{"ok", outcome.ok}, {"message", outcome.message}}; }

// The store speaks nlohmann::json, the API its ordered form: the library converts one into the other.
nlohmann::json plain(const Json& ordered_json) { return nlohmann::json(ordered_json); }
Json ordered(const nlohmann::json& plain_json) { return Json(plain_json); }

std::string member_text(const Json& request, const char* key, const std::string& fallback, const char* operation) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    throw Error(std::string("Argument '") + key + "' de " + operation + " invalide: un texte est attendu");
  }
  return it->get<std::string>();
}

double member_real(const Json& request, const char* key, double fallback, const char* operation) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  return json_real(*it, std::string("Argument '") + key + "' de " + operation);
}

int64_t member_whole(const Json& request, const char* key, int64_t fallback, const char* operation) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  return json_whole(*it, std::string("Argument '") + key + "' de " + operation);
}

std::string upper_text(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

PendingRequest pending_from(const Json& request, const char* operation) {
  PendingRequest r;
  r.type = upper_text(member_text(request, "type", "", operation));
  r.symbol = member_text(request, "symbol", "", operation);
  r.volume = member_real(request, "volume", 0.0, operation);
  r.price = member_real(request, "price", 0.0, operation);
  r.stop_loss = member_real(request, "stop_loss", 0.0, operation);
  r.take_profit = member_real(request, "take_profit", 0.0, operation);
  r.expiry = upper_text(member_text(request, "expiry", "GTC", operation));
  r.expiration = member_whole(request, "expiration", 0, operation);
  return r;
}

Json pending_json(const PendingOrder& o) {
  return Json{{"ticket", o.ticket},        {"symbol", o.symbol},         {"type", o.type},
              {"volume", o.volume},        {"price", o.price},           {"stop_loss", o.stop_loss},
              {"take_profit", o.take_profit}, {"expiry", o.expiry},      {"expiration", o.expiration},
              {"time_setup", o.time_setup}, {"current", o.current},      {"auto", o.magic == AUTO_MAGIC}};
}

std::optional<PositionView> find_position(const LiveSnapshot& live, int64_t ticket) {
  for (const PositionView& p : live.positions) {
    if (p.ticket == ticket) return p;
  }
  return std::nullopt;
}

std::string currency_of(const Json& account) {
  auto it = account.find("currency");
  return it != account.end() && it->is_string() ? it->get<std::string>() : "USD";
}

}  // namespace manage_api

using namespace manage_api;  // names of its own, as the API's sources build together

// ---- the state ----

ManagementState::ManagementState(std::optional<std::filesystem::path> folder_arg) : folder(std::move(folder_arg)) {
  if (!folder) {
    rules_error = "Gestion des positions indisponible: aucun dossier d'etat pour garder les regles";
    alerts = std::make_unique<PriceAlerts>(std::nullopt);
    return;
  }
  try {
    rules = std::make_unique<manage::RulesStore>(*folder / manage::RulesStore::FILE_NAME);
  } catch (const std::exception& failure) {
    rules_error = failure.what();
  }
  try {
    alerts = std::make_unique<PriceAlerts>(*folder / PriceAlerts::FILE_NAME);
  } catch (const std::exception& failure) {
    alerts_error = failure.what();
  }
  const std::filesystem::path file = *folder / DEFAULTS_FILE;
  try {
    if (files::exists(file, file.string())) {
      const std::string content = read_regular_file(file, kMaxDefaultsBytes, "le fichier " + file.string());
      const nlohmann::json j = parse_bounded_json(content);
      if (!j.is_object() || !j.contains("rules")) throw Error("objet avec rules attendu");
      defaults = manage::rules_from_json(j["rules"]);
    }
  } catch (const std::exception& failure) {
    defaults_error = "Le fichier " + file.string() + " est endommage (" + failure.what() + "); il est laisse tel quel";
  }
}

void ManagementState::save_defaults(const std::optional<manage::Rules>& next) {
  if (!folder) throw Error("Aucun dossier d'etat pour garder les regles par defaut");
  const std::filesystem::path file = *folder / DEFAULTS_FILE;
  if (next) {
    const std::string content = nlohmann::json{{"format", 1}, {"rules", manage::rules_to_json(*next)}}.dump(1) + "\n";
    files::create_folder(*folder, folder->string());
    files::replace_file(file, *folder / (std::string(DEFAULTS_FILE) + ".tmp"), content, file.string());
    files::sync_folder(*folder);
  } else {
    files::remove_file(file, file.string());
  }
  defaults = next;
  defaults_error.clear();
}

// ---- the passes ----

void TradingApi::_manage_positions_locked(Json* logs) {
  if (!gateway || !gateway->is_mt5() || !config) return;
  // A refresh lists its lines itself; a pass of its own (AUTO's cycle, a terminal event) leaves them for
  // the next refresh.
  auto journal = [&](const std::string& source, const std::string& line) {
    _event(source, line);
    if (logs != nullptr) {
      logs->push_back(line);
    } else {
      _auto_logs.push_back(line);
      while (_auto_logs.size() > kJournalCapacity) _auto_logs.pop_front();
    }
  };
  if (!manage_->damage_told) {
    manage_->damage_told = true;
    // Only the files that are there and damaged: no folder at all is a choice of the composer.
    if (manage_->folder && !manage_->rules) journal("GESTION", manage_->rules_error);
    if (!manage_->alerts_error.empty()) journal("ALERTE", manage_->alerts_error);
    if (!manage_->defaults_error.empty()) journal("GESTION", manage_->defaults_error);
  }
  if (manage_->rules && manage_->rules->size() > 0) {
    std::vector<std::string> said;
    std::vector<manage::DoneAction> done;
    try {
      gateway->with_terminal([&](mt5::MT5Terminal& terminal) {
        said = manage::run_pass(terminal, *manage_->rules, config->server(), config->login(), &done);
      });
    } catch (const std::exception& failure) {
      said = {std::string("Gestion des positions en attente: ") + failure.what()};
    }
    _alert_managed_stops_locked(done);
    std::set<std::string> now(said.begin(), said.end());
    for (const std::string& line : said) {
      if (manage_->last_pass.count(line) == 0) journal("GESTION", line);
    }
    manage_->last_pass = std::move(now);
  }
  for (const std::string& line : gateway->take_pending_news()) journal("ORDRE", line);

  if (!manage_->alerts) return;
  for (const std::string& symbol : manage_->alerts->watched_symbols()) {
    SymbolQuote q;
    try {
      q = gateway->symbol_quote(symbol);
    } catch (const std::exception&) {
      continue;  // no price now: the alert waits for the next pass
    }
    std::vector<AlertFiring> firings;
    try {
      firings = manage_->alerts->check(symbol, q.bid, q.point > 0 ? q.point : 1e-5, q.digits, clock_.now());
    } catch (const std::exception& failure) {
      // The file could not be written: the alert stays as it was and is looked at again next pass.
      const std::string message = std::string("Alertes de prix en attente: ") + failure.what();
      if (manage_->alerts_write_error != message) journal("ALERTE", message);
      manage_->alerts_write_error = message;
      continue;
    }
    manage_->alerts_write_error.clear();
    for (const AlertFiring& fired : firings) {
      journal("ALERTE", fired.message);
      manage_->alert_events.push_back(
          Json{{"seq", ++manage_->alert_seq}, {"id", fired.id}, {"message", fired.message}, {"at", _timestamp()}});
      while (manage_->alert_events.size() > ManagementState::kAlertEvents) manage_->alert_events.pop_front();
    }
  }
}

void TradingApi::_management_keys_locked(Json& dashboard) {
  Json pending = Json::array();
  if (gateway->is_mt5()) {
    for (const PendingOrder& o : gateway->pending_orders()) pending.push_back(pending_json(o));
  }
  dashboard["pending_orders"] = std::move(pending);
  // Which rules each position has, not the rules themselves (management_rules gives them): a refresh
  // with a few hundred managed positions would otherwise spend most of its time building them.
  Json managed = Json::array();
  if (manage_->rules && config) {
    for (const auto& [key, rules] : manage_->rules->entries(config->server(), config->login())) {
      size_t waiting = 0;
      for (const manage::ScaleOut& step : rules.scale_outs) waiting += step.state != manage::ScaleOut::State::DONE;
      managed.push_back(Json{{"ticket", key.ticket},
                             {"trailing", rules.trailing.has_value()},
                             {"break_even", rules.break_even.has_value()},
                             {"scale_outs", waiting}});
    }
  }
  dashboard["managed"] = std::move(managed);
  Json alerts = Json::array();
  if (manage_->alerts) {
    for (const PriceAlert& a : manage_->alerts->alerts()) alerts.push_back(ordered(PriceAlerts::to_json(a)));
  }
  dashboard["price_alerts"] = std::move(alerts);
  Json events = Json::array();
  for (const Json& e : manage_->alert_events) events.push_back(e);
  dashboard["alert_events"] = std::move(events);
}

// ---- rules ----

Json TradingApi::management_rules() {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  Json out{{"ok", true}, {"message", manage_->rules ? "" : manage_->rules_error}};
  Json list = Json::array();
  if (manage_->rules) {
    for (const auto& [key, rules] : manage_->rules->entries(config->server(), config->login())) {
      list.push_back(Json{{"ticket", key.ticket}, {"rules", ordered(manage::rules_to_json(rules))}});
    }
  }
  out["rules"] = std::move(list);
  out["defaults"] = manage_->defaults ? ordered(manage::rules_to_json(*manage_->defaults)) : Json(nullptr);
  if (!manage_->defaults_error.empty()) out["defaults_error"] = manage_->defaults_error;
  return out;
}

Json TradingApi::set_management(int64_t ticket, const Json& form) {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  if (!gateway->is_mt5()) return refused_answer(kManageMt5Only);
  if (!manage_->rules) return refused_answer(manage_->rules_error);
  const LiveSnapshot live = gateway->snapshot();
  const auto position = find_position(live, ticket);
  if (!position) return refused_answer("Position introuvable ou deja fermee");
  manage::Rules rules;
  try {
    nlohmann::json filled = plain(form);
    if (!filled.is_object()) throw Error("Regle de gestion invalide: objet attendu");
    // The R of a rule is measured from the stop in force when it is set, unless the page names one.
    if (!filled.contains("initial_sl")) filled["initial_sl"] = position->stop_loss;
    if (!filled.contains("initial_volume")) filled["initial_volume"] = position->volume;
    if (!filled.contains("tp1") && position->take_profit > 0) {
      bool wants_tp1 = false;
      for (const auto& step : filled.value("scale_outs", nlohmann::json::array())) {
        if (step.is_object() && step.value("at", "tp1") == "tp1") wants_tp1 = true;
      }
      if (wants_tp1) filled["tp1"] = position->take_profit;
    }
    rules = manage::rules_from_json(filled);
    manage_->rules->put({config->server(), config->login(), ticket}, rules);
  } catch (const std::exception& refused) {
    return refused_answer(refused.what());
  }
  const std::string message = "Regles de gestion posees sur " + std::to_string(ticket) + " (" + position->symbol + ")";
  _event("GESTION", message);
  // Applied at once, so that a stop already due moves now rather than at the next refresh.
  _manage_positions_locked(nullptr);
  return Json{{"ok", true}, {"message", message}, {"rules", ordered(manage::rules_to_json(rules))}};
}

Json TradingApi::clear_management(int64_t ticket) {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  if (!manage_->rules) return refused_answer(manage_->rules_error);
  try {
    if (!manage_->rules->remove({config->server(), config->login(), ticket})) {
      return refused_answer("Aucune regle de gestion sur " + std::to_string(ticket));
    }
  } catch (const std::exception& failure) {
    return refused_answer(failure.what());
  }
  const std::string message = "Regles de gestion retirees de " + std::to_string(ticket);
  _event("GESTION", message);
  return Json{{"ok", true}, {"message", message}};
}

Json TradingApi::set_default_management(const Json& form) {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  try {
    std::optional<manage::Rules> next;
    if (!form.is_null()) next = manage::rules_from_json(plain(form));
    manage_->save_defaults(next);
  } catch (const std::exception& refused) {
    return refused_answer(refused.what());
  }
  const std::string message = manage_->defaults ? "Regles de gestion par defaut des ordres manuels enregistrees"
                                                : "Regles de gestion par defaut des ordres manuels retirees";
  _event("GESTION", message);
  return Json{{"ok", true}, {"message", message}};
}

bool TradingApi::_default_rules_wanted_locked() const {
  return manage_->defaults && manage_->rules && gateway && gateway->is_mt5() && config;
}

void TradingApi::_apply_default_rules_locked(const std::string& symbol, const std::vector<int64_t>& before) {
  if (!manage_->defaults || !manage_->rules || !config) return;
  const LiveSnapshot live = gateway->snapshot();
  const std::string wanted = gateway->resolve_symbol(symbol);
  for (const PositionView& p : live.positions) {
    if (p.symbol != wanted || p.magic == AUTO_MAGIC) continue;
    if (std::find(before.begin(), before.end(), p.ticket) != before.end()) continue;
    manage::Rules rules = *manage_->defaults;
    rules.initial_sl = p.stop_loss;
    rules.initial_volume = p.volume;
    if (rules.tp1 == 0.0) rules.tp1 = p.take_profit;
    try {
      manage_->rules->put({config->server(), config->login(), p.ticket}, rules);
      _event("GESTION", "Regles de gestion par defaut posees sur " + std::to_string(p.ticket));
    } catch (const std::exception& refused) {
      _event("GESTION", "Regles par defaut non posees sur " + std::to_string(p.ticket) + ": " + refused.what());
    }
  }
}

void TradingApi::_auto_targets_locked(const TradePreparation& prepared, const PlanView& plan,
                                      const std::vector<int64_t>& before) {
  if (!manage_->rules) {
    _journal_append("AUTO: prise partielle au TP1 impossible: " + manage_->rules_error);
    return;
  }
  // The plan's targets are measured from its own entry; the order was prepared from the price now, so
  // the first target keeps its place between the entry and the second.
  if (plan.take_profits.size() < 2 || !plan.entry) return;
  const double plan_span = plan.take_profits[1] - *plan.entry;
  if (plan_span == 0.0) return;
  const double tp1 = prepared.entry + (plan.take_profits[0] - *plan.entry) / plan_span *
                                          (prepared.take_profit - prepared.entry);
  const LiveSnapshot live = gateway->snapshot();
  for (const PositionView& p : live.positions) {
    if (p.symbol != prepared.symbol || p.magic != AUTO_MAGIC) continue;
    if (std::find(before.begin(), before.end(), p.ticket) != before.end()) continue;
    manage::Rules rules;
    rules.initial_sl = p.stop_loss;
    rules.initial_volume = p.volume;
    rules.tp1 = tp1;
    manage::ScaleOut step;
    step.share = manage::ScaleOut::Share::PERCENT;
    step.percent = config->auto_tp1_percent();
    step.at = manage::ScaleOut::At::TP1;
    step.then_break_even = true;
    rules.scale_outs.push_back(step);
    try {
      manage_->rules->put({config->server(), config->login(), p.ticket}, rules);
      _journal_append("AUTO: " + format_g(step.percent) + "% de " + std::to_string(p.ticket) + " au TP1 " +
                      format_repr(tp1) + ", le reste au TP2 avec break-even");
    } catch (const std::exception& refused) {
      _journal_append("AUTO: prise partielle au TP1 non posee sur " + std::to_string(p.ticket) + ": " + refused.what());
    }
  }
}

// ---- partial and basket closes ----

Json TradingApi::close_partial(int64_t ticket, double volume, double percent) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  double lots = volume;
  if (!(lots > 0)) {
    if (!(percent > 0) || percent > 100 || !std::isfinite(percent)) {
      return refused_answer("Fermeture partielle: un volume ou une part entre 0 et 100 % est attendu");
    }
    const auto position = find_position(gateway->snapshot(), ticket);
    if (!position) return refused_answer("Position introuvable ou deja fermee");
    lots = position->volume * percent / 100.0;
  }
  const Outcome closed = gateway->close_partial(ticket, lots);
  _event("ORDRE", closed.ok || closed.unknown ? closed.message
                                              : "Fermeture partielle #" + std::to_string(ticket) + " refusee: " +
                                                    closed.message);
  _journal_settled_locked();
  return answer(closed);
}

std::vector<TicketOutcome> TradingApi::_close_basket_locked(const Basket& basket) {
  std::vector<TicketOutcome> outcomes = ::veltrano::close_basket(*gateway, basket);
  for (const TicketOutcome& one : outcomes) {
    _event("ORDRE", "Cloture groupee #" + std::to_string(one.ticket) + " " + one.symbol +
                        (one.outcome.ok || one.outcome.unknown ? ": " : " refusee: ") + one.outcome.message);
  }
  _journal_settled_locked();
  return outcomes;
}

Json TradingApi::basket_preview(const std::string& kind_text, const std::string& symbol) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  const auto kind = basket_kind(kind_text);
  if (!kind) return refused_answer("Panier inconnu: all, symbol, auto, losing ou winning attendu");
  if (*kind == BasketKind::Auto && !gateway->is_mt5()) return refused_answer(kManageMt5Only);
  const std::string name = *kind == BasketKind::Symbol ? gateway->resolve_symbol(symbol) : "";
  if (*kind == BasketKind::Symbol && name.empty()) return refused_answer("Symbole absent pour ce panier");
  const Basket basket = select_basket(gateway->snapshot().positions, *kind, name);
  Json out{{"ok", true}};
  out.update(basket_json(basket));
  out["currency"] = currency_of(gateway->account_metadata());
  out["message"] = basket.positions.empty()
                       ? "Aucune position dans ce panier"
                       : std::to_string(basket.positions.size()) + " position(s), " + format_g(basket.volume) +
                             " lot, resultat estime " + format_fixed(basket.profit, 2);
  return out;
}

Json TradingApi::close_basket(const std::string& kind_text, const std::string& symbol, const Json& tickets) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  const auto kind = basket_kind(kind_text);
  if (!kind) return refused_answer("Panier inconnu: all, symbol, auto, losing ou winning attendu");
  if (*kind == BasketKind::Auto && !gateway->is_mt5()) return refused_answer(kManageMt5Only);
  if (!tickets.is_null() && !tickets.is_array()) return refused_answer("tickets: une liste est attendue");
  const std::string name = *kind == BasketKind::Symbol ? gateway->resolve_symbol(symbol) : "";
  if (*kind == BasketKind::Symbol && name.empty()) return refused_answer("Symbole absent pour ce panier");
  const LiveSnapshot live = gateway->snapshot();
  std::vector<PositionView> open;
  // What was confirmed: a position opened since the preview is not closed with it.
  std::set<int64_t> confirmed;
  if (tickets.is_array()) {
    for (const Json& t : tickets) confirmed.insert(json_whole(t, "tickets"));
  }
  for (const PositionView& p : live.positions) {
    if (!tickets.is_array() || confirmed.count(p.ticket) != 0) open.push_back(p);
  }
  const Basket basket = select_basket(open, *kind, name);
  if (basket.positions.empty()) return refused_answer("Aucune position a fermer dans ce panier");
  const std::vector<TicketOutcome> outcomes = _close_basket_locked(basket);
  Json results = Json::array();
  size_t closed = 0;
  for (const TicketOutcome& one : outcomes) {
    if (one.outcome.ok) ++closed;
    results.push_back(Json{{"ticket", one.ticket},
                           {"symbol", one.symbol},
                           {"ok", one.outcome.ok},
                           {"unknown", one.outcome.unknown},
                           {"message", one.outcome.message}});
  }
  const size_t failed = outcomes.size() - closed;
  return Json{{"ok", failed == 0},
              {"message", std::to_string(closed) + " position(s) fermee(s) sur " + std::to_string(outcomes.size()) +
                              (failed ? ", " + std::to_string(failed) + " en echec" : "")},
              {"closed", closed},
              {"failed", failed},
              {"results", std::move(results)}};
}

// ---- pending orders ----

Json TradingApi::pending_preview(const Json& request) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5()) return refused_answer(kManageMt5Only);
  const PendingRequest asked = pending_from(request, "pending_preview");
  const PendingCheck check = gateway->check_pending(asked);
  const PendingRequest& r = check.fitted;
  bool allowed = check.refusal.empty();
  std::string message = allowed ? "Ordre en attente accepte au precontrole MT5" : check.refusal;
  if (allowed && !check.answered) {
    allowed = false;
    message = "Verification MT5 impossible";
  } else if (allowed && check.code != 0 && check.code != mt5::TRADE_RETCODE_DONE) {
    allowed = false;
    message = "Ordre refuse au precontrole: code " + std::to_string(check.code) + " - " + check.comment;
  }
  Json out{{"ok", true}, {"allowed", allowed}, {"message", message}};
  out["request"] = Json{{"type", r.type},           {"symbol", r.symbol},         {"volume", r.volume},
                        {"price", r.price},         {"stop_loss", r.stop_loss},   {"take_profit", r.take_profit},
                        {"expiry", r.expiry},       {"expiration", r.expiration}};
  out["margin"] = allowed ? Json(round_half_even(check.margin, 2)) : Json(nullptr);
  Json risk = nullptr;
  Json reward = nullptr;
  Json currency = "USD";
  if (check.refusal.empty()) {
    try {
      const SymbolQuote q = gateway->symbol_quote(r.symbol);
      auto money = [&](double distance) {
        return round_half_even(distance / q.tick_size * q.tick_value * r.volume, 2);
      };
      if (q.tick_size > 0) {
        if (r.stop_loss > 0) risk = money(std::fabs(r.price - r.stop_loss));
        if (r.take_profit > 0) reward = money(std::fabs(r.take_profit - r.price));
      }
      currency = currency_of(gateway->account_metadata());
    } catch (const std::exception&) {
    }
  }
  out["risk_money"] = risk;
  out["reward_money"] = reward;
  out["currency"] = currency;
  return out;
}

Json TradingApi::place_pending(const Json& request) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  const PendingRequest asked = pending_from(request, "place_pending");
  const Outcome placed = gateway->place_pending(asked);
  _event("ORDRE", placed.ok ? "Ordre en attente: " + placed.message
                            : "Ordre en attente " + asked.type + " " + asked.symbol + " refuse: " + placed.message);
  return answer(placed);
}

Json TradingApi::modify_pending(const Json& request) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  PendingChange change;
  change.ticket = member_whole(request, "ticket", 0, "modify_pending");
  change.price = member_real(request, "price", 0.0, "modify_pending");
  change.stop_loss = member_real(request, "stop_loss", 0.0, "modify_pending");
  change.take_profit = member_real(request, "take_profit", 0.0, "modify_pending");
  change.expiry = upper_text(member_text(request, "expiry", "", "modify_pending"));
  change.expiration = member_whole(request, "expiration", 0, "modify_pending");
  const Outcome changed = gateway->modify_pending(change);
  _event("ORDRE", changed.ok ? "Ordre en attente modifie: " + changed.message
                             : "Modification de l'ordre " + std::to_string(change.ticket) + " refusee: " +
                                   changed.message);
  return answer(changed);
}

Json TradingApi::cancel_pending(int64_t ticket) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  const Outcome cancelled = gateway->cancel_pending(ticket);
  _event("ORDRE", cancelled.ok ? cancelled.message
                               : "Annulation de l'ordre " + std::to_string(ticket) + " refusee: " + cancelled.message);
  return answer(cancelled);
}

Json TradingApi::pending_orders() {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5()) return refused_answer(kManageMt5Only);
  Json list = Json::array();
  for (const PendingOrder& o : gateway->pending_orders()) list.push_back(pending_json(o));
  return Json{{"ok", true}, {"orders", std::move(list)}};
}

// ---- price alerts ----

Json TradingApi::price_alerts() {
  std::lock_guard guard(lock);
  if (!manage_->alerts) return refused_answer(manage_->alerts_error);
  Json list = Json::array();
  for (const PriceAlert& a : manage_->alerts->alerts()) list.push_back(ordered(PriceAlerts::to_json(a)));
  Json events = Json::array();
  for (const Json& e : manage_->alert_events) events.push_back(e);
  return Json{{"ok", true}, {"alerts", std::move(list)}, {"events", std::move(events)}};
}

Json TradingApi::add_price_alert(const std::string& symbol, const std::string& direction, double price,
                                 double rearm_points, const std::string& note) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5()) return refused_answer(kManageMt5Only);
  if (!manage_->alerts) return refused_answer(manage_->alerts_error);
  if (auto ambiguous = gateway->order_symbol_refusal(symbol)) return refused_answer(*ambiguous);
  try {
    const PriceAlert& added =
        manage_->alerts->add(gateway->resolve_symbol(symbol), direction, price, rearm_points, note);
    const std::string message = "Alerte de prix " + std::to_string(added.id) + " posee: " + added.symbol +
                                (added.above ? " au-dessus de " : " sous ") + format_repr(added.price);
    _event("ALERTE", message);
    return Json{{"ok", true}, {"message", message}, {"alert", ordered(PriceAlerts::to_json(added))}};
  } catch (const std::exception& refused) {
    return refused_answer(refused.what());
  }
}

Json TradingApi::remove_price_alert(int64_t id) {
  std::lock_guard guard(lock);
  if (!manage_->alerts) return refused_answer(manage_->alerts_error);
  try {
    if (!manage_->alerts->remove(id)) return refused_answer("Alerte de prix introuvable: " + std::to_string(id));
  } catch (const std::exception& failure) {
    return refused_answer(failure.what());
  }
  const std::string message = "Alerte de prix " + std::to_string(id) + " retiree";
  _event("ALERTE", message);
  return Json{{"ok", true}, {"message", message}};
}

}  // namespace veltrano
