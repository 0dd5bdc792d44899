#pragma once
// The three indicators that the strategy and the engine report read. Pure functions: one pass over the
// input, no state, only the result is allocated. A series too short gives an empty result (ema, rsi) or
// 0.0 (atr); callers guard their lengths before reading a value.
#include <cstddef>
#include <span>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano {

// Exponential moving average seeded with the mean of the first `period` values. Returns n - period + 1
// values (the first belongs to input index period - 1), or nothing when period <= 0 or n < period.
std::vector<double> ema(std::span<const double> values, int period);

// Wilder's relative strength index, 0 to 100. Returns n - period values (the first belongs to input index
// period), or nothing when n <= period or period < 1.
std::vector<double> rsi(std::span<const double> values, int period = 14);

// Average true range as the plain mean of the last `period` true ranges (not Wilder's smoothing).
// 0.0 when n <= period or period < 1.
double atr(std::span<const Candle> candles, int period = 14);

// The three price columns that atr reads, oldest first, one double per bar: a long series kept this way
// is read at the speed of its doubles, where a Candle brings its time, open and volume along.
struct PriceColumns {
  std::span<const double> high;
  std::span<const double> low;
  std::span<const double> close;
};
// atr over columns, bit for bit equal to atr over the candles they came from; n is the shortest column.
double atr(const PriceColumns& bars, int period = 14);

// The last values of two EMAs of one series, computed in one pass so that the two recurrences overlap in
// the processor; bit for bit equal to ema(values, first).back() and ema(values, second).back().
// Requires 0 < period <= n for both (callers guard their lengths).
struct LastEmas {
  double first;
  double second;
};
LastEmas last_emas(std::span<const double> values, int first, int second);

// One series of a batch for last_emas below: its two periods in, the last values out.
struct EmaJob {
  std::span<const double> values;
  int first = 0;
  int second = 0;
  LastEmas result{0.0, 0.0};
};

// last_emas of several series at once: the series advance together, so that their independent
// recurrences overlap in the processor; each result is bit for bit that of last_emas. Allocates nothing.
void last_emas(std::span<EmaJob> jobs);

// The last value of rsi(values, period), without building the series; equal bit for bit. Requires
// 0 < period < n.
double last_rsi(std::span<const double> values, int period = 14);

// The closes of a series, oldest first: the input the strategy and the engine hand to ema and rsi.
std::vector<double> closes(std::span<const Candle> candles);

// The same three written into the caller's buffer, bit for bit the allocating forms' values, nothing
// allocated: `out` must hold at least as many values as the allocating form returns (ema: n - period + 1,
// rsi: n - period, closes: n). The written part of `out` is answered (empty when the allocating form's
// result would be).
std::span<double> ema(std::span<const double> values, int period, std::span<double> out);
std::span<double> rsi(std::span<const double> values, int period, std::span<double> out);
std::span<const double> closes(std::span<const Candle> candles, std::span<double> out);

}  // namespace veltrano
