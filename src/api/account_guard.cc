#include "api/account_guard.h"

#include "api/basket.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "common/error.h"
#include "common/format.h"
#include "common/json_bounded.h"
#include "config/config_store.h"
#include "gateways/cockpit.h"
#include "gateways/gateway.h"
#include "gateways/mt5/terminal.h"

namespace veltrano {

namespace {

constexpr const char* kPrefix = "Garde du compte: ";
constexpr int kGuardFileFormat = 1;

std::string money(double value, const std::string& currency) { return format_fixed(value, 2) + " " + currency; }

// The rules as the library reads them (it takes the unordered form).
guard::Rules rules_from(const Json& rules, const std::string& where) {
  return guard::rules_from_json(nlohmann::json::parse(rules.dump()), where);
}

Json rules_json(const guard::Rules& rules) { return Json::parse(guard::rules_to_json(rules).dump()); }

std::set<std::string> confirmations(const Json& confirmed) {
  std::set<std::string> out;
  if (confirmed.is_string()) out.insert(confirmed.get<std::string>());
  if (confirmed.is_array()) {
    for (const Json& item : confirmed) {
      if (item.is_string()) out.insert(item.get<std::string>());
    }
  }
  return out;
}

// A trade deal that moved the balance: an exit (the risk guard and the day's budget count the same).
// Deposits and withdrawals are not results of the day.
bool closing_deal(const DealRecord& d) {
  return (d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL) &&
         (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_INOUT || d.entry == mt5::DEAL_ENTRY_OUT_BY);
}

std::string rule_name(const std::string& rule) {
  if (rule == "daily_loss") return "limite du jour";
  if (rule == "total_loss") return "limite totale";
  return rule;
}

std::string halt_text(const guard::Halt& h) {
  std::string actions = "nouvelles entrees AUTO arretees";
  if (h.refuse_manual) actions += ", ordres manuels refuses";
  if (h.close_all) actions += ", fermeture de toutes les positions";
  const std::string until = h.until ? "jusqu'a la prochaine remise a zero" : "jusqu'a la reprise par l'utilisateur";
  return std::string(kPrefix) + h.reason + " - " + actions + " " + until;
}

// Everything but the instant of the last reading and the peaks, which may change at every pass: they are
// written at most kStateSaveAge late (a balance peak is rebuilt from the deals after a restart anyway).
bool same_but_instant(const guard::GuardState& a, const guard::GuardState& b) {
  auto same_halts = [](const std::vector<guard::Halt>& x, const std::vector<guard::Halt>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const guard::Halt& h, const guard::Halt& k) {
      return h.rule == k.rule && h.reason == k.reason && h.since == k.since && h.until == k.until &&
             h.refuse_manual == k.refuse_manual && h.close_all == k.close_all;
    });
  };
  auto same_unseen = [](const std::vector<guard::Unseen>& x, const std::vector<guard::Unseen>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const guard::Unseen& u, const guard::Unseen& v) { return u.from == v.from && u.to == v.to; });
  };
  return a.server == b.server && a.login == b.login && a.initial_balance == b.initial_balance && a.day == b.day &&
         a.day_start_equity == b.day_start_equity && same_unseen(a.unseen, b.unseen) &&
         a.day_results == b.day_results && a.days_traded == b.days_traded && same_halts(a.halts, b.halts);
}

}  // namespace

AccountGuard::AccountGuard(const Clock& clock, ConfigStore& store, std::optional<std::filesystem::path> state_folder,
                           std::filesystem::path presets_file)
    : clock_(clock), store_(store), presets_file_(std::move(presets_file)) {
  if (state_folder) state_store_ = std::make_unique<guard::GuardStateStore>(*state_folder);
  load_settings();
}

void AccountGuard::load_settings() {
  rules_.reset();
  preset_.clear();
  settings_error_.clear();
  try {
    const std::optional<std::string> text = store_.load_guard_text();
    if (!text) return;
    const nlohmann::json file = parse_bounded_json(*text);
    if (!file.is_object()) throw Error("un objet JSON est attendu");
    for (const auto& [key, value] : file.items()) {
      if (key != "format" && key != "preset" && key != "rules") throw Error(key + ": cle inconnue");
    }
    if (!file.contains("format") || file["format"] != kGuardFileFormat) throw Error("format: 1 attendu");
    if (file.contains("preset") && !file["preset"].is_null()) {
      if (!file["preset"].is_string()) throw Error("preset: un texte est attendu");
      preset_ = file["preset"].get<std::string>();
    }
    if (file.contains("rules") && !file["rules"].is_null()) {
      rules_ = guard::rules_from_json(file["rules"], "rules");
      (void)guard::GuardDay(rules_->reset, clock_);
    }
  } catch (const std::exception& failure) {
    rules_.reset();
    preset_.clear();
    settings_error_ = "Reglages du garde illisibles (" + store_.guard_path().string() + "): " + failure.what() +
                      " - AUTO reste arrete; deplacez le fichier pour repartir de reglages neufs";
  }
}

const std::vector<guard::Preset>& AccountGuard::presets() {
  if (!presets_) {
    try {
      presets_ = guard::load_presets(presets_file_);
      presets_error_.clear();
    } catch (const std::exception& failure) {
      presets_error_ = failure.what();
      return presets_.emplace();  // reported, and tried again at the next look
    }
  }
  return *presets_;
}

Json AccountGuard::store_rules(const std::optional<guard::Rules>& rules, const std::string& preset,
                               const Json& confirmed, std::vector<std::string>& journal) {
  if (!settings_error_.empty()) return Json{{"ok", false}, {"message", settings_error_}};
  if (rules) {
    // The opt-in actions are confirmed each time they are switched on.
    const std::set<std::string> given = confirmations(confirmed);
    Json needed = Json::array();
    const bool had_refuse = rules_ && rules_->actions.refuse_manual;
    const bool had_close = rules_ && rules_->actions.close_all;
    if (rules->actions.refuse_manual && !had_refuse && !given.count(kConfirmRefuseManual)) {
      needed.push_back(kConfirmRefuseManual);
    }
    if (rules->actions.close_all && !had_close && !given.count(kConfirmCloseAll)) needed.push_back(kConfirmCloseAll);
    if (!needed.empty()) {
      std::string what;
      for (const Json& n : needed) {
        if (!what.empty()) what += " et ";
        what += n == kConfirmRefuseManual ? "refuser les ordres manuels" : "fermer toutes les positions";
      }
      return Json{{"ok", false},
                  {"message", "Confirmation requise: quand une limite est atteinte, le garde va " + what},
                  {"needs_confirmation", needed}};
    }
    try {
      (void)guard::GuardDay(rules->reset, clock_);
    } catch (const std::exception& failure) {
      return Json{{"ok", false}, {"message", std::string("garde.reset.zone: ") + failure.what()}};
    }
  }
  Json file = Json::object();
  file["format"] = kGuardFileFormat;
  file["preset"] = preset.empty() ? Json(nullptr) : Json(preset);
  file["rules"] = rules ? rules_json(*rules) : Json(nullptr);
  try {
    store_.save_guard_text(file.dump(2) + "\n");
  } catch (const std::exception& failure) {
    return Json{{"ok", false}, {"message", failure.what()}};
  }
  rules_ = rules;
  preset_ = preset;
  largest_day_said_ = false;
  last_.reset();
  std::string message;
  if (!rules) {
    message = "Garde du compte desactive";
  } else {
    message = "Garde du compte enregistre: " + (preset.empty() ? std::string("regles personnalisees") : preset) +
              ", tampon " + format_g(rules->buffer_percent) + "%";
    if (rules->actions.refuse_manual) message += ", ordres manuels refuses a la limite";
    if (rules->actions.close_all) message += ", fermeture de tout a la limite";
  }
  journal.push_back(message);
  return Json{{"ok", true}, {"message", message}};
}

Json AccountGuard::set_rules(const Json& rules, const Json& confirmed, std::vector<std::string>& journal) {
  if (rules.is_null()) return store_rules(std::nullopt, "", confirmed, journal);
  if (!rules.is_object()) return Json{{"ok", false}, {"message", "garde: un objet de regles est attendu"}};
  try {
    return store_rules(rules_from(rules, "garde"), "", confirmed, journal);
  } catch (const Error& refused) {
    return Json{{"ok", false}, {"message", refused.what()}};
  }
}

Json AccountGuard::choose_preset(const std::string& name, const Json& confirmed, std::vector<std::string>& journal) {
  const std::vector<guard::Preset>& list = presets();
  if (!presets_error_.empty()) {
    Json out{{"ok", false}, {"message", presets_error_}};
    presets_.reset();
    return out;
  }
  for (const guard::Preset& p : list) {
    if (p.name == name) return store_rules(p.rules, p.name, confirmed, journal);
  }
  std::string known;
  for (const guard::Preset& p : list) known += (known.empty() ? "" : ", ") + ("\"" + p.name + "\"");
  return Json{{"ok", false}, {"message", "Preset du garde inconnu: \"" + name + "\" (" + known + ")"}};
}

Json AccountGuard::resume(std::vector<std::string>& journal) {
  if (!bound_) return Json{{"ok", false}, {"message", "Compte deconnecte"}};
  if (!state_error_.empty()) return Json{{"ok", false}, {"message", state_error_}};
  if (state_.halts.empty()) return Json{{"ok", true}, {"message", "Aucun arret du garde en cours"}};
  state_ = guard::resume(state_);
  journal.push_back(std::string(kPrefix) + "reprise demandee par l'utilisateur; une limite encore atteinte "
                                           "arretera de nouveau a la prochaine lecture");
  save_state(journal, /*force=*/true);
  close_failures_.clear();
  last_.reset();
  return Json{{"ok", true}, {"message", "Garde du compte: reprise"}};
}

void AccountGuard::bind(const std::string& server, int64_t login) {
  unbind();
  bound_ = true;
  state_ = guard::GuardState{};
  state_.server = server;
  state_.login = login;
  if (!state_store_) return;
  try {
    state_ = state_store_->load(server, login);
  } catch (const std::exception& failure) {
    state_error_ = std::string(failure.what()) + " - AUTO reste arrete tant que le fichier n'est pas deplace";
  }
}

void AccountGuard::unbind() {
  bound_ = false;
  state_ = guard::GuardState{};
  state_error_.clear();
  last_.reset();
  incomplete_.clear();
  save_error_.clear();
  largest_day_said_ = false;
  close_failures_.clear();
  pending_failure_.clear();
  saved_.reset();
  saved_at_ = -1e300;
}

void AccountGuard::save_state(std::vector<std::string>& journal, bool force) {
  if (!state_store_) return;
  const double now = clock_.now();
  if (!force && save_error_.empty() && saved_ && same_but_instant(*saved_, state_) && now - saved_at_ < kStateSaveAge) {
    return;
  }
  try {
    state_store_->save(state_);
    saved_ = state_;
    saved_at_ = now;
    save_error_.clear();
  } catch (const std::exception& failure) {
    if (save_error_ != failure.what()) {
      save_error_ = failure.what();
      journal.push_back(std::string(kPrefix) + "etat non enregistre: " + save_error_);
    }
  }
}

const guard::GuardDay& AccountGuard::day_for(const guard::ResetRule& reset) const {
  if (!day_ || day_reset_.minutes != reset.minutes || day_reset_.zone != reset.zone) {
    day_.reset();
    day_.emplace(reset, clock_);
    day_reset_ = reset;
  }
  return *day_;
}

AccountGuard::Read AccountGuard::read(BrokerGateway& gateway) const {
  Read r;
  try {
    r.day.emplace(day_for(rules_->reset));
  } catch (const std::exception& failure) {
    r.failure = failure.what();
    return r;
  }
  const double now = clock_.now();
  r.history.from = guard::deals_needed_from(state_, *r.day, now);
  if (!gateway.is_mt5() || !gateway.offers(Mt5Operation::account_facts)) return r;
  try {
    const AccountFacts facts = gateway.account_facts();
    r.reading = {true, facts.balance, facts.equity};
  } catch (const std::exception&) {
    r.reading.complete = false;
  }
  try {
    if (auto deals = gateway.deal_history_read(r.history.from, now)) {
      r.history.complete = true;
      for (const DealRecord& d : *deals) {
        r.history.deals.push_back(
            {static_cast<double>(d.time), closing_deal(d), d.profit, d.commission, d.swap});
      }
    }
  } catch (const std::exception&) {
    r.history.complete = false;
  }
  return r;
}

std::vector<std::string> AccountGuard::pass(BrokerGateway& gateway) {
  std::vector<std::string> journal;
  if (!rules_ || !bound_ || !state_error_.empty()) return journal;
  const Read r = read(gateway);
  if (!r.day) {
    if (incomplete_ != r.failure) journal.push_back(std::string(kPrefix) + r.failure);
    incomplete_ = r.failure;
    return journal;
  }
  if (!gateway.is_mt5()) {
    const std::string message = "le garde lit le compte et ses deals sur MT5 uniquement";
    if (incomplete_ != message) journal.push_back(std::string(kPrefix) + message);
    incomplete_ = message;
    return journal;
  }
  const double now = clock_.now();
  guard::Evaluation e = guard::evaluate(*rules_, *r.day, r.reading, r.history, now, state_);
  if (!e.complete) {
    // Nothing decided on it: the figures of the last good reading stay on show with the message.
    if (incomplete_ != e.message) journal.push_back(std::string(kPrefix) + e.message + "; en attente de la prochaine lecture");
    incomplete_ = e.message;
    if (last_) last_->message = e.message;
    return journal;
  }
  incomplete_.clear();
  const bool halted_before = std::any_of(state_.halts.begin(), state_.halts.end(),
                                         [&](const guard::Halt& h) { return !h.until || *h.until > now; });
  state_ = e.state;
  save_state(journal);
  if (halted_before && state_.halts.empty()) {
    journal.push_back(std::string(kPrefix) + "fin de l'arret a la remise a zero du jour");
  }
  for (const guard::Halt& h : e.new_halts) journal.push_back(halt_text(h));
  halts_made_ += static_cast<int64_t>(e.new_halts.size());
  bool largest = false;
  for (const guard::RuleFigures& f : e.rules) {
    if (f.rule == "largest_day_share" && f.fired) largest = true;
  }
  if (largest && !largest_day_said_) {
    for (const guard::RuleFigures& f : e.rules) {
      if (f.rule == "largest_day_share" && f.fired) journal.push_back(std::string(kPrefix) + f.reason + " - nouvelles entrees AUTO arretees");
    }
  }
  largest_day_said_ = largest;
  const bool close = e.due.close_all;
  last_ = std::move(e);
  if (close) {
    for (std::string& line : guard_close_all(gateway)) journal.push_back(std::move(line));
  } else {
    close_failures_.clear();
    pending_failure_.clear();
  }
  return journal;
}

std::vector<std::string> AccountGuard::guard_close_all(BrokerGateway& gateway) {
  std::vector<std::string> journal;
  Basket basket;
  try {
    basket = select_basket(gateway.snapshot().positions, BasketKind::All, "");
  } catch (const std::exception& failure) {
    const std::string message = std::string("fermeture en attente, positions illisibles: ") + failure.what();
    if (pending_failure_ != message) journal.push_back(kPrefix + message);
    pending_failure_ = message;
    return journal;
  }
  std::map<int64_t, std::string> failures;
  // The page's "close all" and this one close alike: ticket after ticket, one failure stopping none.
  for (const TicketOutcome& one : close_basket(gateway, basket)) {
    const int64_t ticket = one.ticket;
    const Outcome& closed = one.outcome;
    if (closed.ok) {
      journal.push_back(std::string(kPrefix) + "position #" + std::to_string(ticket) + " fermee (" + closed.message + ")");
      continue;
    }
    failures[ticket] = closed.message;
    auto said = close_failures_.find(ticket);
    if (said == close_failures_.end() || said->second != closed.message) {
      journal.push_back(std::string(kPrefix) + "fermeture de la position #" + std::to_string(ticket) +
                        " refusee: " + closed.message + "; nouvel essai a la prochaine lecture, les autres "
                                                        "positions sont fermees quand meme");
    }
  }
  // Pending orders would open new positions after everything was closed.
  std::string pending_failure;
  if (const auto orders = gateway.pending_order_tickets()) {
    for (int64_t ticket : *orders) {
      Outcome removed;
      try {
        removed = gateway.cancel_pending_order(ticket);
      } catch (const std::exception& failure) {
        removed = {false, failure.what()};
      }
      if (removed.ok) {
        journal.push_back(std::string(kPrefix) + "ordre en attente #" + std::to_string(ticket) + " supprime");
        continue;
      }
      const int64_t key = -ticket;  // kept beside the positions' tickets without meeting them
      failures[key] = removed.message;
      auto said = close_failures_.find(key);
      if (said == close_failures_.end() || said->second != removed.message) {
        journal.push_back(std::string(kPrefix) + "suppression de l'ordre en attente #" + std::to_string(ticket) +
                          " refusee: " + removed.message + "; nouvel essai a la prochaine lecture");
      }
    }
  } else {
    pending_failure = "ordres en attente illisibles: nouvel essai a la prochaine lecture";
    if (pending_failure_ != pending_failure) journal.push_back(kPrefix + pending_failure);
  }
  pending_failure_ = pending_failure;
  close_failures_ = std::move(failures);
  return journal;
}

std::vector<std::string> AccountGuard::in_force_reasons() const {
  std::vector<std::string> reasons;
  if (!settings_error_.empty()) reasons.push_back(settings_error_);
  if (!rules_) return reasons;
  if (!state_error_.empty()) reasons.push_back(state_error_);
  const double now = clock_.now();
  for (const guard::Halt& h : state_.halts) {
    if (!h.until || *h.until > now) reasons.push_back(h.reason);
  }
  if (last_) {
    for (const guard::RuleFigures& f : last_->rules) {
      if (f.rule == "largest_day_share" && f.fired) reasons.push_back(f.reason);
    }
  }
  return reasons;
}

std::optional<std::string> AccountGuard::auto_stop() const {
  const std::vector<std::string> reasons = in_force_reasons();
  if (reasons.empty()) return std::nullopt;
  return reasons.front();
}

std::optional<std::string> AccountGuard::manual_refusal() const {
  if (!rules_ || !bound_) return std::nullopt;
  const double now = clock_.now();
  for (const guard::Halt& h : state_.halts) {
    if (h.refuse_manual && (!h.until || *h.until > now)) return std::string(kPrefix) + h.reason;
  }
  return std::nullopt;
}

GuardOrderCheck AccountGuard::check_order(BrokerGateway& gateway, std::optional<double> risk,
                                          const std::string& currency) {
  GuardOrderCheck out;
  out.figures = nullptr;
  if (!rules_ || !bound_) return out;
  if (auto refusal = manual_refusal()) {
    out.refused = true;
    out.message = *refusal + ": ordre manuel refuse";
    return out;
  }
  if (!rules_->daily_loss && !rules_->total_loss) return out;
  const Read r = read(gateway);
  if (!r.day) return out;
  const guard::Evaluation e = guard::evaluate(*rules_, *r.day, r.reading, r.history, clock_.now(), state_);
  if (!e.complete) {
    out.message = "garde: " + e.message;
    return out;
  }
  // The tighter of the two loss limits: the room left before the guard acts (its buffer).
  const guard::RuleFigures* tight = nullptr;
  for (const guard::RuleFigures& f : e.rules) {
    if (f.rule != "daily_loss" && f.rule != "total_loss") continue;
    if (!tight || f.trigger - f.used < tight->trigger - tight->used) tight = &f;
  }
  if (!tight) return out;
  const double room = std::max(0.0, tight->trigger - tight->used);
  std::string base;
  if (tight->rule == "daily_loss") {
    base = rules_->daily_loss->base == guard::DailyBase::DayStartBalance ? "solde de debut de journee"
                                                                         : "le plus haut du solde et de l'equity au debut de journee";
  } else {
    base = "solde initial";
  }
  std::string verdict;
  if (!risk) {
    verdict = "risque inconnu (aucun stop)";
  } else if (*risk > room) {
    verdict = rules_->actions.refuse_manual ? "refuse" : "depasserait le seuil du garde";
    out.refused = rules_->actions.refuse_manual;
  } else {
    verdict = "accepte";
  }
  out.message = std::string(risk ? "risque " + money(*risk, currency) : "risque inconnu") +
                ", marge restante avant la " + rule_name(tight->rule) + ": " + money(room, currency) + ": " + verdict;
  out.figures = Json{{"rule", tight->rule},
                     {"limit", std::round(tight->limit * 100.0) / 100.0},
                     {"trigger", std::round(tight->trigger * 100.0) / 100.0},
                     {"base", base},
                     {"room", std::round(room * 100.0) / 100.0},
                     {"risk", risk ? Json(*risk) : Json(nullptr)},
                     {"verdict", verdict}};
  return out;
}

Json AccountGuard::banner() const {
  const std::vector<std::string> reasons = in_force_reasons();
  Json out{{"enabled", enabled()}, {"fired", !reasons.empty()}};
  std::string text;
  if (!reasons.empty()) {
    text = std::string(kPrefix) + reasons.front();
    if (reasons.size() > 1) text += " (+" + std::to_string(reasons.size() - 1) + ")";
  } else if (!incomplete_.empty()) {
    text = std::string(kPrefix) + incomplete_;
  }
  out["banner"] = text;
  return out;
}

Json AccountGuard::describe() {
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = enabled();
  out["preset"] = preset_.empty() ? Json(nullptr) : Json(preset_);
  out["rules"] = rules_ ? rules_json(*rules_) : Json(nullptr);
  out["settings_error"] = settings_error_;
  out["account"] = bound_ ? Json{{"server", state_.server}, {"login", state_.login}} : Json(nullptr);
  out["evaluation"] = last_ ? Json::parse(guard::evaluation_to_json(*last_).dump()) : Json(nullptr);
  if (last_ && !incomplete_.empty()) out["evaluation"]["message"] = incomplete_;
  Json state = Json::object();
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  state["initial_balance"] = opt(state_.initial_balance);
  state["highest_balance"] = opt(state_.highest_balance);
  state["highest_equity"] = opt(state_.highest_equity);
  state["days_traded"] = state_.days_traded.size();
  state["unseen"] = state_.unseen.size();
  Json halts = Json::array();
  for (const guard::Halt& h : state_.halts) {
    halts.push_back(Json{{"rule", h.rule},
                         {"reason", h.reason},
                         {"since", h.since},
                         {"until", opt(h.until)},
                         {"refuse_manual", h.refuse_manual},
                         {"close_all", h.close_all}});
  }
  state["halts"] = std::move(halts);
  state["error"] = state_error_;
  out["state"] = std::move(state);
  out["in_force"] = Json{{"stop_auto", auto_stop().has_value()}, {"refuse_manual", manual_refusal().has_value()},
                         {"close_all", last_ && last_->due.close_all}};
  out["reasons"] = in_force_reasons();
  out["banner"] = banner()["banner"];
  Json list = Json::array();
  for (const guard::Preset& p : presets()) {
    list.push_back(Json{{"name", p.name}, {"description", p.description}, {"rules", rules_json(p.rules)}});
  }
  out["presets"] = std::move(list);
  out["presets_error"] = presets_error_;
  if (!presets_error_.empty()) presets_.reset();
  return out;
}

}  // namespace veltrano
