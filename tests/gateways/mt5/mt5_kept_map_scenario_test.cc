// The strategy map MT5Gateway keeps between calls and extends with the bars closed since, against the
// simulator's own answer read whole at every step: a replayed history walked in uneven steps (one bar,
// many bars, a gap of days), while the simulator trims its daily series below the window and a read of
// one timeframe fails once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/replay_walk.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

constexpr int64_t kFirstBar = 1767571200 - 31 * 86400;  // 31 days before 2026-01-05 00:00 UTC
constexpr const char* kSymbol = "Volatility 75 Index";

sim::ReplayBars replay_bars(int days) { return testing::replay_walk(kFirstBar, days); }

// What strategy_candles answered before it kept its map: the five timeframes read whole.
MarketMap read_whole(sim::SimulatedTerminal& terminal) {
  MarketMap map;
  const std::pair<const char*, int> frames[] = {{"D1", mt5::TIMEFRAME_D1}, {"H1", mt5::TIMEFRAME_H1},
                                                {"M15", mt5::TIMEFRAME_M15}, {"M5", mt5::TIMEFRAME_M5},
                                                {"M1", mt5::TIMEFRAME_M1}};
  for (const auto& [code, timeframe] : frames) {
    const auto rates = terminal.copy_rates_from_pos(kSymbol, timeframe, 1, 220);
    if (!rates) continue;
    CandleSeries& series = map[code];
    for (const mt5::Rate& r : *rates) {
      series.emplace_back(r.time, r.open, r.high, r.low, r.close, static_cast<double>(r.tick_volume));
    }
  }
  return map;
}

bool same_bars(const MarketMap& a, const MarketMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [code, series] : a) {
    const auto other = b.find(code);
    if (other == b.end() || other->second.size() != series.size()) return false;
    for (size_t i = 0; i < series.size(); ++i) {
      const Candle &x = series[i], &y = other->second[i];
      if (x.timestamp() != y.timestamp() || x.open() != y.open() || x.high() != y.high() || x.low() != y.low() ||
          x.close() != y.close() || x.volume() != y.volume()) {
        return false;
      }
    }
  }
  return true;
}

void expect_same(const MarketMap& kept, const MarketMap& whole) {
  ASSERT_EQ(kept.size(), whole.size());
  for (const auto& [code, series] : whole) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(kept.contains(code));
    const CandleSeries& mine = kept.at(code);
    ASSERT_EQ(mine.size(), series.size());
    for (size_t i = 0; i < series.size(); ++i) {
      EXPECT_EQ(mine[i].timestamp(), series[i].timestamp());
      EXPECT_EQ(mine[i].open(), series[i].open());
      EXPECT_EQ(mine[i].high(), series[i].high());
      EXPECT_EQ(mine[i].low(), series[i].low());
      EXPECT_EQ(mine[i].close(), series[i].close());
      EXPECT_EQ(mine[i].volume(), series[i].volume());
    }
  }
}

TEST(KeptStrategyMap, EqualsTheWholeReadAtEveryStep) {
  ManualClock clock(static_cast<double>(kFirstBar + 31 * 86400), 0);
  auto owned = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false, "symbols": [{"name": "Volatility 75 Index"}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  sim::SimulatedTerminal& terminal = *owned;
  terminal.replay_history(kSymbol, replay_bars(31 + 40));
  MT5Gateway gateway(std::move(owned), clock);
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.login = 5001;
  fields.server = "Veltrano-Demo";
  ASSERT_TRUE(gateway.connect(BrokerConfig(fields), "demo").connected);

  // Steps of one second to four days, so that a read finds no new bar, one, or more than the window.
  const int64_t steps[] = {1, 60, 59, 61, 300, 1, 900, 3599, 3600, 7 * 3600, 86400, 30, 4 * 86400, 120};
  size_t daily_low = 1000, daily_high = 0;
  std::shared_ptr<const MarketMap> before;
  MarketMap as_handed_out;
  uint64_t serial = 0;
  int unchanged = 0;
  for (int round = 0; clock.now() < static_cast<double>(kFirstBar + 70 * 86400); ++round) {
    for (int64_t step : steps) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(step));
      clock.advance(static_cast<double>(step));
      const KeptMarket answer = gateway.strategy_market(kSymbol, 220);
      const std::shared_ptr<const MarketMap> kept = answer.map;
      const MarketMap whole = read_whole(terminal);
      expect_same(*kept, whole);
      // The serial stays while the bars do, and only then: AUTO takes its plan again by it.
      EXPECT_NE(answer.serial, 0u);
      if (before) {
        EXPECT_EQ(answer.serial == serial, same_bars(whole, as_handed_out));
        unchanged += answer.serial == serial;
      }
      serial = answer.serial;
      if (::testing::Test::HasFailure()) return;
      daily_low = std::min(daily_low, whole.at("D1").size());
      daily_high = std::max(daily_high, whole.at("D1").size());
      // A map handed out earlier is never changed by a later read.
      if (before) expect_same(*before, as_handed_out);
      before = kept;
      as_handed_out = *kept;
    }
  }
  // The simulator trimmed its daily series, so the window shrank under the kept map.
  EXPECT_LT(daily_low, daily_high);
  EXPECT_GT(unchanged, 0);

  // One failed read of M15 leaves it out of that answer only, as a whole read does.
  terminal.inject_fault({"copy_rates_from_pos", {-10005, "IPC timeout"}, 1, std::nullopt, mt5::TIMEFRAME_M15});
  clock.advance(1800);
  const auto without = gateway.strategy_market(kSymbol, 220).map;
  EXPECT_FALSE(without->contains("M15"));
  expect_same(*before, as_handed_out);
  clock.advance(1800);
  expect_same(*gateway.strategy_market(kSymbol, 220).map, read_whole(terminal));
}

}  // namespace
}  // namespace veltrano
