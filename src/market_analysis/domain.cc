/*
 * Turns the enums into fixed texts and builds the value objects of the market model. Candle alone
 * checks its arguments and throws on bad ones; MarketAnalysis and Decision store what they are
 * given, so whoever builds them answers for consistency.
 */
#include "market_analysis/domain.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/error.h"

namespace veltrano {

// The switch has no default, so a compiler can warn when an enumerator is added; the last return
// covers a value outside the enum and falls back to no trade.
std::string_view to_text(Signal signal) {
  switch (signal) {
    case Signal::BUY: return "BUY";
    case Signal::SELL: return "SELL";
    case Signal::NO_TRADE: return "AUCUN TRADE";
  }
  return "AUCUN TRADE";
}

std::string_view to_text(Trend trend) {
  switch (trend) {
    case Trend::BULLISH: return "BULLISH";
    case Trend::BEARISH: return "BEARISH";
    case Trend::RANGE: return "RANGE";
  }
  return "RANGE";
}

// A high of 11 with open 10 and close 12 is refused, since 11 < 12; a flat bar with four equal
// prices passes.
Candle::Candle(int64_t timestamp, double open, double high, double low, double close, double volume)
    : timestamp_(timestamp), open_(open), high_(high), low_(low), close_(close), volume_(volume) {
  // Coherence is judged before the volume, so a bar broken both ways reports its prices.
  if (high < std::max(open, close) || low > std::min(open, close)) throw InvalidValue("OHLC incoherent");
  // Zero volume is accepted, which the default argument relies on.
  if (volume < 0) throw InvalidValue("Bougie invalide");
}

MarketAnalysis::MarketAnalysis(std::string timeframe, Trend trend, double last_price, bool bos, bool choch,
                               bool bullish_fvg, bool bearish_fvg, bool liquidity_sweep_high,
                               bool liquidity_sweep_low, int score, std::vector<std::string> reasons)
    : timeframe_(std::move(timeframe)),
      trend_(trend),
      last_price_(last_price),
      bos_(bos),
      choch_(choch),
      bullish_fvg_(bullish_fvg),
      bearish_fvg_(bearish_fvg),
      liquidity_sweep_high_(liquidity_sweep_high),
      liquidity_sweep_low_(liquidity_sweep_low),
      score_(score),
      reasons_(std::move(reasons)) {}

// Reads the clock once, then delegates; pass created_at instead when the instant must be
// reproducible.
Decision::Decision(Signal signal, double confidence, std::vector<std::string> reasons)
    : Decision(signal, confidence, std::move(reasons), system_clock().now()) {}

Decision::Decision(Signal signal, double confidence, std::vector<std::string> reasons, double created_at)
    : signal_(signal), confidence_(confidence), reasons_(std::move(reasons)), created_at_(created_at) {}

}  // namespace veltrano
