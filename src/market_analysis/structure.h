#pragma once
// Structure analysis of one timeframe: swing trend, break of structure (BOS), change of character (CHoCH),
// fair-value gaps, liquidity sweeps, a signed score and the French reasons. Pure functions.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "market_analysis/domain.h"

namespace veltrano {

// The codes analyze_timeframe accepts; "MN", "W1" and "M30" are refused.
inline constexpr std::array<std::string_view, 6> SUPPORTED_TIMEFRAMES = {"D1", "H4", "H1", "M15", "M5", "M1"};

// Compares the last `window` candles with the `window` before them: BULLISH on a strictly higher high and
// a strictly higher low, BEARISH on a strictly lower high and lower low, else RANGE (also when fewer than
// 2 x window candles).
Trend swing_trend(std::span<const Candle> candles, int window = 5);

// The most recent swing low (high): a candle whose low (high) is strictly below (above) those of the
// `strength` candles on each side of it, so only a swing confirmed by later candles counts. Nothing when
// the candles hold none.
std::optional<double> last_swing_low(std::span<const Candle> candles, int strength = 2);
std::optional<double> last_swing_high(std::span<const Candle> candles, int strength = 2);

// Throws InvalidValue "Timeframe non supporte: {timeframe}" for a code outside SUPPORTED_TIMEFRAMES (tested
// first), then "12 bougies minimum sont requises" for fewer than 12 candles.
MarketAnalysis analyze_timeframe(std::string_view timeframe, std::span<const Candle> candles);

}  // namespace veltrano
