#pragma once
// The systematic EMA/RSI/BOS strategy: four stages (H1 trend, M15 break, M5 momentum, M1 trigger), each
// worth 25 points, over the strategy map (D1, H1, M15, M5, M1). Pure functions; PROFILES is a constant.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano {

// Thresholds of one instrument family.
class StrategyProfile {
 public:
  constexpr StrategyProfile(double rsi_buy_min, double rsi_buy_max, double rsi_sell_min, double rsi_sell_max,
                            double reward_risk, int bos_lookback = 20)
      : rsi_buy_min_(rsi_buy_min),
        rsi_buy_max_(rsi_buy_max),
        rsi_sell_min_(rsi_sell_min),
        rsi_sell_max_(rsi_sell_max),
        reward_risk_(reward_risk),
        bos_lookback_(bos_lookback) {}

  // Inclusive M5 RSI window of a BUY.
  constexpr double rsi_buy_min() const { return rsi_buy_min_; }
  constexpr double rsi_buy_max() const { return rsi_buy_max_; }
  // Inclusive M5 RSI window of a SELL.
  constexpr double rsi_sell_min() const { return rsi_sell_min_; }
  constexpr double rsi_sell_max() const { return rsi_sell_max_; }
  // Distance of the second target from the entry, in multiples of the risk.
  constexpr double reward_risk() const { return reward_risk_; }
  // Candles before a candidate break whose extreme it must pass.
  constexpr int bos_lookback() const { return bos_lookback_; }

 private:
  double rsi_buy_min_;
  double rsi_buy_max_;
  double rsi_sell_min_;
  double rsi_sell_max_;
  double reward_risk_;
  int bos_lookback_;
};

// The profile table keyed by name; "XAUUSD" is the default of every symbol not recognised as synthetic.
inline constexpr std::array<std::pair<std::string_view, StrategyProfile>, 3> PROFILES = {{
    {"XAUUSD", StrategyProfile(52, 75, 20, 48, 2.0, 20)},
    {"VOLATILITY75", StrategyProfile(55, 78, 18, 45, 2.2, 20)},
    {"SYNTHETIC", StrategyProfile(50, 78, 22, 50, 2.0, 20)},
}};

// The least number of candles per timeframe that evaluate needs.
inline constexpr std::array<std::pair<std::string_view, size_t>, 5> STRATEGY_REQUIRED = {{
    {"D1", 30}, {"H1", 210}, {"M15", 30}, {"M5", 60}, {"M1", 3}}};

// The strategy's answer. A plan may lead to an order only with signal BUY or SELL and confidence 100;
// a no-trade plan has no entry, no invalidation and no targets, and its last reason names the stage that
// stopped it.
class StrategyPlan {
 public:
  StrategyPlan(Signal signal, int confidence, std::optional<double> entry, std::optional<double> invalidation,
               std::vector<double> take_profits, std::vector<std::string> reasons);

  Signal signal() const { return signal_; }
  // 0, 20, 25, 50, 75 or 100.
  int confidence() const { return confidence_; }
  // Last M1 close; present only with BUY or SELL.
  const std::optional<double>& entry() const { return entry_; }
  // The level whose breach invalidates the idea; present only with BUY or SELL.
  const std::optional<double>& invalidation() const { return invalidation_; }
  // Two targets, nearest first, with BUY or SELL; empty otherwise.
  const std::vector<double>& take_profits() const { return take_profits_; }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  Signal signal_;
  int confidence_;
  std::optional<double> entry_;
  std::optional<double> invalidation_;
  std::vector<double> take_profits_;
  std::vector<std::string> reasons_;
};

// The profile of a symbol: its name upper-cased without spaces nor "/", then "VOLATILITY75" before the
// synthetic words ("VOLATILITY", "BOOM", "CRASH", "STEP", "JUMP"), else "XAUUSD".
// (The leading underscore of the internal operations is dropped in C++.)
const StrategyProfile& profile(std::string_view symbol);

// A fresh break of structure: one of the last `freshness` candles (each with at least `lookback`
// predecessors) closes strictly beyond the extreme of its `lookback` predecessors, and the last close is
// still strictly beyond that same level. `side` is BUY or SELL; false for NO_TRADE or lookback < 1.
bool bos(std::span<const Candle> candles, Signal side, int lookback, int freshness = 3);

// Never throws on maps whose candles are valid: every shortfall becomes a no-trade plan.
StrategyPlan evaluate(std::string_view symbol, const MarketMap& market);

// Thresholds a test may set in place of the profile's, each left to the profile when absent. The live
// program never sets any: the optimiser's tests are what moves them.
struct StrategyOverrides {
  std::optional<double> rsi_buy_min;
  std::optional<double> rsi_buy_max;
  std::optional<double> rsi_sell_min;
  std::optional<double> rsi_sell_max;
  std::optional<double> reward_risk;
  std::optional<int> bos_lookback;

  bool empty() const {
    return !rsi_buy_min && !rsi_buy_max && !rsi_sell_min && !rsi_sell_max && !reward_risk && !bos_lookback;
  }
  StrategyProfile applied_to(const StrategyProfile& base) const;
  bool operator==(const StrategyOverrides&) const = default;
};

// evaluate with the symbol's profile changed by `overrides`.
StrategyPlan evaluate(std::string_view symbol, const MarketMap& market, const StrategyOverrides& overrides);

}  // namespace veltrano
