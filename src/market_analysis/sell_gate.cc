/*
 * Decides whether a SELL may go ahead by testing the daily trend, an hourly reversal and the last
 * M5 close, each broken rule adding one message. The messages are themselves the verdict: an empty
 * list means allowed. No test stops the others, so a refusal names every broken rule.
 */
#include "market_analysis/sell_gate.h"

#include <utility>

namespace veltrano {

namespace {

std::span<const Candle> series(const MarketMap& market, std::string_view code) {
  const auto it = market.find(code);
  if (it == market.end()) return {};
  return it->second;
}

const MarketAnalysis* analysis(const AnalysisMap& analyses, std::string_view code) {
  const auto it = analyses.find(code);
  return it == analyses.end() ? nullptr : &it->second;
}

}  // namespace

// Members initialise in declaration order, so allowed_ reads reasons before reasons_ moves it
// away; swapping the two fields would test a moved-from vector.
RuleResult::RuleResult(std::vector<std::string> reasons)
    : allowed_(reasons.empty()), reasons_(std::move(reasons)) {}

RuleResult::RuleResult(bool allowed, std::vector<std::string> reasons)
    : allowed_(allowed), reasons_(std::move(reasons)) {}

bool bearish_close_confirmation(std::span<const Candle> candles) {
  if (candles.size() < 2) return false;
  return candles.back().close() < candles[candles.size() - 2].low();
}

RuleResult validate_sell(const AnalysisMap& analyses, const MarketMap& market) {
  std::vector<std::string> reasons;

  const MarketAnalysis* d1 = analysis(analyses, "D1");
  if (d1 == nullptr || d1->trend() == Trend::BULLISH) {
    reasons.emplace_back("SELL interdit: tendance D1 haussiere ou indisponible");
  }

  const MarketAnalysis* h1 = analysis(analyses, "H1");
  // Either proof is enough, so the candles can confirm H1 even without an analysis.
  const bool h1_reversal = bearish_close_confirmation(series(market, "H1")) ||
                           (h1 != nullptr && h1->trend() == Trend::BEARISH && h1->bos());
  if (!h1_reversal) reasons.emplace_back("SELL interdit: retournement H1 non confirme");

  if (!bearish_close_confirmation(series(market, "M5"))) {
    reasons.emplace_back("SELL interdit: M5 n'a pas cloture sous le plus bas precedent");
  }

  return RuleResult(std::move(reasons));
}

}  // namespace veltrano
