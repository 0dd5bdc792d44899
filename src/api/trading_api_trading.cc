// TradingApi: manual orders, the systematic signal, closing and modifying positions, and the two
// helpers shared with the automatic cycle.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "api/account_guard.h"
#include "api/trading_api.h"
#include "common/error.h"
#include "common/format.h"
#include "gateways/cockpit.h"

namespace veltrano {

namespace {

Json outcome_json(const Outcome& outcome) { return Json{{"ok", outcome.ok}, {"message", outcome.message}}; }

bool plan_confirmed(const PlanView& plan) {
  return (plan.signal == "BUY" || plan.signal == "SELL") && plan.confidence >= 85 && plan.entry &&
         *plan.entry != 0.0 && plan.invalidation && *plan.invalidation != 0.0;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// Distance from the entry to the second target in initial risks; 2.0 without an initial risk.
double reward_risk(const PlanView& plan) {
  const double risk = std::fabs(*plan.entry - *plan.invalidation);
  if (risk == 0.0) return 2.0;
  if (plan.take_profits.size() < 2) throw Error("Deuxieme objectif de la strategie absent");
  return std::fabs(plan.take_profits[1] - *plan.entry) / risk;
}

}  // namespace

Json TradingApi::place_order(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                             double take_profit, const std::string& stop_unit, const std::string& target_unit,
                             const Json& previewed) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (const auto paused = _manual_news_refusal_locked(symbol)) {
    _event("ORDRE", "Ordre manuel " + side + " " + symbol + " " + format_g(volume) + " lot refuse: " + *paused);
    return Json{{"ok", false}, {"message", *paused}};
  }
  std::string upper = side;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The positions there before, so that the default rule set goes on the new one only.
  const bool with_defaults = _default_rules_wanted_locked();
  std::vector<int64_t> before;
  if (with_defaults) {
    for (const PositionView& p : gateway->snapshot().positions) before.push_back(p.ticket);
  }
  Json answer;
  // Under the guard an order is checked as its preview is, so that its risk meets the guard's margin.
  if (stop_unit != "price" || target_unit != "price" || !previewed.is_null() ||
      (guard_->enabled() && gateway->is_mt5())) {
    answer = _place_checked_locked(upper, symbol, volume, stop_loss, take_profit, stop_unit, target_unit, previewed);
  } else {
    const Outcome sent = gateway->place_market(upper, symbol, volume, stop_loss, take_profit);
    _event("ORDRE", sent.ok ? "Ordre manuel: " + sent.message
                            : "Ordre manuel " + upper + " " + symbol + " " + format_g(volume) +
                                  (sent.unknown ? " lot: " : " lot refuse: ") + sent.message);
    _journal_settled_locked();
    answer = outcome_json(sent);
  }
  if (with_defaults && answer.value("ok", false)) _apply_default_rules_locked(symbol, before);
  return answer;
}

Json TradingApi::execute_signal(const std::string& symbol) {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  // No signal is computed, let alone sent, for a symbol the user did not name.
  if (const auto refusal = gateway->order_symbol_refusal(symbol)) return Json{{"ok", false}, {"message", *refusal}};
  if (const auto paused = _manual_news_refusal_locked(symbol)) {
    _event("ORDRE", "Signal " + symbol + " refuse: " + *paused);
    return Json{{"ok", false}, {"message", *paused}};
  }
  const MarketMap market = gateway->offers(Mt5Operation::strategy_candles)
                               ? gateway->strategy_candles(symbol, kAnalysisCandleCount)
                               : gateway->analysis_candles(symbol, kAnalysisCandleCount);
  const PlanView plan = _strategy_plan(symbol, market);
  auto refused = [&](const std::string& message) {
    _event("ORDRE", "Signal " + symbol + " refuse: " + message);
    return Json{{"ok", false}, {"message", message}};
  };
  if (!plan_confirmed(plan)) return refused("Strategie systematique non confirmee: " + joined(plan.reasons, "; "));
  if (const auto refusal = guard_->manual_refusal()) return refused(*refusal + ": ordre manuel refuse");
  const Outcome guard_answer = _risk_guard_locked();
  if (!guard_answer.ok) return refused(guard_answer.message);
  if (!gateway->is_mt5()) return refused("Execution systematique disponible sur MT5 uniquement");
  const double multiple = reward_risk(plan);
  const TradePreparation prepared = gateway->prepare_market_levels(plan.signal, symbol, *plan.invalidation, multiple);
  const double sized = gateway->risk_volume(prepared.symbol, prepared.entry, prepared.stop_loss,
                                            config->max_risk_percent());
  const double volume = _limited_volume_locked(prepared.symbol, sized);
  // Under the guard the signal's order meets the room left before its loss limits, as a manual order does.
  if (guard_->enabled() && gateway->offers(Mt5Operation::symbol_quote)) {
    const SymbolQuote q = gateway->symbol_quote(prepared.symbol);
    std::optional<double> risk;
    if (prepared.stop_loss > 0.0 && q.tick_size > 0.0) {
      risk = std::fabs(prepared.entry - prepared.stop_loss) / q.tick_size * q.tick_value * volume;
    }
    const Json account = gateway->account_metadata();
    const std::string currency = account.contains("currency") && account["currency"].is_string()
                                     ? account["currency"].get<std::string>()
                                     : std::string("USD");
    const GuardOrderCheck check = guard_->check_order(*gateway, risk, currency);
    if (check.refused) return refused(check.message);
  }
  const Outcome sent =
      gateway->place_market(prepared.side, prepared.symbol, volume, prepared.stop_loss, prepared.take_profit);
  _event("ORDRE", "Signal " + symbol + (sent.ok ? " execute: " : sent.unknown ? ": " : " refuse: ") + sent.message);
  _journal_settled_locked();
  return Json{{"ok", sent.ok}, {"message", sent.message}, {"volume", volume}};
}

Json TradingApi::signal_preview(const std::string& symbol) {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  auto refused = [](const std::string& message) {
    return Json{{"ok", true}, {"confirmed", false}, {"message", message}};
  };
  if (const auto refusal = gateway->order_symbol_refusal(symbol)) return refused(*refusal);
  if (const auto paused = _manual_news_refusal_locked(symbol)) return refused(*paused);
  try {
    const MarketMap market = gateway->offers(Mt5Operation::strategy_candles)
                                 ? gateway->strategy_candles(symbol, kAnalysisCandleCount)
                                 : gateway->analysis_candles(symbol, kAnalysisCandleCount);
    const PlanView plan = _strategy_plan(symbol, market);
    if (!plan_confirmed(plan)) return refused("Strategie systematique non confirmee: " + joined(plan.reasons, "; "));
  if (const auto refusal = guard_->manual_refusal()) return refused(*refusal + ": ordre manuel refuse");
    const Outcome guard_answer = _risk_guard_locked();
    if (!guard_answer.ok) return refused(guard_answer.message);
    if (!gateway->is_mt5()) return refused("Execution systematique disponible sur MT5 uniquement");
    const TradePreparation prepared =
        gateway->prepare_market_levels(plan.signal, symbol, *plan.invalidation, reward_risk(plan));
    const double sized = gateway->risk_volume(prepared.symbol, prepared.entry, prepared.stop_loss,
                                              config->max_risk_percent());
    const double volume = _limited_volume_locked(prepared.symbol, sized);
    Json out = Json{{"ok", true},
                    {"confirmed", true},
                    {"message", "Signal " + prepared.side + " confirme a " + std::to_string(plan.confidence) + "%"},
                    {"side", prepared.side},
                    {"symbol", prepared.symbol},
                    {"volume", volume},
                    {"entry", prepared.entry},
                    {"stop_loss", prepared.stop_loss},
                    {"take_profit", prepared.take_profit},
                    {"confidence", plan.confidence},
                    {"risk_money", nullptr}};
    if (gateway->offers(Mt5Operation::symbol_quote)) {
      const SymbolQuote q = gateway->symbol_quote(prepared.symbol);
      if (q.tick_size > 0.0) {
        out["risk_money"] =
            round_half_even(std::fabs(prepared.entry - prepared.stop_loss) / q.tick_size * q.tick_value * volume, 2);
      }
    }
    return out;
  } catch (const std::exception& failure) {
    // A preview reports what execute_signal would fail with, rather than failing itself.
    return refused(failure.what());
  }
}

Json TradingApi::close_position(int64_t ticket) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  const Outcome closed = gateway->close_position(ticket);
  _event("ORDRE", "Cloture #" + std::to_string(ticket) + (closed.ok || closed.unknown ? ": " : " refusee: ") +
                     closed.message);
  _journal_settled_locked();
  return outcome_json(closed);
}

Json TradingApi::modify_position(int64_t ticket, double stop_loss, double take_profit) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  // The levels before the change, so that the journal names only those that moved (0 keeps a level on
  // MT5, so it never moves one).
  std::optional<PositionView> before;
  if (gateway->is_mt5()) {
    for (const PositionView& p : gateway->snapshot().positions) {
      if (p.ticket == ticket) before.emplace(p);
    }
  }
  const Outcome changed = gateway->modify_position(ticket, stop_loss, take_profit);
  std::string levels;
  auto moved = [&](const char* name, double wanted, std::optional<double> was) {
    if (gateway->is_mt5() && wanted == 0.0) return;
    if (was && *was == wanted) return;
    levels += std::string(" ") + name + " " + (was ? format_repr(*was) + " -> " : std::string()) + format_repr(wanted);
  };
  moved("SL", stop_loss, before ? std::optional<double>(before->stop_loss) : std::nullopt);
  moved("TP", take_profit, before ? std::optional<double>(before->take_profit) : std::nullopt);
  if (levels.empty()) levels = " sans changement de niveau";
  // The levels kept with the line let the history name a later exit after a restart too.
  _event("ORDRE",
         changed.ok ? "Modification #" + std::to_string(ticket) + levels + ": " + changed.message
                    : "Modification #" + std::to_string(ticket) + (changed.unknown ? ": " : " refusee: ") +
                          changed.message,
         changed.ok ? gateway->level_origins(ticket) : std::nullopt);
  _journal_settled_locked();
  return outcome_json(changed);
}

Outcome TradingApi::_risk_guard_locked() {
  if (!gateway || !config) return Outcome{false, "Compte deconnecte"};
  if (gateway->is_mt5()) {
    return gateway->risk_guard(config->daily_loss_percent(), static_cast<int>(config->max_consecutive_losses()),
                               static_cast<int>(config->max_daily_auto_trades()));
  }
  return gateway->risk_guard(config->daily_loss_percent());
}

double TradingApi::_limited_volume_locked(const std::string& symbol, double volume) {
  if (!gateway || !config) throw Error("Compte deconnecte");
  const double cap = config->max_auto_volume();
  const double capped = cap > 0.0 ? std::min(volume, cap) : volume;
  if (gateway->offers(Mt5Operation::normalize_volume)) return gateway->normalize_volume(symbol, capped);
  return capped;
}

// The gateway's word on orders whose answer was lost (confirmed, settled), into the journal at once.
void TradingApi::_journal_settled_locked() {
  // The order's own call may have ended the session (a shutdown from inside it).
  if (!gateway) return;
  for (std::string& line : gateway->settle_outcomes()) _journal_append(std::move(line));
  // An order of this program is told to the alerts at once, not at the watch's next turn.
  _watch_positions_locked(nullptr, true);
}

}  // namespace veltrano
