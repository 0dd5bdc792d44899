#include "market_analysis/indicators.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace veltrano {

std::vector<double> ema(std::span<const double> values, int period) {
  std::vector<double> out;
  if (period <= 0 || values.size() < static_cast<size_t>(period)) return out;
  const size_t p = static_cast<size_t>(period);
  out.reserve(values.size() - p + 1);

  // The sums run left to right so that every result matches a sequential mean to the last bit.
  double sum = 0.0;
  for (size_t i = 0; i < p; ++i) sum += values[i];
  double current = sum / static_cast<double>(period);
  out.push_back(current);

  const double multiplier = 2.0 / (static_cast<double>(period) + 1.0);
  for (size_t i = p; i < values.size(); ++i) {
    current = (values[i] - current) * multiplier + current;
    out.push_back(current);
  }
  return out;
}

namespace {

double rsi_value(double avg_gain, double avg_loss) {
  if (avg_loss == 0.0) return 100.0;
  return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
}

}  // namespace

std::vector<double> rsi(std::span<const double> values, int period) {
  std::vector<double> out;
  if (period < 1 || values.size() <= static_cast<size_t>(period)) return out;
  const size_t p = static_cast<size_t>(period);
  out.reserve(values.size() - p);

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
  out.push_back(rsi_value(avg_gain, avg_loss));

  for (size_t i = p + 1; i < values.size(); ++i) {
    const double change = values[i] - values[i - 1];
    const double gain = change > 0 ? change : 0.0;
    const double loss = change < 0 ? -change : 0.0;
    avg_gain = (avg_gain * (n - 1.0) + gain) / n;
    avg_loss = (avg_loss * (n - 1.0) + loss) / n;
    out.push_back(rsi_value(avg_gain, avg_loss));
  }
  return out;
}

double atr(std::span<const Candle> candles, int period) {
  if (period < 1 || candles.size() <= static_cast<size_t>(period)) return 0.0;
  const size_t first = candles.size() - static_cast<size_t>(period);
  double sum = 0.0;
  for (size_t i = first; i < candles.size(); ++i) {
    const Candle& c = candles[i];
    const double previous_close = candles[i - 1].close();
    const double range = c.high() - c.low();
    const double up_gap = std::abs(c.high() - previous_close);
    const double down_gap = std::abs(c.low() - previous_close);
    sum += std::max({range, up_gap, down_gap});
  }
  return sum / static_cast<double>(period);
}

std::vector<double> closes(std::span<const Candle> candles) {
  std::vector<double> out;
  out.reserve(candles.size());
  for (const Candle& c : candles) out.push_back(c.close());
  return out;
}

}  // namespace veltrano
