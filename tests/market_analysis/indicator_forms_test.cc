// The indicators against plain loops written straight from their definitions, bit for bit, over long
// random walks: the fast forms may change how results are built, never a single bit of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "market_analysis/indicators.h"

namespace veltrano {
namespace {

std::vector<double> walk(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.7);
  std::vector<double> out(n);
  double price = 500.0;
  for (double& x : out) x = price += step(rng);
  // Flat stretches: changes of exactly zero, where rsi's gain and loss both stay put.
  for (size_t i = 40; i + 1 < n && i < 60; ++i) out[i + 1] = out[i];
  return out;
}

std::vector<double> plain_ema(const std::vector<double>& v, int period) {
  std::vector<double> out;
  double sum = 0.0;
  for (int i = 0; i < period; ++i) sum += v[static_cast<size_t>(i)];
  double e = sum / period;
  out.push_back(e);
  const double m = 2.0 / (period + 1.0);
  for (size_t i = static_cast<size_t>(period); i < v.size(); ++i) out.push_back(e = (v[i] - e) * m + e);
  return out;
}

std::vector<double> plain_rsi(const std::vector<double>& v, int period) {
  const double n = period;
  double g = 0.0, l = 0.0;
  for (size_t i = 1; i <= static_cast<size_t>(period); ++i) {
    const double d = v[i] - v[i - 1];
    g += d > 0 ? d : 0.0;
    l += d < 0 ? -d : 0.0;
  }
  g /= n;
  l /= n;
  auto value = [&] { return l == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + g / l); };
  std::vector<double> out{value()};
  for (size_t i = static_cast<size_t>(period) + 1; i < v.size(); ++i) {
    const double d = v[i] - v[i - 1];
    g = (g * (n - 1.0) + (d > 0 ? d : 0.0)) / n;
    l = (l * (n - 1.0) + (d < 0 ? -d : 0.0)) / n;
    out.push_back(value());
  }
  return out;
}

TEST(IndicatorFormsTest, EmaAndRsiEqualTheirPlainLoops) {
  for (const size_t n : {15u, 51u, 220u, 5000u}) {
    const std::vector<double> v = walk(n, n);
    for (const int period : {1, 2, 14, 50}) {
      if (static_cast<size_t>(period) > n) continue;
      SCOPED_TRACE("n " + std::to_string(n) + ", period " + std::to_string(period));
      EXPECT_EQ(ema(v, period), plain_ema(v, period));
      if (static_cast<size_t>(period) < n) {
        EXPECT_EQ(rsi(v, period), plain_rsi(v, period));
      }
      // The caller's-buffer forms write the same values and not one past them.
      std::vector<double> buffer(n + 1, -1.0);
      const std::span<double> e = ema(v, period, buffer);
      EXPECT_EQ(e.data(), buffer.data());
      EXPECT_EQ(std::vector<double>(e.begin(), e.end()), plain_ema(v, period));
      EXPECT_EQ(buffer[e.size()], -1.0);
      std::fill(buffer.begin(), buffer.end(), -1.0);
      const std::span<double> r = rsi(v, period, buffer);
      EXPECT_EQ(std::vector<double>(r.begin(), r.end()), static_cast<size_t>(period) < n ? plain_rsi(v, period)
                                                                                          : std::vector<double>{});
      EXPECT_EQ(buffer[r.size()], -1.0);
    }
  }
  // Too short or a period below one: nothing written, as the allocating forms answer nothing.
  const std::vector<double> shortest = walk(3, 1);
  std::vector<double> buffer(4, -1.0);
  EXPECT_TRUE(ema(shortest, 4, buffer).empty());
  EXPECT_TRUE(ema(shortest, 0, buffer).empty());
  EXPECT_TRUE(rsi(shortest, 3, buffer).empty());
  EXPECT_TRUE(rsi(shortest, 0, buffer).empty());
  EXPECT_EQ(buffer, std::vector<double>(4, -1.0));
}

TEST(IndicatorFormsTest, AtrOverColumnsEqualsAtrOverCandles) {
  const std::vector<double> closes = walk(3001, 7);
  CandleSeries candles;
  std::vector<double> high, low, close;
  for (size_t i = 1; i < closes.size(); ++i) {
    const double o = closes[i - 1], c = closes[i];
    // Gaps both ways, so that every one of the three ranges wins somewhere.
    const double h = std::max(o, c) + (i % 3 == 0 ? 1.5 : 0.1);
    const double l = std::min(o, c) - (i % 5 == 0 ? 1.5 : 0.1);
    candles.emplace_back(static_cast<int64_t>(i) * 60, i % 7 == 0 ? c : o, h, l, c);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
  }
  for (const int period : {1, 14, 2999, 3000, 3001, 0}) {
    SCOPED_TRACE("period " + std::to_string(period));
    EXPECT_EQ(atr(PriceColumns{high, low, close}, period), atr(candles, period));
  }
  EXPECT_EQ(atr(PriceColumns{}, 14), 0.0);
}

}  // namespace
}  // namespace veltrano
