#pragma once
// The market data model: immutable values that every analysis reads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

enum class Signal { BUY, SELL, NO_TRADE };
enum class Trend { BULLISH, BEARISH, RANGE };

// "BUY", "SELL", "AUCUN TRADE".
std::string_view to_text(Signal signal);
// "BULLISH", "BEARISH", "RANGE".
std::string_view to_text(Trend trend);

// One closed price bar. Construction validates it and throws InvalidValue ("OHLC incoherent", then
// "Bougie invalide"); a built Candle is always coherent and never changes.
class Candle {
 public:
  // `timestamp`: the bar's opening instant, whole seconds since the Unix epoch, UTC.
  Candle(int64_t timestamp, double open, double high, double low, double close, double volume = 0.0);

  int64_t timestamp() const { return timestamp_; }
  double open() const { return open_; }
  double high() const { return high_; }
  double low() const { return low_; }
  double close() const { return close_; }
  double volume() const { return volume_; }

 private:
  int64_t timestamp_;
  double open_;
  double high_;
  double low_;
  double close_;
  double volume_;
};

using CandleSeries = std::vector<Candle>;
// Timeframe code -> candles oldest first; the last is the most recent closed bar.
using MarketMap = std::map<std::string, CandleSeries, std::less<>>;

// The structure analysis of one timeframe (built by analyze_timeframe).
struct MarketAnalysis {
  std::string timeframe;
  Trend trend = Trend::RANGE;
  double last_price = 0.0;
  bool bos = false;
  bool choch = false;
  bool bullish_fvg = false;
  bool bearish_fvg = false;
  bool liquidity_sweep_high = false;
  bool liquidity_sweep_low = false;
  int score = 0;
  std::vector<std::string> reasons;
};

// A decision record; nothing builds or reads one yet.
struct Decision {
  Signal signal = Signal::NO_TRADE;
  double confidence = 0.0;
  std::vector<std::string> reasons;
  double created_at = 0.0;  // seconds since the Unix epoch, UTC
};

}  // namespace veltrano
