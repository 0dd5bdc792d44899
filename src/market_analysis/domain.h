#pragma once
// The market data model: immutable values that every analysis reads. Built once, never changed, so they
// can be shared freely between callers and threads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

enum class Signal { BUY, SELL, NO_TRADE };
enum class Trend { BULLISH, BEARISH, RANGE };

// "BUY", "SELL", "AUCUN TRADE": the text that leaves this subsystem and that callers compare.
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
  // The MT5 loaders store the bar's tick volume here.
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
// Timeframe code -> candles oldest first; the last is the most recent closed bar. Consumers test presence
// and length themselves and never change the map.
using MarketMap = std::map<std::string, CandleSeries, std::less<>>;

// The structure analysis of one timeframe, built by analyze_timeframe (market_analysis/structure.h).
class MarketAnalysis {
 public:
  MarketAnalysis(std::string timeframe, Trend trend, double last_price, bool bos = false, bool choch = false,
                 bool bullish_fvg = false, bool bearish_fvg = false, bool liquidity_sweep_high = false,
                 bool liquidity_sweep_low = false, int score = 0, std::vector<std::string> reasons = {});

  const std::string& timeframe() const { return timeframe_; }
  // Swing trend of the last ten candles.
  Trend trend() const { return trend_; }
  // Close of the last candle.
  double last_price() const { return last_price_; }
  // Break of structure in the direction of the trend.
  bool bos() const { return bos_; }
  // Change of character: a break against the trend.
  bool choch() const { return choch_; }
  bool bullish_fvg() const { return bullish_fvg_; }
  bool bearish_fvg() const { return bearish_fvg_; }
  // The last candle ran above the recent high and closed back below it.
  bool liquidity_sweep_high() const { return liquidity_sweep_high_; }
  // The last candle ran below the recent low and closed back above it.
  bool liquidity_sweep_low() const { return liquidity_sweep_low_; }
  // Signed structure score, positive for bullish evidence (-5 to +5).
  int score() const { return score_; }
  // French reason texts in the order found; the first is always the structure text.
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  std::string timeframe_;
  Trend trend_;
  double last_price_;
  bool bos_;
  bool choch_;
  bool bullish_fvg_;
  bool bearish_fvg_;
  bool liquidity_sweep_high_;
  bool liquidity_sweep_low_;
  int score_;
  std::vector<std::string> reasons_;
};

// A decision record; no operation of the system builds or reads one yet.
class Decision {
 public:
  // `created_at` defaults to the current wall-clock time (seconds since the Unix epoch, UTC).
  Decision(Signal signal, double confidence, std::vector<std::string> reasons);
  Decision(Signal signal, double confidence, std::vector<std::string> reasons, double created_at);

  Signal signal() const { return signal_; }
  double confidence() const { return confidence_; }
  const std::vector<std::string>& reasons() const { return reasons_; }
  double created_at() const { return created_at_; }

 private:
  Signal signal_;
  double confidence_;
  std::vector<std::string> reasons_;
  double created_at_;
};

}  // namespace veltrano
