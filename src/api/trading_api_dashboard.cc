// TradingApi: the dashboard refresh and the money-management panel.
#include <exception>

#include "api/account_guard.h"
#include "api/trading_api.h"
#include "common/format.h"

namespace veltrano {

namespace {

double margin_level(double equity, double margin_free) {
  const double used = std::max(0.0, equity - margin_free);
  return used > 0.0 ? equity / used * 100.0 : 0.0;
}

std::string risk_profile(double max_risk_percent) {
  if (max_risk_percent <= 0.5) return "PRUDENT";
  if (max_risk_percent > 1.0) return "DYNAMIQUE";
  return "EQUILIBRE";
}

}  // namespace

Json TradingApi::snapshot(const std::string& symbol, const std::string& timeframe) {
  std::lock_guard guard(lock);
  if (!connected || !gateway) return Json{{"connected", false}, {"message", "Compte deconnecte"}};
  const ReadPlan plan{symbol, timeframe, kChartCandleCount, kPerformanceDays};
  const ReadScope reads(*gateway, &plan);
  Json logs = Json::array();
  // A refresh the page makes on a terminal's event shows what the event told, without waiting for the worker.
  _journal_terminal_news_locked();
  _refresh_protection_locked(&logs);
  const LiveSnapshot live = gateway->snapshot();
  _watch_positions_locked(&live.positions);
  const std::string selected = symbol.empty() ? gateway->default_symbol() : gateway->resolve_symbol(symbol);
  _auto_focus_symbol = selected;
  Json candles = gateway->chart_candles(selected, timeframe, kChartCandleCount);
  Json performance = gateway->performance_metrics(kPerformanceDays);
  // Read before the journal is drained, so that a failing read cannot lose its entries.
  Json account = gateway->account_metadata();
  for (std::string& entry : _auto_logs) logs.push_back(std::move(entry));
  _auto_logs.clear();
  Json positions = Json::array();
  for (const PositionView& position : live.positions) {
    Json row = to_json(position);
    // After the nine fields: whose position it is (null on MT4, whose bridge does not say).
    row["auto"] = gateway->is_mt5() ? Json(position.magic == AUTO_MAGIC) : Json(nullptr);
    positions.push_back(std::move(row));
  }
  // Built key by key into reserved room: the object's storage is a vector of const-keyed pairs, so
  // every growth would deep-copy the 120 candles already in it.
  Json dashboard = Json::object();
  // 15 keys, the four of trade management, then "notice" and "guard" when they apply.
  dashboard.get_ptr<Json::object_t*>()->reserve(21);
  dashboard["connected"] = true;
  dashboard["symbol"] = selected;
  dashboard["balance"] = live.balance;
  dashboard["equity"] = live.equity;
  dashboard["margin_free"] = live.margin_free;
  dashboard["margin_level"] = margin_level(live.equity, live.margin_free);
  dashboard["positions"] = std::move(positions);
  dashboard["candles"] = std::move(candles);
  dashboard["performance"] = std::move(performance);
  dashboard["logs"] = std::move(logs);
  dashboard["account"] = std::move(account);
  dashboard["auto_trade"] = auto_trade.load();
  dashboard["auto_protect"] = auto_protect;
  dashboard["auto_status"] = _auto_status();
  dashboard["unknown_outcomes"] = gateway->unknown_outcomes();
  if (!live.notice.empty()) dashboard["notice"] = live.notice;
  _management_keys_locked(dashboard);
  // Only with the guard on, so that the dashboard of a user without it keeps its keys.
  if (guard_->enabled()) dashboard["guard"] = guard_->banner();
  return dashboard;
}

void TradingApi::_refresh_protection_locked(Json* logs) {
  for (const std::string& message : gateway->settle_outcomes()) {
    _event(EventJournal::source_of(message), message);
    if (logs != nullptr) logs->push_back(message);
  }
  if (auto_protect) {
    std::vector<ProtectionStep> steps;
    if (gateway->is_mt5() && config) {
      steps = gateway->protect_positions(config->break_even_r());
    } else {
      for (std::string& message : gateway->protect_profitable_positions()) steps.push_back({std::move(message), {}});
    }
    for (ProtectionStep& step : steps) {
      _event("PROTECTION", step.message, step.placed);
      if (logs != nullptr) logs->push_back(std::move(step.message));
    }
  }
  _guard_pass_locked(logs);
  // The positions' own rules after the emergency stops, so that a rule never races the stop it starts from.
  _manage_positions_locked(logs);
}

void TradingApi::refresh_state(const std::string& symbol) {
  // snapshot's steps that change anything, in its order.
  std::lock_guard guard(lock);
  if (!connected || !gateway) return;
  const ReadPlan plan{symbol, std::string(kChartTimeframe), kChartCandleCount, kPerformanceDays};
  const ReadScope reads(*gateway, &plan);
  _refresh_protection_locked(nullptr);
  const LiveSnapshot live = gateway->snapshot();
  _watch_positions_locked(&live.positions);
  _auto_focus_symbol = symbol.empty() ? gateway->default_symbol() : gateway->resolve_symbol(symbol);
  // The chart's read brings the focus symbol's prices up to now; a simulated market read late would
  // play the minutes it missed coarsely, so one bar is read in its stead.
  (void)gateway->market_series(_auto_focus_symbol, 1);
  _auto_logs.clear();
}

Json TradingApi::risk_settings() {
  std::lock_guard guard(lock);
  if (!config) return disconnected_answer();
  double equity = 0.0;
  std::string currency = "USD";
  if (gateway) {
    // Unreadable figures fall back to their defaults: the panel must open on a broken account too.
    try {
      equity = gateway->snapshot().equity;
      const Json account = gateway->account_metadata();
      if (auto it = account.find("currency"); it != account.end() && it->is_string()) {
        currency = it->get<std::string>();
      }
    } catch (const std::exception&) {
    }
  }
  Json settings = config->risk_settings();
  const double risk = config->max_risk_percent();
  settings["equity"] = equity;
  settings["currency"] = currency;
  settings["risk_amount"] = equity * risk / 100.0;
  settings["daily_loss_amount"] = equity * config->daily_loss_percent() / 100.0;
  settings["capital_warning"] = equity > 0.0 && equity < 10.0
                                    ? "Equity tres faible: le volume minimum du broker peut depasser le risque "
                                      "autorise. Dans ce cas AUTO n'ouvrira aucun ordre."
                                    : "";
  settings["profile"] = risk_profile(risk);
  settings["auto_beside_manual"] = config->auto_beside_manual();
  settings["auto_tp1_percent"] = config->auto_tp1_percent();
  return Json{{"ok", true}, {"settings", std::move(settings)}};
}

Json TradingApi::saved_account() {
  std::lock_guard guard(lock);
  try {
    const auto stored = store->load();
    if (!stored) return Json{{"ok", true}, {"saved", false}};
    const BrokerConfig& c = stored->first;
    Json out = Json{{"ok", true},
                    {"saved", true},
                    {"platform", c.platform()},
                    {"broker", c.broker()},
                    {"server", c.server()},
                    {"login", c.login()},
                    {"terminal_path", c.terminal_path()},
                    {"account_mode", c.account_mode()}};
    out["settings"] = c.risk_settings();
    out["settings"]["auto_beside_manual"] = c.auto_beside_manual();
    out["settings"]["auto_tp1_percent"] = c.auto_tp1_percent();
    return out;
  } catch (const std::exception& failure) {
    return Json{{"ok", false}, {"message", failure.what()}};
  }
}

Json TradingApi::update_risk_settings(const Json& payload) {
  std::lock_guard guard(lock);
  if (!config) return disconnected_answer();
  try {
    BrokerConfig updated = config->with_risk_settings(payload);
    store->update_config(updated);
    config.emplace(updated);
    _auto_next_due = 0.0;
    const std::string message = "Money Management enregistre: risque " + format_g(updated.max_risk_percent()) +
                                "% | stop jour " + format_g(updated.daily_loss_percent()) + "% | max " +
                                std::to_string(updated.max_auto_positions()) + " positions";
    _journal_append(message);
    Json result = risk_settings();
    result["message"] = message;
    result["auto_status"] = _auto_status();
    return result;
  } catch (const std::exception& failure) {
    return Json{{"ok", false}, {"message", failure.what()}};
  }
}

Json TradingApi::integrations() const {
  auto both_set = [this](const char* first, const char* second) {
    const auto a = environment_(first);
    const auto b = environment_(second);
    return a && !a->empty() && b && !b->empty();
  };
  Json result{{"news", both_set("VELTRANO_NEWS_API_URL", "VELTRANO_NEWS_API_KEY")},
              {"cloud", both_set("VELTRANO_CLOUD_API_URL", "VELTRANO_CLOUD_TOKEN")}};
  if (terminal_switch_) {
    // The backend may have changed since the start: the link's help comes from the switch as it is now.
    const Json status = terminal_switch_->status();
    if (status.contains("link") && status["link"].contains("token")) {
      const Json& link = status["link"];
      result["terminal_link"] = Json{{"port", link["port"]}, {"token", link["token"]}};
      if (link.contains("expert")) result["terminal_link"]["expert"] = link["expert"];
    }
  } else if (terminal_link_) {
    result["terminal_link"] = *terminal_link_;
    if (terminal_link_status_) result["terminal_link"]["expert"] = terminal_link_status_();
  }
  return result;
}

Json TradingApi::terminal_status() const {
  if (!terminal_switch_) return Json{{"available", false}};
  Json status = terminal_switch_->status();
  status["available"] = true;
  std::lock_guard guard(lock);
  // Switching is refused while an MT5 account uses the backend; the form says why its choice is locked.
  status["locked"] = gateway != nullptr && config && config->platform() == "MT5";
  return status;
}

Json TradingApi::set_terminal(const std::string& choice) {
  if (!terminal_switch_) return refused_answer("Le choix du terminal n'est pas disponible dans ce mode");
  if (choice != "sim" && choice != "link") {
    return refused_answer("Terminal inconnu: \"" + choice + "\" (valeurs possibles: sim, link)");
  }
  // Held across the switch, so that no connect can build a gateway on a listener being opened or closed.
  std::lock_guard guard(lock);
  if (gateway != nullptr && config && config->platform() == "MT5") {
    return refused_answer("Deconnectez le compte MT5 avant de changer de terminal");
  }
  try {
    terminal_switch_->choose(choice);
  } catch (const std::exception& failure) {
    return refused_answer(failure.what());
  }
  return Json{{"ok", true}, {"message", choice == "link" ? "Lien terminal MetaTrader 5 choisi"
                                                         : "Terminal simule choisi"}};
}

}  // namespace veltrano
