// AUTO TRADE supervisor: switching on and off, and the automatic cycle.
//
// The cycle's tests run cheapest and most general first (connection, platform, terminal permission,
// global limit, risk guard) so that a blocked account never reaches the strategy. The limits and the
// guard are asked again right before the order, because level preparation talks to the terminal and
// the answer that allowed the cycle to start is then one round trip old.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "api/trading_api.h"
#include "common/error.h"
#include "common/format.h"
#include "common/text.h"

namespace veltrano {

namespace {

constexpr const char* kUnsupported = "AUTO TRADE securise disponible sur MT5 uniquement";
constexpr const char* kSwitchedOff = "AUTO TRADE desactive";
constexpr const char* kNoReason = "confirmations insuffisantes";
constexpr const char* kSuffixOnSwitchOn = " - AUTO en pause jusqu'au prochain jour de trading";
constexpr const char* kSuffixInCycle = " - reprise automatique au prochain jour de trading";
constexpr int kConfidenceThreshold = 85;
constexpr size_t kLeastTargets = 2;
constexpr double kDefaultRewardRisk = 2.0;

// Both daily-loss refusals of the guard carry this word; the other refusals do not end with the day.
// A paused account hears it at every cycle: ASCII text, the usual case, is searched without a folded copy.
bool names_the_day(const std::string& message) {
  constexpr std::string_view kWord = "journaliere";
  const bool ascii = std::all_of(message.begin(), message.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) return casefold(message).find(kWord) != std::string::npos;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(message.begin(), message.end(), kWord.begin(), kWord.end(),
                     [&](char a, char b) { return lower(a) == b; }) != message.end();
}

std::string with_daily_suffix(const std::string& message, const char* suffix) {
  if (!names_the_day(message)) return message;
  return message + suffix;
}

std::string global_limit_message(int64_t limit) {
  return "limite globale de " + std::to_string(limit) + " positions AUTO atteinte";
}

bool plan_may_trade(const PlanView& plan) {
  return (plan.signal == "BUY" || plan.signal == "SELL") && plan.confidence >= kConfidenceThreshold &&
         plan.entry && *plan.entry != 0.0 && plan.invalidation && *plan.invalidation != 0.0 &&
         plan.take_profits.size() >= kLeastTargets;
}

// Distance to the second target in initial risks; the default when entry and invalidation coincide.
double reward_risk_multiple(const PlanView& plan) {
  const double risk = std::fabs(*plan.entry - *plan.invalidation);
  if (risk == 0.0) return kDefaultRewardRisk;
  return std::fabs(plan.take_profits[1] - *plan.entry) / risk;
}

}  // namespace

Json TradingApi::toggle_auto_trade(bool enabled) {
  std::lock_guard guard(lock);
  auto answer = [this](bool ok, bool on, const std::string& message) {
    return Json{{"ok", ok}, {"enabled", on}, {"message", message}, {"auto_status", _auto_status()}};
  };

  // A switch at the desk overrides a remote /pause either way.
  remote_pause_ = false;
  if (!enabled) {
    auto_trade = false;
    _set_auto_status("OFF", kSwitchedOff);
    return answer(true, false, kSwitchedOff);
  }

  if (!gateway || !config || !connected) return answer(false, false, "Compte deconnecte");
  if (config->platform() != "MT5" || !gateway->is_mt5()) {
    _set_auto_status("UNSUPPORTED", kUnsupported);
    return answer(false, false, kUnsupported);
  }
  const Outcome permission = gateway->execution_status();
  if (!permission.ok) {
    _set_auto_status("MT5_BLOCKED", permission.message);
    return answer(false, false, permission.message);
  }

  auto_trade = true;
  _auto_candidates = _eligible_auto_symbols_locked();
  _auto_candidates_serial = _ranked_symbols.serial;
  _auto_cursor = 0;
  _auto_next_due = 0.0;

  const Outcome risk = _risk_guard_locked();
  if (!risk.ok) {
    const std::string message = with_daily_suffix(risk.message, kSuffixOnSwitchOn);
    _set_auto_status("RISK_PAUSED", message);
    return answer(true, true, message);
  }
  if (const auto stop = _guard_auto_stop_locked()) {
    const std::string message = "Garde du compte: " + *stop;
    _set_auto_status("RISK_PAUSED", message);
    return answer(true, true, message);
  }
  const std::string message = "AUTO TRADE actif - " + std::to_string(_auto_candidates.size()) +
                              " marches | risque " + format_g(config->max_risk_percent()) + "% | max " +
                              std::to_string(config->max_auto_positions()) + " positions";
  _set_auto_status("MONITORING", message, "", 0, true);
  return answer(true, true, message);
}

void TradingApi::_auto_cycle_locked() {
  if (!gateway || !config || !connected) {
    auto_trade = false;
    _set_auto_status("DISCONNECTED", "compte deconnecte");
    return;
  }
  if (config->platform() != "MT5" || !gateway->is_mt5()) {
    auto_trade = false;
    _set_auto_status("UNSUPPORTED", kUnsupported);
    return;
  }
  const Outcome permission = gateway->execution_status();
  if (!permission.ok) {
    _set_auto_status("MT5_BLOCKED", permission.message);
    return;
  }

  // A protection failure must not stop the limits from being applied, so it is reported and passed.
  try {
    for (ProtectionStep& step : gateway->protect_positions(config->break_even_r())) {
      _journal_append(std::move(step.message), std::move(step.placed));
    }
  } catch (const std::exception& failure) {
    _journal_append(std::string("Protection AUTO en attente: ") + failure.what());
  }
  _guard_pass_locked(nullptr);
  try {
    _manage_positions_locked(nullptr);
  } catch (const std::exception& failure) {
    _journal_append(std::string("Gestion des positions en attente: ") + failure.what());
  }

  const int64_t max_positions = config->max_auto_positions();
  if (gateway->auto_position_count("") >= max_positions) {
    _set_auto_status("POSITION_LIMIT", global_limit_message(max_positions));
    return;
  }
  const Outcome risk = _risk_guard_locked();
  if (!risk.ok) {
    _set_auto_status("RISK_PAUSED", with_daily_suffix(risk.message, kSuffixInCycle));
    return;
  }
  if (const auto stop = _guard_auto_stop_locked()) {
    _set_auto_status("RISK_PAUSED", "Garde du compte: " + *stop);
    return;
  }
  const auto [symbol, reason] = _next_auto_symbol_locked();
  if (symbol.empty()) {
    _set_auto_status("WAITING", reason);
    return;
  }
  if (_auto_news_paused_locked(symbol)) return;

  try {
    // Shared rather than copied: the gateway keeps the map and extends it with the bars closed since.
    const KeptMarket market =
        gateway->offers(Mt5Operation::strategy_candles)
            ? gateway->strategy_market(symbol, kAnalysisCandleCount)
            : KeptMarket{std::make_shared<const MarketMap>(gateway->analysis_candles(symbol, kAnalysisCandleCount)), 0};
    // The plan is a function of the symbol and its bars alone: the same bars give the same plan.
    if (market.serial == 0 || market.serial != _kept_plan.serial || symbol != _kept_plan.symbol) {
      _kept_plan = {market.serial, symbol, _strategy_plan(symbol, *market.map)};
    }
    const PlanView& plan = _kept_plan.plan;
    if (!plan_may_trade(plan)) {
      static const std::string no_reason = kNoReason;
      const std::string& why = plan.reasons.empty() ? no_reason : plan.reasons.back();
      _set_auto_status("WAITING_SIGNAL", why, symbol, plan.confidence, true);
      return;
    }

    const TradePreparation prepared =
        gateway->prepare_market_levels(plan.signal, symbol, *plan.invalidation, reward_risk_multiple(plan));

    if (gateway->auto_position_count("") >= max_positions) {
      _set_auto_status("POSITION_LIMIT", global_limit_message(max_positions));
      return;
    }
    const int64_t per_symbol = config->max_auto_positions_per_symbol();
    if (gateway->auto_position_count(prepared.symbol) >= per_symbol) {
      _set_auto_status("POSITION_LIMIT",
                       "limite de " + std::to_string(per_symbol) + " position(s) sur " + prepared.symbol);
      return;
    }
    // AUTO's stop and a manual stop on the same symbol can gap through together: unless the money
    // management allows it, AUTO leaves a symbol that holds a manual position alone.
    if (!config->auto_beside_manual() && gateway->manual_position_count(prepared.symbol) > 0) {
      _set_auto_status("POSITION_LIMIT", "position manuelle ouverte sur " + prepared.symbol +
                                             ": AUTO n'y ouvre pas (reglage auto_beside_manual)");
      return;
    }
    const Outcome risk_now = _risk_guard_locked();
    if (!risk_now.ok) {
      _set_auto_status("RISK_PAUSED", risk_now.message);
      return;
    }
    if (const auto stop = _guard_auto_stop_locked()) {
      _set_auto_status("RISK_PAUSED", "Garde du compte: " + *stop);
      return;
    }

    double volume =
        gateway->risk_volume(prepared.symbol, prepared.entry, prepared.stop_loss, config->max_risk_percent());
    volume = _limited_volume_locked(prepared.symbol, volume);
    // With two targets, the position the order opens gets its scale-out: its ticket is the one that was
    // not there before.
    std::vector<int64_t> before;
    if (config->auto_tp1_percent() > 0) {
      for (const PositionView& p : gateway->snapshot().positions) before.push_back(p.ticket);
    }
    const Outcome sent = gateway->place_market(prepared.side, prepared.symbol, volume, prepared.stop_loss,
                                               prepared.take_profit, /*is_auto=*/true);
    if (sent.ok && config->auto_tp1_percent() > 0) _auto_targets_locked(prepared, plan, before);
    if (sent.ok) {
      cooldown[prepared.symbol] = clock_.now();
      _set_auto_status("ORDER_EXECUTED", sent.message, prepared.symbol, plan.confidence, true);
    } else if (sent.unknown) {
      // It may have executed: the symbol cools down as after a trade, and the gateway counts it.
      cooldown[prepared.symbol] = clock_.now();
      _set_auto_status("ORDER_UNKNOWN", sent.message, prepared.symbol, plan.confidence);
    } else {
      _set_auto_status("ORDER_REFUSED", sent.message, prepared.symbol, plan.confidence);
    }
    _journal_settled_locked();
  } catch (const std::exception& failure) {
    _set_auto_status("ORDER_BLOCKED", failure.what(), symbol);
  }
}

}  // namespace veltrano
