// Market data of MT5Gateway against the fake terminal: which bars are asked for, and how they are shaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "gateway_fixture.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kMidnight = 1767225600;  // 2026-01-01 00:00:00 UTC

// `n` coherent bars of `seconds` each from `first`, the last one standing for the bar still forming.
std::vector<mt5::Rate> bars(int n, int64_t first = kMidnight, int64_t seconds = 60) {
  // Prices rise by 1 per bar, so a value identifies its bar: a close of 127.5 is bar 27. Within
  // each bar low < open < close < high, which is what makes it coherent.
  std::vector<mt5::Rate> out;
  for (int i = 0; i < n; ++i) {
    mt5::Rate r;
    r.time = first + i * seconds;
    r.open = 100.0 + i;
    r.high = 101.0 + i;
    r.low = 99.0 + i;
    r.close = 100.5 + i;
    r.tick_volume = 10 + i;
    out.push_back(r);
  }
  return out;
}

// Every timeframe the gateway may ask for is filled here, so a test changes only the one it is
// about. `term->rates` holds what the fake answers, and `term->rate_calls` records each request in
// order.
class MarketDataTest : public GatewayTest {
 protected:
  MarketDataTest() {
    term->add_symbol(fakes::FakeTerminal::symbol("EURUSD"), 1.1, 1.1002);
    for (int tf : {mt5::TIMEFRAME_MN1, mt5::TIMEFRAME_W1, mt5::TIMEFRAME_D1, mt5::TIMEFRAME_H4, mt5::TIMEFRAME_H1,
                   mt5::TIMEFRAME_M30, mt5::TIMEFRAME_M15, mt5::TIMEFRAME_M5, mt5::TIMEFRAME_M1}) {
      // Bars 0 to 29 sit one minute apart even for the monthly timeframe; bar 29 plays the forming
      // one.
      term->rates[tf] = bars(30);
    }
  }
  std::vector<int> requested_timeframes() const {
    std::vector<int> out;
    for (const auto& c : term->rate_calls) out.push_back(c.timeframe);
    return out;
  }
};

// Codes match whatever their case but are not trimmed, and anything unrecognised falls back to M5.
// W1 and MN fall back too, although the analysis map does ask for the weekly and monthly
// timeframes.
TEST_F(MarketDataTest, ChartTimeframeCodesMapToTerminalTimeframes) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"M1", mt5::TIMEFRAME_M1},  {"m5", mt5::TIMEFRAME_M5},  {"M15", mt5::TIMEFRAME_M15},
      {"m30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"h4", mt5::TIMEFRAME_H4},
      {"d1", mt5::TIMEFRAME_D1},  {"W1", mt5::TIMEFRAME_M5},  {"MN", mt5::TIMEFRAME_M5},
      {"", mt5::TIMEFRAME_M5},    {" H1", mt5::TIMEFRAME_M5}, {"M2", mt5::TIMEFRAME_M5},
  };
  for (const auto& [code, timeframe] : cases) {
    SCOPED_TRACE(code);
    // The log accumulates over calls, so it is emptied for the check of exactly one request per
    // code.
    term->rate_calls.clear();
    gateway->chart_candles("eurusd", code, 120);
    ASSERT_EQ(term->rate_calls.size(), 1u);
    EXPECT_EQ(term->rate_calls[0].symbol, "EURUSD");
    EXPECT_EQ(term->rate_calls[0].timeframe, timeframe);
    // Start 0 counts from the forming bar, so a chart includes it.
    EXPECT_EQ(term->rate_calls[0].start, 0);
    EXPECT_EQ(term->rate_calls[0].count, 120);
  }
}

TEST_F(MarketDataTest, ChartKeepsTheFormingBarAndPassesBarsThroughUnchecked) {
  auto raw = bars(5);
  // Bar 4 has a low of 103, so its high becomes 102.
  raw.back().high = raw.back().low - 1.0;  // incoherent, and still shown
  term->rates[mt5::TIMEFRAME_M5] = raw;
  const Json chart = gateway->chart_candles("EURUSD", "M5", 3);
  ASSERT_EQ(chart.size(), 3u);
  // Three of the five bars are bars 2, 3 and 4, oldest first: 1767225600 + 2 x 60 = 1767225720.
  // The exact text also fixes the key order and that every number is written as a floating-point
  // value.
  EXPECT_EQ(chart[0].dump(), R"({"time":1767225720.0,"open":102.0,"high":103.0,"low":101.0,"close":102.5,"volume":12.0})");
  EXPECT_EQ(chart[2]["time"].get<double>(), static_cast<double>(raw.back().time));
  EXPECT_EQ(chart[2]["high"].get<double>(), raw.back().high);
}

TEST_F(MarketDataTest, SeriesAreOneMinuteClosesWithTheFormingBarLast) {
  // The last three of 30 bars are 27, 28 and 29, each closing at 100.5 plus its index.
  EXPECT_THAT(gateway->market_series("EURUSD", 3), ElementsAre(127.5, 128.5, 129.5));
  EXPECT_EQ(term->rate_calls.back().timeframe, mt5::TIMEFRAME_M1);
  EXPECT_EQ(term->rate_calls.back().start, 0);
  // A refused request gives an empty result in both calls, not an exception.
  term->refuse("copy_rates_from_pos");
  EXPECT_TRUE(gateway->market_series("EURUSD", 3).empty());
  EXPECT_TRUE(gateway->chart_candles("EURUSD", "M5", 3).empty());
}

TEST_F(MarketDataTest, AnalysisMapHoldsClosedBarsOfNineTimeframesAskedInOrder) {
  // 500 closed hourly bars plus the forming one.
  term->rates[mt5::TIMEFRAME_H1] = bars(501, kMidnight, 3600);
  // The requests must go from the longest timeframe to the shortest, all with the same count and
  // the resolved symbol name.
  const MarketMap map = gateway->analysis_candles("eurusd", 220);
  EXPECT_THAT(requested_timeframes(),
              ElementsAre(mt5::TIMEFRAME_MN1, mt5::TIMEFRAME_W1, mt5::TIMEFRAME_D1, mt5::TIMEFRAME_H4, mt5::TIMEFRAME_H1,
                          mt5::TIMEFRAME_M30, mt5::TIMEFRAME_M15, mt5::TIMEFRAME_M5, mt5::TIMEFRAME_M1));
  for (const auto& c : term->rate_calls) {
    EXPECT_EQ(c.symbol, "EURUSD");
    // Start 1 skips the forming bar, so analysis sees only bars that can no longer change.
    EXPECT_EQ(c.start, 1);
    EXPECT_EQ(c.count, 220);
  }
  EXPECT_EQ(map.size(), 9u);
  const CandleSeries& h1 = map.at("H1");
  ASSERT_EQ(h1.size(), 220u);
  EXPECT_EQ(h1.back().timestamp(), kMidnight + 499 * 3600);  // the hour closed last, not the forming one
  // Of bars 0 to 500, 500 is forming. The 220 closed bars before it run from 280 to 499, as 499 -
  // 219 = 280.
  EXPECT_EQ(h1.front().timestamp(), kMidnight + 280 * 3600);
  // A short history gives what there is, without its forming bar.
  ASSERT_EQ(map.at("M5").size(), 29u);
  const Candle& first = map.at("M5").front();
  EXPECT_EQ(first.timestamp(), kMidnight);  // UTC epoch seconds, whatever the local zone
  EXPECT_EQ(first.open(), 100.0);
  EXPECT_EQ(first.high(), 101.0);
  EXPECT_EQ(first.low(), 99.0);
  EXPECT_EQ(first.close(), 100.5);
  EXPECT_EQ(first.volume(), 10.0);
}

// A missing key means the terminal gave no answer, an empty series that it answered with no bars.
// Code reading the map has to allow for both.
TEST_F(MarketDataTest, AbsentWeeklyAnswerDropsTheKeyWhileAnEmptyOneKeepsIt) {
  term->rates.erase(mt5::TIMEFRAME_W1);
  MarketMap map = gateway->analysis_candles("EURUSD", 220);
  EXPECT_EQ(map.size(), 8u);
  EXPECT_FALSE(map.contains("W1"));

  term->rates[mt5::TIMEFRAME_W1] = bars(1);  // only the forming bar: start 1 answers no bars
  map = gateway->analysis_candles("EURUSD", 220);
  ASSERT_TRUE(map.contains("W1"));
  EXPECT_TRUE(map.at("W1").empty());
}

TEST_F(MarketDataTest, AnIncoherentClosedBarFailsTheWholeMap) {
  auto raw = bars(30);
  // Bar 10 has a high of 111, so its low becomes 112. It is a closed bar, so both maps read it.
  raw[10].low = raw[10].high + 1.0;
  term->rates[mt5::TIMEFRAME_M1] = raw;
  // M1 is the last timeframe asked for in both maps, so the eight or four good series before it
  // are given up as well. The chart, by contrast, shows such a bar.
  EXPECT_THROW(gateway->analysis_candles("EURUSD", 220), InvalidValue);
  EXPECT_THROW(gateway->strategy_candles("EURUSD", 220), InvalidValue);
}

TEST_F(MarketDataTest, StrategyMapAsksOnlyItsFiveTimeframes) {
  const MarketMap map = gateway->strategy_candles("EURUSD", 220);
  EXPECT_THAT(requested_timeframes(), ElementsAre(mt5::TIMEFRAME_D1, mt5::TIMEFRAME_H1, mt5::TIMEFRAME_M15,
                                                  mt5::TIMEFRAME_M5, mt5::TIMEFRAME_M1));
  std::vector<std::string> keys;
  for (const auto& [key, series] : map) keys.push_back(key);
  // The keys come from iterating the map, whose order is not part of what is checked; only the
  // order of the requests is.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("D1", "H1", "M15", "M5", "M1"));
}

// Selecting the symbol comes before any request for bars, and its failure is reported as an empty
// result by all four calls.
TEST_F(MarketDataTest, AnUnselectableSymbolGivesEmptyResultsWithoutAskingForBars) {
  term->unselectable = {"EURUSD"};
  EXPECT_TRUE(gateway->analysis_candles("EURUSD", 220).empty());
  EXPECT_TRUE(gateway->strategy_candles("EURUSD", 220).empty());
  EXPECT_TRUE(gateway->chart_candles("EURUSD", "M5", 120).empty());
  EXPECT_TRUE(gateway->market_series("EURUSD", 100).empty());
  EXPECT_TRUE(term->rate_calls.empty());
}

}  // namespace
}  // namespace veltrano
