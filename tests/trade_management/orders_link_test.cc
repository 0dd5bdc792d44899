// Pending orders and partial closes through every backend: the simulator itself, the link peer (protocol
// versions 2 and 1) and the MQL5 Expert Advisor's own code, on a broker whose trade-server clock runs two
// hours ahead of UTC, so that every time crossing the link is shifted both ways.
#include <gtest/gtest.h>

#include "manage_fixture.h"
#include "served_terminal.h"
#include "terminal_link/link_terminal.h"

namespace veltrano::manage {
namespace {

using namespace testing;

constexpr int64_t kServerOffset = 7200;

class OrdersThrough : public ::testing::TestWithParam<Backend> {
 protected:
  OrdersThrough() : clock(WEDNESDAY_NOON) {
    t = exchange(clock);
    EXPECT_TRUE(t->initialize({}));
    served = std::make_unique<ServedTerminal>(GetParam(), *t, clock, kServerOffset);
  }
  mt5::MT5Terminal& terminal() { return served->terminal(); }
  bool version1() const { return GetParam() == Backend::LinkVersion1; }

  ManualClock clock;
  std::unique_ptr<sim::SimulatedTerminal> t;
  std::unique_ptr<ServedTerminal> served;
};

mt5::TradeRequest pending(int type, double price, int type_time = mt5::ORDER_TIME_GTC, int64_t expiration = 0) {
  mt5::TradeRequest r = market("EURUSD", type, 0.2, 0, 0);
  r.action = mt5::TRADE_ACTION_PENDING;
  r.price = price;
  r.sl = type == mt5::ORDER_TYPE_BUY_LIMIT ? price - 0.0050 : price + 0.0050;
  r.type_time = type_time;
  r.expiration = expiration;
  r.type_filling = mt5::ORDER_FILLING_RETURN;
  return r;
}

// A trade server answers a placed pending order with 10009 or 10008.
bool placed(const mt5::OrderSendResult& r) {
  return r.retcode == mt5::TRADE_RETCODE_DONE || r.retcode == mt5::TRADE_RETCODE_PLACED;
}

void expect_same(const mt5::Order& a, const mt5::Order& b) {
  EXPECT_EQ(a.ticket, b.ticket);
  EXPECT_EQ(a.time_setup, b.time_setup);
  EXPECT_EQ(a.time_done, b.time_done);
  EXPECT_EQ(a.time_expiration, b.time_expiration);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.type_time, b.type_time);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.magic, b.magic);
  EXPECT_DOUBLE_EQ(a.volume_current, b.volume_current);
  EXPECT_DOUBLE_EQ(a.price_open, b.price_open);
  EXPECT_DOUBLE_EQ(a.sl, b.sl);
  EXPECT_EQ(a.symbol, b.symbol);
  EXPECT_EQ(a.comment, b.comment);
}

TEST_P(OrdersThrough, PlaceReadModifyAndRemovePendingOrders) {
  const int64_t noon = static_cast<int64_t>(WEDNESDAY_NOON);
  const auto limit = terminal().order_send(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09500));
  if (version1()) {
    // An Expert Advisor of version 1 knows no pending order: nothing reaches it, and the program says why.
    EXPECT_FALSE(limit);
    EXPECT_EQ(terminal().last_error().code, mt5::RES_E_UNSUPPORTED);
    EXPECT_EQ(terminal().last_error().text, link::kOrdersNeedVersion2);
    EXPECT_EQ(terminal().last_send_fate(), mt5::SendFate::NotSent);
    EXPECT_FALSE(terminal().supports_orders());
    EXPECT_FALSE(terminal().orders_get());
    EXPECT_FALSE(terminal().history_orders_get(WEDNESDAY_NOON - 60, WEDNESDAY_NOON + 60));
    EXPECT_TRUE(t->orders_get()->empty());
    return;
  }
  EXPECT_TRUE(terminal().supports_orders());
  ASSERT_TRUE(limit) << terminal().last_error().text;
  ASSERT_TRUE(placed(*limit)) << limit->comment;
  // An expiry an hour from now leaves in trade-server time and comes back in UTC.
  const auto stop = terminal().order_send(pending(mt5::ORDER_TYPE_SELL_STOP, 1.09700, mt5::ORDER_TIME_SPECIFIED,
                                                  noon + 3600));
  ASSERT_TRUE(stop && placed(*stop)) << terminal().last_error().text;

  const auto held = *t->orders_get();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].time_expiration, noon + 3600);
  const auto seen = terminal().orders_get();
  ASSERT_TRUE(seen) << terminal().last_error().text;
  ASSERT_EQ(seen->size(), 2u);
  for (size_t i = 0; i < held.size(); ++i) expect_same((*seen)[i], held[i]);
  const auto one = *terminal().orders_get(mt5::OrderFilter{std::nullopt, stop->order});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ticket, stop->order);
  EXPECT_EQ(terminal().orders_get(mt5::OrderFilter{"EURUSD", std::nullopt})->size(), 2u);
  EXPECT_TRUE(terminal().orders_get(mt5::OrderFilter{"ATR", std::nullopt})->empty());

  // Modify the limit (a new price and stop); remove the stop order.
  mt5::TradeRequest modify = pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09400);
  modify.action = mt5::TRADE_ACTION_MODIFY;
  modify.order = limit->order;
  const auto modified = terminal().order_send(modify);
  ASSERT_TRUE(modified) << terminal().last_error().text;
  EXPECT_EQ(modified->retcode, mt5::TRADE_RETCODE_DONE) << modified->comment;
  mt5::TradeRequest remove;
  remove.action = mt5::TRADE_ACTION_REMOVE;
  remove.order = stop->order;
  const auto removed = terminal().order_send(remove);
  ASSERT_TRUE(removed && removed->retcode == mt5::TRADE_RETCODE_DONE) << terminal().last_error().text;

  const auto left = *t->orders_get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_DOUBLE_EQ(left[0].price_open, 1.09400);
  EXPECT_DOUBLE_EQ(left[0].sl, 1.08900);
  const auto history = terminal().history_orders_get(WEDNESDAY_NOON - 60, WEDNESDAY_NOON + 60);
  ASSERT_TRUE(history) << terminal().last_error().text;
  ASSERT_EQ(history->size(), 1u);
  expect_same(history->front(), t->history_orders_get(WEDNESDAY_NOON - 60, WEDNESDAY_NOON + 60)->front());
  EXPECT_EQ(history->front().state, mt5::ORDER_STATE_CANCELED);
  EXPECT_TRUE(terminal().history_orders_get(WEDNESDAY_NOON + 1, WEDNESDAY_NOON + 60)->empty());
}

TEST_P(OrdersThrough, APartialCloseIsADealOnThePositionForLessThanItsVolume) {
  const auto opened = terminal().order_send(market("EURUSD", mt5::ORDER_TYPE_BUY, 0.3, 1.09900));
  ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
  mt5::TradeRequest part = market("EURUSD", mt5::ORDER_TYPE_SELL, 0.1);
  part.position = opened->order;
  part.price = 1.10000;
  const auto closed = terminal().order_send(part);
  ASSERT_TRUE(closed) << terminal().last_error().text;
  EXPECT_EQ(closed->retcode, mt5::TRADE_RETCODE_DONE) << closed->comment;
  const auto held = *t->positions_get();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NEAR(held[0].volume, 0.2, 1e-9);
}

// Before a session is open a pending order fails as every call does: no connection, not "version 1".
TEST(OrdersThroughTheLink, WithoutASessionAPendingOrderFailsForWantOfConnection) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  veltrano::testing::LinkHarness harness(*t);
  auto link = harness.terminal();
  EXPECT_FALSE(link->supports_orders());
  EXPECT_FALSE(link->order_send(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09500)));
  EXPECT_EQ(link->last_error().code, mt5::RES_E_INTERNAL_FAIL_CONNECT);
  EXPECT_EQ(link->last_send_fate(), mt5::SendFate::NotSent);
}

INSTANTIATE_TEST_SUITE_P(Backends, OrdersThrough, ::testing::ValuesIn(management_backends()),
                         veltrano::testing::backend_name);

}  // namespace
}  // namespace veltrano::manage
