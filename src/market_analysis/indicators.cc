#include "market_analysis/indicators.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace veltrano {

namespace {

// A recurrence's outputs as an iterator, so that the result vector is built by its range constructor:
// allocated once at its final size and each element written once (sizing it first would zero-fill it,
// which at a million values costs as much as a tenth of the work). `Step` holds the recurrence's state:
// value() is the current output, advance(i) moves it to input index i. The iterator defines what that
// construction uses: the distance between two positions, then a walk one step at a time.
template <class Step>
class RecurrenceOutputs {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;  // by value: a reference would keep the running value in memory

  RecurrenceOutputs(Step step, size_t index, size_t end) : step_(step), index_(index), end_(end) {}

  double operator*() const { return step_.value(); }
  RecurrenceOutputs& operator++() {
    if (++index_ < end_) step_.advance(index_);
    return *this;
  }
  difference_type operator-(const RecurrenceOutputs& other) const {
    return static_cast<difference_type>(index_) - static_cast<difference_type>(other.index_);
  }
  bool operator==(const RecurrenceOutputs& other) const { return index_ == other.index_; }

 private:
  Step step_;
  size_t index_;
  size_t end_;
};

// The outputs for input indices first .. n - 1, the one of `first` already in `step`. Flattened so
// that the iterator lives in registers: left in memory, its running value would sit on the
// recurrence's dependency chain behind every store of an output.
template <class Step>
[[gnu::flatten]] std::vector<double> outputs(Step step, size_t first, size_t n) {
  return std::vector<double>(RecurrenceOutputs<Step>(step, first, n), RecurrenceOutputs<Step>(step, n, n));
}

struct EmaStep {
  const double* values;
  double multiplier;
  double current;
  double value() const { return current; }
  void advance(size_t i) { current = (values[i] - current) * multiplier + current; }
};

}  // namespace

std::vector<double> ema(std::span<const double> values, int period) {
  if (period <= 0 || values.size() < static_cast<size_t>(period)) return {};
  const size_t p = static_cast<size_t>(period);
  // The sums run left to right so that every result matches a sequential mean to the last bit.
  double sum = 0.0;
  for (size_t i = 0; i < p; ++i) sum += values[i];
  const double seed = sum / static_cast<double>(period);
  const double multiplier = 2.0 / (static_cast<double>(period) + 1.0);
  return outputs(EmaStep{values.data(), multiplier, seed}, p - 1, values.size());
}

namespace {

double rsi_value(double avg_gain, double avg_loss) {
  if (avg_loss == 0.0) return 100.0;
  return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
}

}  // namespace

std::vector<double> rsi(std::span<const double> values, int period) {
  if (period < 1 || values.size() <= static_cast<size_t>(period)) return {};
  // Sized first and written through a raw pointer by the buffer form: built through an iterator as ema
  // is, its five running values do not all stay in registers, and the zero-fill costs less than that.
  std::vector<double> out(values.size() - static_cast<size_t>(period));
  rsi(values, period, out);
  return out;
}

namespace {

double true_range(double high, double low, double previous_close) {
  const double range = high - low;
  const double up_gap = std::abs(high - previous_close);
  const double down_gap = std::abs(low - previous_close);
  return std::max({range, up_gap, down_gap});
}

}  // namespace

double atr(std::span<const Candle> candles, int period) {
  if (period < 1 || candles.size() <= static_cast<size_t>(period)) return 0.0;
  const size_t first = candles.size() - static_cast<size_t>(period);
  double sum = 0.0;
  for (size_t i = first; i < candles.size(); ++i) {
    sum += true_range(candles[i].high(), candles[i].low(), candles[i - 1].close());
  }
  return sum / static_cast<double>(period);
}

double atr(const PriceColumns& bars, int period) {
  const size_t n = std::min({bars.high.size(), bars.low.size(), bars.close.size()});
  if (period < 1 || n <= static_cast<size_t>(period)) return 0.0;
  const size_t first = n - static_cast<size_t>(period);
  const double* high = bars.high.data();
  const double* low = bars.low.data();
  const double* close = bars.close.data();
  double sum = 0.0;
  for (size_t i = first; i < n; ++i) sum += true_range(high[i], low[i], close[i - 1]);
  return sum / static_cast<double>(period);
}

LastEmas last_emas(std::span<const double> values, int first, int second) {
  const size_t p1 = static_cast<size_t>(first);
  const size_t p2 = static_cast<size_t>(second);
  const size_t n = values.size();

  // Both seeds summed left to right, as ema does.
  double sum1 = 0.0;
  double sum2 = 0.0;
  const size_t seed_end = std::max(p1, p2);
  for (size_t i = 0; i < seed_end; ++i) {
    if (i < p1) sum1 += values[i];
    if (i < p2) sum2 += values[i];
  }
  double e1 = sum1 / static_cast<double>(first);
  double e2 = sum2 / static_cast<double>(second);
  const double m1 = 2.0 / (static_cast<double>(first) + 1.0);
  const double m2 = 2.0 / (static_cast<double>(second) + 1.0);

  // Each recurrence starts right after its own seed.
  const size_t start = std::min(p1, p2);
  for (size_t i = start; i < n; ++i) {
    if (i >= p1) e1 = (values[i] - e1) * m1 + e1;
    if (i >= p2) e2 = (values[i] - e2) * m2 + e2;
  }
  return {e1, e2};
}

void last_emas(std::span<EmaJob> jobs) {
  // Four series at a time: their eight recurrences are independent, so the processor overlaps them, and
  // with a fixed lane count the whole state fits in registers. Unused lanes have no values and never move.
  constexpr size_t kLanes = 4;
  for (size_t base = 0; base < jobs.size(); base += kLanes) {
    const size_t lanes = std::min(kLanes, jobs.size() - base);
    EmaJob* job = jobs.data() + base;
    const double* v[kLanes] = {};
    size_t p1[kLanes] = {}, p2[kLanes] = {}, n[kLanes] = {};
    double e1[kLanes] = {}, e2[kLanes] = {}, m1[kLanes] = {}, m2[kLanes] = {};
    size_t seed_end = 0;
    size_t start = SIZE_MAX;
    size_t end = 0;
    for (size_t k = 0; k < lanes; ++k) {
      v[k] = job[k].values.data();
      p1[k] = static_cast<size_t>(job[k].first);
      p2[k] = static_cast<size_t>(job[k].second);
      n[k] = job[k].values.size();
      m1[k] = 2.0 / (static_cast<double>(job[k].first) + 1.0);
      m2[k] = 2.0 / (static_cast<double>(job[k].second) + 1.0);
      seed_end = std::max({seed_end, p1[k], p2[k]});
      start = std::min({start, p1[k], p2[k]});
      end = std::max(end, n[k]);
    }
    // Seeds: each sum left to right, as ema does.
    for (size_t i = 0; i < seed_end; ++i) {
#pragma GCC unroll 4
      for (size_t k = 0; k < kLanes; ++k) {
        if (i < p1[k]) e1[k] += v[k][i];
        if (i < p2[k]) e2[k] += v[k][i];
      }
    }
    for (size_t k = 0; k < lanes; ++k) {
      e1[k] /= static_cast<double>(job[k].first);
      e2[k] /= static_cast<double>(job[k].second);
    }
    for (size_t i = start; i < end; ++i) {
#pragma GCC unroll 4
      for (size_t k = 0; k < kLanes; ++k) {
        if (i < n[k]) {
          const double x = v[k][i];
          if (i >= p1[k]) e1[k] = (x - e1[k]) * m1[k] + e1[k];
          if (i >= p2[k]) e2[k] = (x - e2[k]) * m2[k] + e2[k];
        }
      }
    }
    for (size_t k = 0; k < lanes; ++k) job[k].result = {e1[k], e2[k]};
  }
}

double last_rsi(std::span<const double> values, int period) {
  const size_t p = static_cast<size_t>(period);
  double gain_sum = 0.0;
  double loss_sum = 0.0;
  for (size_t i = 1; i <= p; ++i) {
    const double change = values[i] - values[i - 1];
    gain_sum += change > 0 ? change : 0.0;
    loss_sum += change < 0 ? -change : 0.0;
  }
  const double n = static_cast<double>(period);
  double avg_gain = gain_sum / n;
  double avg_loss = loss_sum / n;
  for (size_t i = p + 1; i < values.size(); ++i) {
    const double change = values[i] - values[i - 1];
    avg_gain = (avg_gain * (n - 1.0) + (change > 0 ? change : 0.0)) / n;
    avg_loss = (avg_loss * (n - 1.0) + (change < 0 ? -change : 0.0)) / n;
  }
  return rsi_value(avg_gain, avg_loss);
}

std::vector<double> closes(std::span<const Candle> candles) {
  std::vector<double> out(candles.size());
  for (size_t i = 0; i < candles.size(); ++i) out[i] = candles[i].close();
  return out;
}

std::span<double> ema(std::span<const double> values, int period, std::span<double> out) {
  if (period <= 0 || values.size() < static_cast<size_t>(period)) return {};
  const size_t p = static_cast<size_t>(period);
  const size_t n = values.size();
  double sum = 0.0;
  for (size_t i = 0; i < p; ++i) sum += values[i];
  const double multiplier = 2.0 / (static_cast<double>(period) + 1.0);
  double current = sum / static_cast<double>(period);
  double* o = out.data();
  const double* v = values.data();
  o[0] = current;
  for (size_t i = p; i < n; ++i) {
    current = (v[i] - current) * multiplier + current;
    o[i - p + 1] = current;
  }
  return out.first(n - p + 1);
}

std::span<double> rsi(std::span<const double> values, int period, std::span<double> out) {
  if (period < 1 || values.size() <= static_cast<size_t>(period)) return {};
  const size_t p = static_cast<size_t>(period);
  double* o = out.data();
  double gain_sum = 0.0;
  double loss_sum = 0.0;
  for (size_t i = 1; i <= p; ++i) {
    const double change = values[i] - values[i - 1];
    gain_sum += change > 0 ? change : 0.0;
    loss_sum += change < 0 ? -change : 0.0;
  }
  const double n = static_cast<double>(period);
  double avg_gain = gain_sum / n;
  double avg_loss = loss_sum / n;
  *o++ = rsi_value(avg_gain, avg_loss);
  for (size_t i = p + 1; i < values.size(); ++i) {
    const double change = values[i] - values[i - 1];
    const double gain = change > 0 ? change : 0.0;
    const double loss = change < 0 ? -change : 0.0;
    avg_gain = (avg_gain * (n - 1.0) + gain) / n;
    avg_loss = (avg_loss * (n - 1.0) + loss) / n;
    *o++ = rsi_value(avg_gain, avg_loss);
  }
  return out.first(values.size() - p);
}

std::span<const double> closes(std::span<const Candle> candles, std::span<double> out) {
  for (size_t i = 0; i < candles.size(); ++i) out[i] = candles[i].close();
  return out.first(candles.size());
}

}  // namespace veltrano
