#include "market_analysis/structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "fixtures.h"

namespace veltrano {
namespace {

using testing::bar;
using testing::doji;
using testing::line;
using Texts = std::vector<std::string>;

// The last candle replaced: the windows read back from the end.
CandleSeries with_last(CandleSeries candles, const Candle& last) {
  candles.back() = last;
  return candles;
}

CandleSeries equal_highs_range() {
  CandleSeries c(7, doji(100));
  c[4] = bar(100, 105, 100, 100);  // previous swing window's high
  for (int i = 0; i < 4; ++i) c.push_back(doji(101));
  c.push_back(bar(101, 105, 101, 104));  // same high, higher lows, close above the prior high
  return c;
}

struct AnalysisCase {
  const char* name;
  CandleSeries candles;
  Trend trend;
  bool bos, choch, bullish_fvg, bearish_fvg, sweep_high, sweep_low;
  int score;
  Texts reasons;
};

TEST(AnalyzeTimeframeTest, RulesAndScore) {
  const AnalysisCase cases[] = {
      {"bullish break without gap", with_last(line(12, 100, 1), bar(110, 111, 109, 111)), Trend::BULLISH, true,
       false, false, false, false, false, 4, {"structure haussiere", "BOS confirme"}},
      {"bullish break with an upward gap", line(12, 100, 1), Trend::BULLISH, true, false, true, false, false,
       false, 5, {"structure haussiere", "BOS confirme", "FVG haussiere"}},
      {"bearish break with a downward gap", line(12, 111, -1), Trend::BEARISH, true, false, false, true, false,
       false, -5, {"structure baissiere", "BOS confirme", "FVG baissiere"}},
      {"bearish trend broken upwards", with_last(line(12, 111, -1), bar(101, 106, 101, 106)), Trend::BEARISH,
       false, true, false, false, false, false, 0, {"structure baissiere", "CHoCH detecte"}},
      {"equal highs are a range, break ignored", equal_highs_range(), Trend::RANGE, false, false, false, false,
       false, false, 0, {"structure en range"}},
      {"both sweeps cancel, low first",
       with_last(CandleSeries(12, bar(100, 101, 99, 100)), bar(100, 102, 98, 100)), Trend::RANGE, false, false,
       false, false, true, true, 0, {"structure en range", "prise de liquidite basse", "prise de liquidite haute"}},
      {"a close on the prior high is no break", with_last(CandleSeries(12, bar(100, 101, 99, 100)),
                                                          bar(100, 101, 99, 101)),
       Trend::RANGE, false, false, false, false, false, false, 0, {"structure en range"}},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MarketAnalysis a = analyze_timeframe("H1", c.candles);
    EXPECT_EQ(a.timeframe(), "H1");
    EXPECT_EQ(a.trend(), c.trend);
    EXPECT_EQ(a.last_price(), c.candles.back().close());
    EXPECT_EQ(a.bos(), c.bos);
    EXPECT_EQ(a.choch(), c.choch);
    EXPECT_EQ(a.bullish_fvg(), c.bullish_fvg);
    EXPECT_EQ(a.bearish_fvg(), c.bearish_fvg);
    EXPECT_EQ(a.liquidity_sweep_high(), c.sweep_high);
    EXPECT_EQ(a.liquidity_sweep_low(), c.sweep_low);
    EXPECT_EQ(a.score(), c.score);
    EXPECT_EQ(a.reasons(), c.reasons);
  }
}

TEST(AnalyzeTimeframeTest, RefusesCodesBeforeCounts) {
  struct Refusal {
    const char* code;
    size_t candles;
    const char* message;
  };
  const Refusal cases[] = {
      {"MN", 5, "Timeframe non supporte: MN"},
      {"W1", 12, "Timeframe non supporte: W1"},
      {"M30", 12, "Timeframe non supporte: M30"},
      {"h1", 12, "Timeframe non supporte: h1"},
      {"H1", 11, "12 bougies minimum sont requises"},
      {"M1", 0, "12 bougies minimum sont requises"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.code);
    try {
      analyze_timeframe(r.code, line(r.candles, 100, 1));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  for (std::string_view code : SUPPORTED_TIMEFRAMES) {
    EXPECT_NO_THROW(analyze_timeframe(code, line(12, 100, 1))) << code;
  }
}

TEST(SwingTrendTest, NeedsTwoWindows) {
  EXPECT_EQ(swing_trend(line(9, 100, 1)), Trend::RANGE);
  EXPECT_EQ(swing_trend(line(10, 100, 1)), Trend::BULLISH);
  EXPECT_EQ(swing_trend(line(10, 100, -1)), Trend::BEARISH);
  // Lower highs with equal lows: neither side.
  CandleSeries c(5, bar(100, 110, 90, 100));
  for (int i = 0; i < 5; ++i) c.push_back(bar(100, 105, 90, 100));
  EXPECT_EQ(swing_trend(c), Trend::RANGE);
}

}  // namespace
}  // namespace veltrano
