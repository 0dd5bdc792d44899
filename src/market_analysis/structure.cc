#include "market_analysis/structure.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace veltrano {

namespace {

constexpr size_t kMinimumCandles = 12;
constexpr size_t kPriorCount = 5;

double highest_high(std::span<const Candle> candles) {
  double best = candles.front().high();
  for (const Candle& c : candles) best = std::max(best, c.high());
  return best;
}

double lowest_low(std::span<const Candle> candles) {
  double best = candles.front().low();
  for (const Candle& c : candles) best = std::min(best, c.low());
  return best;
}

bool supported(std::string_view timeframe) {
  return std::find(SUPPORTED_TIMEFRAMES.begin(), SUPPORTED_TIMEFRAMES.end(), timeframe) !=
         SUPPORTED_TIMEFRAMES.end();
}

}  // namespace

Trend swing_trend(std::span<const Candle> candles, int window) {
  if (window < 1 || candles.size() < 2 * static_cast<size_t>(window)) return Trend::RANGE;
  const size_t w = static_cast<size_t>(window);
  const auto current = candles.last(w);
  const auto previous = candles.subspan(candles.size() - 2 * w, w);

  const double current_high = highest_high(current);
  const double current_low = lowest_low(current);
  const double previous_high = highest_high(previous);
  const double previous_low = lowest_low(previous);

  if (current_high > previous_high && current_low > previous_low) return Trend::BULLISH;
  if (current_high < previous_high && current_low < previous_low) return Trend::BEARISH;
  return Trend::RANGE;
}

namespace {

template <typename Beyond>
std::optional<double> last_swing(std::span<const Candle> candles, int strength, Beyond beyond) {
  if (strength < 1 || candles.size() < 2 * static_cast<size_t>(strength) + 1) return std::nullopt;
  const size_t k = static_cast<size_t>(strength);
  for (size_t i = candles.size() - k; i-- > k;) {
    bool swing = true;
    for (size_t j = i - k; j <= i + k && swing; ++j)
      if (j != i && !beyond(candles[i], candles[j])) swing = false;
    if (swing) return beyond.level(candles[i]);
  }
  return std::nullopt;
}

struct BelowLows {
  bool operator()(const Candle& c, const Candle& other) const { return c.low() < other.low(); }
  double level(const Candle& c) const { return c.low(); }
};
struct AboveHighs {
  bool operator()(const Candle& c, const Candle& other) const { return c.high() > other.high(); }
  double level(const Candle& c) const { return c.high(); }
};

}  // namespace

std::optional<double> last_swing_low(std::span<const Candle> candles, int strength) {
  return last_swing(candles, strength, BelowLows{});
}

std::optional<double> last_swing_high(std::span<const Candle> candles, int strength) {
  return last_swing(candles, strength, AboveHighs{});
}

MarketAnalysis analyze_timeframe(std::string_view timeframe, std::span<const Candle> candles) {
  if (!supported(timeframe)) throw InvalidValue("Timeframe non supporte: " + std::string(timeframe));
  // The windows reach back only ten candles; the minimum of twelve is the rule all callers rely on.
  if (candles.size() < kMinimumCandles) throw InvalidValue("12 bougies minimum sont requises");

  const Trend trend = swing_trend(candles, 5);
  const Candle& last = candles.back();
  const auto prior = candles.subspan(candles.size() - 1 - kPriorCount, kPriorCount);
  const double prior_high = highest_high(prior);
  const double prior_low = lowest_low(prior);

  const bool bullish_break = last.close() > prior_high;
  const bool bearish_break = last.close() < prior_low;
  const bool bos = (trend == Trend::BULLISH && bullish_break) || (trend == Trend::BEARISH && bearish_break);
  const bool choch = (trend == Trend::BULLISH && bearish_break) || (trend == Trend::BEARISH && bullish_break);

  const Candle& third_from_end = candles[candles.size() - 3];
  const bool bullish_fvg = third_from_end.high() < last.low();
  const bool bearish_fvg = third_from_end.low() > last.high();

  const bool sweep_high = last.high() > prior_high && last.close() < prior_high;
  const bool sweep_low = last.low() < prior_low && last.close() > prior_low;

  int score = 0;
  std::vector<std::string> reasons;
  reasons.reserve(6);
  switch (trend) {
    case Trend::BULLISH:
      score += 2;
      reasons.emplace_back("structure haussiere");
      break;
    case Trend::BEARISH:
      score -= 2;
      reasons.emplace_back("structure baissiere");
      break;
    case Trend::RANGE:
      reasons.emplace_back("structure en range");
      break;
  }
  if (bos) {
    score += trend == Trend::BULLISH ? 2 : -2;
    reasons.emplace_back("BOS confirme");
  }
  if (choch) {
    score += trend == Trend::BULLISH ? -2 : 2;
    reasons.emplace_back("CHoCH detecte");
  }
  if (bullish_fvg) {
    score += 1;
    reasons.emplace_back("FVG haussiere");
  }
  if (bearish_fvg) {
    score -= 1;
    reasons.emplace_back("FVG baissiere");
  }
  if (sweep_low) {
    score += 1;
    reasons.emplace_back("prise de liquidite basse");
  }
  if (sweep_high) {
    score -= 1;
    reasons.emplace_back("prise de liquidite haute");
  }

  return MarketAnalysis(std::string(timeframe), trend, last.close(), bos, choch, bullish_fvg, bearish_fvg,
                        sweep_high, sweep_low, score, std::move(reasons));
}

}  // namespace veltrano
