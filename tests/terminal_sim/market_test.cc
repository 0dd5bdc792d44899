// Prices and bars of the simulator: history depth on every timeframe, one price path behind every
// timeframe, determinism from the seed, live ticks on the clock and weekend closing.
#include <algorithm>
#include <cmath>
#include <map>

#include "sim_fixture.h"
#include "terminal_sim/market.h"

namespace veltrano::sim {
namespace {

using testing::WEDNESDAY_NOON;

std::vector<mt5::Rate> rates(SimulatedTerminal& t, const std::string& symbol, int tf, int start, int count) {
  auto r = t.copy_rates_from_pos(symbol, tf, start, count);
  EXPECT_TRUE(r.has_value()) << symbol << " " << tf << ": " << t.last_error().text;
  return r.value_or(std::vector<mt5::Rate>{});
}

// Weekday markets have the fewest bars just after a weekend.
class SimHistoryDepth : public ::testing::TestWithParam<double> {};

TEST_P(SimHistoryDepth, EverySymbolHasDeepCoherentHistoryOnEveryTimeframe) {
  ManualClock clock(GetParam());
  auto t = testing::connected(clock);
  const auto symbols = *t->symbols_get();
  for (const auto& info : symbols) {
    for (int tf_index = 0; tf_index < TIMEFRAME_COUNT; ++tf_index) {
      const int tf = TIMEFRAMES[static_cast<size_t>(tf_index)];
      SCOPED_TRACE(info.name + " timeframe " + std::to_string(tf));
      const auto bars = rates(*t, info.name, tf, 0, 100000);
      ASSERT_GE(bars.size(), 501u);
      for (size_t i = 0; i < bars.size(); ++i) {
        const auto& b = bars[i];
        ASSERT_EQ(bar_start(tf_index, b.time), b.time);
        if (i > 0) {
          ASSERT_GT(b.time, bars[i - 1].time);
        }
        ASSERT_LE(b.low, std::min(b.open, b.close));
        ASSERT_GE(b.high, std::max(b.open, b.close));
        ASSERT_GT(b.low, 0.0);
        ASSERT_GT(b.tick_volume, 0);
      }
      // The forming bar holds the latest tick: now, or the last tick before a weekend close.
      ASSERT_TRUE(t->symbol_select(info.name, true));
      const auto tick = *t->symbol_info_tick(info.name);
      EXPECT_EQ(bars.back().time, bar_start(tf_index, tick.time));
      EXPECT_EQ(bars.back().close, tick.bid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StartInstants, SimHistoryDepth,
                         ::testing::Values(WEDNESDAY_NOON, WEDNESDAY_NOON - 2 * 86400 - 11.5 * 3600,
                                           WEDNESDAY_NOON + 3 * 86400));

// Every bar of a timeframe equals the aggregate of the finer bars that cover its whole span.
void expect_aggregates(const std::vector<mt5::Rate>& fine, const std::vector<mt5::Rate>& coarse, int coarse_index,
                       int64_t coarse_seconds_min) {
  std::map<int64_t, std::vector<const mt5::Rate*>> groups;
  for (const auto& b : fine) groups[bar_start(coarse_index, b.time)].push_back(&b);
  size_t compared = 0;
  for (const auto& c : coarse) {
    auto it = groups.find(c.time);
    if (it == groups.end()) continue;
    // Only spans fully inside the finer history: the first group may be cut by the finer history's start.
    if (it == groups.begin()) continue;
    const auto& g = it->second;
    SCOPED_TRACE("bar " + std::to_string(c.time));
    EXPECT_EQ(c.open, g.front()->open);
    EXPECT_EQ(c.close, g.back()->close);
    double high = g.front()->high, low = g.front()->low;
    int64_t volume = 0;
    for (const auto* b : g) {
      high = std::max(high, b->high);
      low = std::min(low, b->low);
      volume += b->tick_volume;
    }
    EXPECT_EQ(c.high, high);
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.tick_volume, volume);
    ++compared;
  }
  EXPECT_GT(compared * static_cast<size_t>(coarse_seconds_min), 0u);
}

TEST(SimMarket, TimeframesAreAggregatesOfOnePricePath) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock);
  // Let live ticks add to the forming bars too.
  clock.advance(3 * 3600 + 17);
  for (const std::string symbol : {"Volatility 75 Index", "EURUSD", "Boom 1000 Index", "Step Index"}) {
    SCOPED_TRACE(symbol);
    const auto m1 = rates(*t, symbol, mt5::TIMEFRAME_M1, 0, 100000);
    const auto h1 = rates(*t, symbol, mt5::TIMEFRAME_H1, 0, 100000);
    expect_aggregates(m1, rates(*t, symbol, mt5::TIMEFRAME_M5, 0, 100000), 1, 300);
    expect_aggregates(m1, rates(*t, symbol, mt5::TIMEFRAME_M30, 0, 100000), 3, 1800);
    expect_aggregates(m1, h1, 4, 3600);
    expect_aggregates(rates(*t, symbol, mt5::TIMEFRAME_M30, 0, 100000), h1, 4, 3600);
    expect_aggregates(h1, rates(*t, symbol, mt5::TIMEFRAME_H4, 0, 100000), 5, 14400);
    const auto d1 = rates(*t, symbol, mt5::TIMEFRAME_D1, 0, 100000);
    expect_aggregates(h1, d1, 6, 86400);
    expect_aggregates(d1, rates(*t, symbol, mt5::TIMEFRAME_W1, 0, 100000), 7, 7 * 86400);
    expect_aggregates(d1, rates(*t, symbol, mt5::TIMEFRAME_MN1, 0, 100000), 8, 28 * 86400);
  }
}

// Each family moves by its own model: volatility at its yearly figure, spikes one way for Boom and the
// other way for Crash.
TEST(SimMarket, PriceFamiliesMoveByTheirModels) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock);
  const std::vector<std::pair<std::string, double>> volatilities = {
      {"Volatility 10 Index", 0.10}, {"Volatility 75 Index", 0.75}, {"Volatility 100 (1s) Index", 1.0},
      {"EURUSD", 0.07}};
  for (const auto& [symbol, sigma] : volatilities) {
    SCOPED_TRACE(symbol);
    const auto bars = rates(*t, symbol, mt5::TIMEFRAME_M1, 1, 5000);
    double sum = 0, sum2 = 0;
    for (size_t i = 1; i < bars.size(); ++i) {
      const double r = std::log(bars[i].close / bars[i - 1].close);
      sum += r;
      sum2 += r * r;
    }
    const double n = static_cast<double>(bars.size() - 1);
    const double per_minute = std::sqrt(sum2 / n - (sum / n) * (sum / n));
    EXPECT_NEAR(per_minute * std::sqrt(365.0 * 1440.0), sigma, sigma * 0.1);
  }
  for (const auto& [symbol, up] : std::vector<std::pair<std::string, bool>>{{"Boom 1000 Index", true},
                                                                            {"Crash 1000 Index", false}}) {
    SCOPED_TRACE(symbol);
    int rises = 0, falls = 0;
    for (const auto& b : rates(*t, symbol, mt5::TIMEFRAME_M1, 1, 5000)) {
      const double move = (b.close - b.open) / b.open;
      rises += move > 0.0007 ? 1 : 0;
      falls += move < -0.0007 ? 1 : 0;
    }
    EXPECT_GT(up ? rises : falls, 100);
    EXPECT_LT(up ? falls : rises, 10);
  }
}

TEST(SimMarket, StartCountsFromTheFormingBar) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock);
  const auto all = rates(*t, "XAUUSD", mt5::TIMEFRAME_H1, 0, 100000);
  const auto closed = rates(*t, "XAUUSD", mt5::TIMEFRAME_H1, 1, 220);
  ASSERT_EQ(closed.size(), 220u);
  EXPECT_EQ(closed.back().time, all[all.size() - 2].time);
  EXPECT_EQ(closed.front().time, all[all.size() - 221].time);
  EXPECT_FALSE(t->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_H1, static_cast<int>(all.size()), 10));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_FAIL);
  EXPECT_FALSE(t->copy_rates_from_pos("XAUUSD", 12345, 0, 10));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_INVALID_PARAMS);
  EXPECT_FALSE(t->copy_rates_from_pos("NOPE", mt5::TIMEFRAME_H1, 0, 10));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_FAIL);
}

TEST(SimMarket, SameSeedAndClockGiveTheSamePricesAndAnotherSeedOthers) {
  auto run = [](uint64_t seed) {
    ManualClock clock(WEDNESDAY_NOON);
    auto t = testing::scenario(clock, R"({"seed": )" + std::to_string(seed) +
                                          R"(, "account": {"login": 1, "password": "p"}, "connected": true})");
    std::vector<double> seen;
    for (int i = 0; i < 50; ++i) {
      clock.advance(7);
      seen.push_back(t->symbol_info_tick("Volatility 100 Index")->bid);
      seen.push_back(t->symbol_info_tick("EURUSD")->ask);
    }
    const auto bars = *t->copy_rates_from_pos("Jump 50 Index", mt5::TIMEFRAME_M15, 0, 300);
    for (const auto& b : bars) seen.push_back(b.close);
    return seen;
  };
  EXPECT_EQ(run(11), run(11));
  EXPECT_NE(run(11), run(12));
}

TEST(SimMarket, TicksFollowTheClockAndMoveTheFormingBar) {
  ManualClock clock(WEDNESDAY_NOON + 5);
  auto t = testing::connected(clock);
  const auto first = *t->symbol_info_tick("Volatility 75 (1s) Index");
  EXPECT_EQ(first.time, static_cast<int64_t>(WEDNESDAY_NOON + 5));
  EXPECT_EQ(t->symbol_info_tick("Volatility 75 (1s) Index")->bid, first.bid) << "no tick without time passing";
  clock.advance(1);
  const auto second = *t->symbol_info_tick("Volatility 75 (1s) Index");
  EXPECT_EQ(second.time, first.time + 1);
  EXPECT_NE(second.bid, first.bid);
  const auto forming = rates(*t, "Volatility 75 (1s) Index", mt5::TIMEFRAME_M1, 0, 1);
  EXPECT_EQ(forming.back().close, second.bid);
  EXPECT_EQ(forming.back().tick_volume, 7);  // the ticks at :00 .. :06 of this minute

  // Volatility 75 Index ticks every 2 seconds; the Step index moves by exactly one step.
  const auto v75 = t->symbol_info_tick("Volatility 75 Index")->time;
  EXPECT_EQ(v75 % 2, 0);
  const double step_before = t->symbol_info_tick("Step Index")->bid;
  clock.advance(1);
  EXPECT_NEAR(std::abs(t->symbol_info_tick("Step Index")->bid - step_before), 0.1, 1e-9);
}

// Forex trades from Sunday 22:00 to Friday 22:00 UTC; gold and the US index too, with a daily break from
// 22:00 to 23:00 UTC Monday to Thursday; synthetics always; a scenario sets its own sessions.
TEST(SimMarket, TradingSessionsOfEachSymbolRefuseOrdersOutsideThem) {
  const double wednesday = WEDNESDAY_NOON - 12 * 3600;  // 2026-01-07 00:00 UTC
  const double hour = 3600;
  ManualClock clock(wednesday + 12 * hour);
  auto t = testing::connected(clock, R"("symbols": [{"name": "NIGHT", "like": "EURUSD",
                                                     "sessions": [["Wed 23:00", "Thu 01:00"], ["Sat 10:00", "Sat 24:00"]]}])");
  struct Case {
    const char* when;
    double at;
    bool forex, gold, index, night;
  };
  const std::vector<Case> cases = {
      {"Wednesday 21:59", wednesday + 22 * hour - 60, true, true, true, false},
      {"Wednesday 22:30, the daily break", wednesday + 22.5 * hour, true, false, false, false},
      {"Wednesday 23:00", wednesday + 23 * hour, true, true, true, true},
      {"Thursday 01:00", wednesday + 25 * hour, true, true, true, false},
      {"Friday 21:59", wednesday + 2 * 86400 + 22 * hour - 60, true, true, true, false},
      {"Friday 22:00", wednesday + 2 * 86400 + 22 * hour, false, false, false, false},
      {"Saturday 12:00", wednesday + 3 * 86400 + 12 * hour, false, false, false, true},
      {"Sunday 21:59", wednesday + 4 * 86400 + 22 * hour - 60, false, false, false, false},
      {"Sunday 22:00", wednesday + 4 * 86400 + 22 * hour, true, true, true, false},
      {"Monday 22:00, the daily break", wednesday + 5 * 86400 + 22 * hour, true, false, false, false},
      {"Monday 23:00", wednesday + 5 * 86400 + 23 * hour, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    clock.set_wall(c.at);
    for (const auto& [symbol, open] : {std::pair<std::string, bool>{"EURUSD", c.forex}, {"XAUUSD", c.gold},
                                       {"USTEC", c.index}, {"NIGHT", c.night}, {"Volatility 75 Index", true}}) {
      SCOPED_TRACE(symbol);
      const double volume = symbol == "Volatility 75 Index" ? 0.001 : (symbol == "USTEC" ? 0.1 : 0.01);
      EXPECT_EQ(t->order_check(testing::market_order(symbol, mt5::ORDER_TYPE_BUY, volume))->retcode,
                open ? 0 : mt5::TRADE_RETCODE_MARKET_CLOSED);
    }
  }
}

TEST(SimMarket, ClosedMarketsStopTickingAndOpenAgainOnTheirSession) {
  const double saturday = WEDNESDAY_NOON + 3 * 86400;
  ManualClock clock(saturday);
  auto t = testing::connected(clock);
  const auto gold = *t->symbol_info_tick("XAUUSD");
  EXPECT_EQ(gold.time, static_cast<int64_t>(saturday - 14 * 3600 - 1)) << "the last second before Friday 22:00";
  clock.advance(3600);
  EXPECT_EQ(t->symbol_info_tick("XAUUSD")->time, gold.time);
  EXPECT_EQ(t->order_send(testing::market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.01))->retcode,
            mt5::TRADE_RETCODE_MARKET_CLOSED);
  EXPECT_EQ(t->order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.001))->retcode,
            mt5::TRADE_RETCODE_DONE);
  // Sunday 22:00 UTC the market opens again.
  clock.set_wall(saturday + 34 * 3600 + 30);
  EXPECT_GE(t->symbol_info_tick("XAUUSD")->time, static_cast<int64_t>(saturday + 34 * 3600));
}

TEST(SimMarket, ALongClockJumpIsFollowedWithoutLosingBars) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock);
  const auto before = rates(*t, "Volatility 10 Index", mt5::TIMEFRAME_H1, 0, 100000);
  clock.advance(3 * 86400 + 1234);
  const auto after = rates(*t, "Volatility 10 Index", mt5::TIMEFRAME_H1, 0, 100000);
  EXPECT_EQ(after.back().time, bar_start(4, static_cast<int64_t>(clock.now())));
  EXPECT_GE(after.size(), before.size() + 72);
  for (size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i].time - after[i - 1].time, 3600);
}

}  // namespace
}  // namespace veltrano::sim
