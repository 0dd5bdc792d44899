#include "market_analysis/domain.h"

#include <algorithm>

#include "common/error.h"

namespace veltrano {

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

Candle::Candle(int64_t timestamp, double open, double high, double low, double close, double volume)
    : timestamp_(timestamp), open_(open), high_(high), low_(low), close_(close), volume_(volume) {
  if (high < std::max(open, close) || low > std::min(open, close)) throw InvalidValue("OHLC incoherent");
  if (volume < 0) throw InvalidValue("Bougie invalide");
}

}  // namespace veltrano
