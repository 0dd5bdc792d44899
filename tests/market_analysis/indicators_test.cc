#include "market_analysis/indicators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "fixtures.h"

namespace veltrano {
namespace {

using testing::bar;
using V = std::vector<double>;

struct SeriesCase {
  const char* name;
  V values;
  int period;
  V expected;
};

// Reference values worked by hand from the definitions (seed mean, then the recursive step).
TEST(EmaTest, SeedWarmUpAndShortInput) {
  const SeriesCase cases[] = {
      {"seed 2, multiplier 0.5", {1, 2, 3, 4, 5}, 3, {2.0, 3.0, 4.0}},
      {"exactly period values: their mean", {4, 6}, 2, {5.0}},
      {"period 1 follows the input", {3, 1, 2}, 1, {3.0, 1.0, 2.0}},
      {"fewer values than period", {1, 2}, 3, {}},
      {"period zero", {1, 2, 3}, 0, {}},
      {"negative period", {1, 2, 3}, -2, {}},
      {"empty input", {}, 3, {}},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ema(c.values, c.period), c.expected);
  }
}

TEST(RsiTest, WilderSmoothingAndBounds) {
  const SeriesCase cases[] = {
      {"seed 50 then averages 0.75 and 0.25", {1, 2, 1, 2}, 2, {50.0, 75.0}},
      {"period + 1 values: the seed only", {1, 2, 1}, 2, {50.0}},
      {"period values: empty", {1, 2}, 2, {}},
      {"constant: no losses", {5, 5, 5, 5}, 2, {100.0, 100.0}},
      {"strictly falling", {4, 3, 2, 1}, 2, {0.0, 0.0}},
      {"strictly rising", {1, 2, 3, 4}, 2, {100.0, 100.0}},
      {"period below one", {1, 2, 3}, 0, {}},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rsi(c.values, c.period), c.expected);
  }
  EXPECT_EQ(rsi(V(15, 1.0)).size(), 1u) << "default period 14";
}

TEST(AtrTest, TrueRangeMeanOverTheWindow) {
  // The gap from the previous close (11 - 9.5) beats the bar's own range of 1.
  const CandleSeries gap = {bar(9.5, 10, 9, 9.5), bar(10.5, 11, 10, 10.5)};
  EXPECT_EQ(atr(gap, 1), 1.5);
  EXPECT_EQ(atr(gap, 2), 0.0) << "exactly period candles";
  EXPECT_EQ(atr(CandleSeries{bar(1, 1, 1, 1)}, 1), 0.0);
  EXPECT_EQ(atr(CandleSeries{}, 14), 0.0);

  // period + 1 candles: the first range uses the very first close (a gap down of 3 from it).
  const CandleSeries down = {bar(10, 10, 10, 10), bar(7, 7, 6.5, 7), bar(7, 8, 7, 8)};
  EXPECT_EQ(atr(down, 2), (3.5 + 1.0) / 2);
  // Only the last `period` ranges count: the first bar's own range is ignored.
  const CandleSeries wide_first = {bar(5, 10, 0, 5), bar(5, 6, 5, 5.5), bar(5.5, 6, 5.5, 6)};
  EXPECT_EQ(atr(wide_first, 2), (1.0 + 0.5) / 2);
}

TEST(IndicatorTest, LongSeriesKeepTheirLengths) {
  V values;
  for (int i = 0; i < 220; ++i) values.push_back(100.0 + (i % 7) - (i % 3));
  EXPECT_EQ(ema(values, 50).size(), 171u);
  EXPECT_EQ(rsi(values, 14).size(), 206u);
  for (double r : rsi(values, 14)) {
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 100.0);
  }
  EXPECT_EQ(closes(testing::line(3, 1.0, 1.0)), (V{1.0, 2.0, 3.0}));
}

// The single-pass and batched forms the strategy and the engine use must give the very bits of the series'
// last values, on warm-up lengths and on long series alike.
TEST(IndicatorTest, LastValuesMatchTheSeries) {
  V values;
  for (int i = 0; i < 260; ++i) values.push_back(100.0 + 7.3 * std::sin(i * 0.37) + 0.01 * i);
  const std::pair<int, int> periods[] = {{20, 50}, {50, 200}, {20, 30}, {50, 50}, {30, 20}, {1, 260}};
  const size_t lengths[] = {30, 49, 50, 200, 220, 260};
  std::vector<EmaJob> jobs;
  for (const size_t n : lengths) {
    const std::span<const double> head(values.data(), n);
    for (const auto& [a, b] : periods) {
      if (static_cast<size_t>(std::max(a, b)) > n) continue;
      SCOPED_TRACE(::testing::Message() << "n " << n << " periods " << a << "/" << b);
      const LastEmas last = last_emas(head, a, b);
      EXPECT_EQ(last.first, ema(head, a).back());
      EXPECT_EQ(last.second, ema(head, b).back());
      jobs.push_back(EmaJob{head, a, b});
    }
    EXPECT_EQ(last_rsi(head, 14), rsi(head, 14).back()) << n;
  }
  EXPECT_EQ(last_rsi(V{1, 2, 1, 2}, 2), 75.0);
  EXPECT_EQ(last_rsi(V{5, 5, 5}, 2), 100.0);

  // More jobs than one batch holds, of mixed lengths and periods.
  while (jobs.size() < 40) {
    const std::vector<EmaJob> copy = jobs;
    jobs.insert(jobs.end(), copy.begin(), copy.end());
  }
  last_emas(jobs);
  for (const EmaJob& job : jobs) {
    EXPECT_EQ(job.result.first, ema(job.values, job.first).back());
    EXPECT_EQ(job.result.second, ema(job.values, job.second).back());
  }
}

}  // namespace
}  // namespace veltrano
