#pragma once
// The sell gate: three mandatory conditions that every SELL must meet once the signal logic has chosen
// that side. The strategy and the engine report apply it to every SELL and never to a BUY.
#include <map>
#include <span>
#include <string>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano {

// Timeframe code -> its structure analysis.
using AnalysisMap = std::map<std::string, MarketAnalysis, std::less<>>;

// The gate's answer: allowed exactly when no rule was broken; one message per broken rule, in rule order.
class RuleResult {
 public:
  explicit RuleResult(std::vector<std::string> reasons);
  RuleResult(bool allowed, std::vector<std::string> reasons);

  bool allowed() const { return allowed_; }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  bool allowed_;
  std::vector<std::string> reasons_;
};

// True when there are at least two candles and the last close is strictly below the previous low.
bool bearish_close_confirmation(std::span<const Candle> candles);

// Reads only the "D1" and "H1" analyses and the "H1" and "M5" sequences; absent entries count as not
// confirming. Never throws.
RuleResult validate_sell(const AnalysisMap& analyses, const MarketMap& market);

}  // namespace veltrano
