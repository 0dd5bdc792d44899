// The replayed price model: recorded bars as history and as ticks, stops on the bars' extremes in the
// order the bar's direction makes likelier, gaps kept as gaps.
#include <gtest/gtest.h>

#include "common/error.h"
#include "sim_fixture.h"

namespace veltrano::sim::testing {
namespace {

constexpr int64_t kStart = 1767787200;  // Wednesday 12:00 UTC

mt5::Rate bar(int64_t time, double open, double high, double low, double close, int spread = 0) {
  return mt5::Rate{time, open, high, low, close, 40, spread, 0};
}

// 240 minutes of history before the start, then the bars under test.
ReplayBars recording(std::vector<mt5::Rate> live) {
  ReplayBars r;
  for (int64_t t = kStart - 240 * 60; t < kStart; t += 60) r.bars.push_back(bar(t, 1.1, 1.1002, 1.0998, 1.1));
  for (auto& b : live) r.bars.push_back(b);
  return r;
}

TEST(SimReplay, TicksFollowOpenExtremesCloseAndHistoryIsAggregated) {
  ManualClock clock(kStart);
  auto t = connected(clock);
  // A rising bar goes to its low first, a falling one to its high first; the second bar has no spread.
  t->replay_history("EURUSD", recording({bar(kStart, 1.1, 1.103, 1.099, 1.102, 20), bar(kStart + 60, 1.102, 1.104, 1.098, 1.1)}));
  std::vector<std::pair<int64_t, double>> seen;
  for (int s = 0; s < 120; s += 15) {
    const auto tick = t->symbol_info_tick("EURUSD");
    ASSERT_TRUE(tick);
    seen.emplace_back(tick->time, tick->bid);
    clock.advance(15);
  }
  const std::vector<std::pair<int64_t, double>> expected = {
      {kStart, 1.1},        {kStart + 15, 1.099},  {kStart + 30, 1.103},  {kStart + 45, 1.102},
      {kStart + 60, 1.102}, {kStart + 75, 1.104},  {kStart + 90, 1.098},  {kStart + 105, 1.1}};
  EXPECT_EQ(seen, expected);
  const auto tick = t->symbol_info_tick("EURUSD");
  ASSERT_TRUE(tick);
  // No spread in the export: the symbol's own.
  const auto info = t->symbol_info("EURUSD");
  EXPECT_NEAR(tick->ask - tick->bid, info->spread * info->point, 1e-9);

  // H1 bars of the history are the aggregate of its minutes; the replayed minutes join the M1 series.
  const auto h1 = t->copy_rates_from_pos("EURUSD", mt5::TIMEFRAME_H1, 1, 4);
  ASSERT_TRUE(h1);
  ASSERT_EQ(h1->size(), 4u);
  EXPECT_EQ(h1->front().time, kStart - 4 * 3600);
  EXPECT_EQ(h1->front().high, 1.1002);
  const auto m1 = t->copy_rates_from_pos("EURUSD", mt5::TIMEFRAME_M1, 0, 2);
  ASSERT_TRUE(m1);
  ASSERT_EQ(m1->size(), 2u);
  EXPECT_EQ((*m1)[0].time, kStart);
  EXPECT_EQ((*m1)[0].high, 1.103);
  EXPECT_EQ((*m1)[0].low, 1.099);
  EXPECT_EQ((*m1)[0].spread, 20);
  EXPECT_EQ((*m1)[1].close, 1.1);
}

TEST(SimReplay, StopAndTargetTriggerOnTheBarsTicksAndGapsStayEmpty) {
  ManualClock clock(kStart);
  auto t = connected(clock);
  // Falling bar: high first (the buy's target is hit before the sell's stop would matter), then low.
  // Then forty minutes without bars.
  t->replay_history("EURUSD", recording({bar(kStart, 1.1, 1.104, 1.096, 1.097), bar(kStart + 41 * 60, 1.097, 1.098, 1.096, 1.0975)}));
  auto buy = market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);
  buy.tp = 1.1035;
  buy.sl = 1.09;
  auto sell = market_order("EURUSD", mt5::ORDER_TYPE_SELL, 0.1);
  sell.sl = 1.1035;
  ASSERT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);
  ASSERT_EQ(t->order_send(sell)->retcode, mt5::TRADE_RETCODE_DONE);
  clock.advance(30);
  ASSERT_TRUE(t->positions_get({}));
  EXPECT_TRUE(t->positions_get({})->empty());
  const auto deals = t->history_deals_get(kStart - 1, kStart + 60);
  ASSERT_TRUE(deals);
  std::vector<int> reasons;
  for (const auto& d : *deals) {
    if (d.entry == mt5::DEAL_ENTRY_OUT) reasons.push_back(d.reason);
  }
  EXPECT_EQ(reasons, (std::vector<int>{mt5::DEAL_REASON_TP, mt5::DEAL_REASON_SL}));

  clock.advance(20 * 60);
  const auto tick = t->symbol_info_tick("EURUSD");
  EXPECT_EQ(tick->time, kStart + 45);  // nothing inside the gap
  const auto m1 = t->copy_rates_from_pos("EURUSD", mt5::TIMEFRAME_M1, 0, 1);
  EXPECT_EQ(m1->front().time, kStart);
  clock.advance(21 * 60);
  const int64_t after = t->symbol_info_tick("EURUSD")->time;
  EXPECT_GE(after, kStart + 41 * 60);
  EXPECT_LT(after, kStart + 42 * 60);
}

TEST(SimReplay, RefusedForAnUnknownSymbolOrOneAlreadyTrading) {
  ManualClock clock(kStart);
  auto t = connected(clock);
  EXPECT_THROW(t->replay_history("NOPE", {}), Error);
  ASSERT_TRUE(t->symbol_info_tick("EURUSD"));
  EXPECT_THROW(t->replay_history("EURUSD", recording({})), Error);
}

}  // namespace
}  // namespace veltrano::sim::testing
