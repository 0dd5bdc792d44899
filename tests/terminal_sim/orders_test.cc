// Pending orders and partial closes against the simulator: the server's refusals with their codes, the
// trigger on the tick that reaches the price (and the fill after a gap), expiry, modification and removal
// within the freeze level, and the orders kept through a restart.
#include "common/error.h"
#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

using testing::market_order;
using testing::WEDNESDAY_NOON;

// EURUSD holds still at 1.10000 / 1.10010 until a tick moves it; stops level 10 points, freeze 5.
const char* SYMBOLS = R"("symbols": [
  {"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "trade_stops_level": 10, "trade_freeze_level": 5, "filling_mode": 2},
  {"name": "QUARTER", "digits": 2, "trade_tick_size": 0.25, "bid": 100.00, "ask": 100.25, "volume_min": 0.1,
   "volume_step": 0.1}
])";

std::unique_ptr<SimulatedTerminal> exchange(const Clock& clock) { return testing::connected(clock, SYMBOLS); }

mt5::TradeRequest pending(int type, double price, double sl = 0.0, double tp = 0.0) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_PENDING;
  r.symbol = "EURUSD";
  r.volume = 0.1;
  r.type = type;
  r.price = price;
  r.sl = sl;
  r.tp = tp;
  r.magic = 750024;
  r.comment = "Veltrano manual trade";
  r.type_filling = mt5::ORDER_FILLING_RETURN;
  return r;
}

mt5::TradeRequest modify(int64_t order, double price, double sl = 0.0, double tp = 0.0) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_MODIFY;
  r.order = order;
  r.price = price;
  r.sl = sl;
  r.tp = tp;
  return r;
}

mt5::TradeRequest removal(int64_t order) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_REMOVE;
  r.order = order;
  return r;
}

TEST(SimOrders, PlacingRefusalsCarryTheServerCodes) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  auto with = [](mt5::TradeRequest r, auto change) {
    change(r);
    return r;
  };
  const int64_t now = static_cast<int64_t>(WEDNESDAY_NOON);
  struct Case {
    const char* what;
    mt5::TradeRequest request;
    int code;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"buy limit below the ask, beyond the stops level", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09990), 0},
      {"buy limit within the stops level of the ask", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.10005), 10015},
      {"buy limit above the ask", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.10100), 10015},
      {"sell limit above the bid at the level", pending(mt5::ORDER_TYPE_SELL_LIMIT, 1.10010), 0},
      {"sell limit below the bid", pending(mt5::ORDER_TYPE_SELL_LIMIT, 1.09900), 10015},
      {"buy stop above the ask", pending(mt5::ORDER_TYPE_BUY_STOP, 1.10100), 0},
      {"buy stop below the ask", pending(mt5::ORDER_TYPE_BUY_STOP, 1.09900), 10015},
      {"sell stop below the bid", pending(mt5::ORDER_TYPE_SELL_STOP, 1.09900), 0},
      {"sell stop within the level", pending(mt5::ORDER_TYPE_SELL_STOP, 1.09995), 10015},
      {"price off the grid", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099905), 10015},
      {"stop of a buy limit against its price", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09900, 1.09890), 0},
      {"stop of a buy limit within the level of its price", pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09900, 1.09895), 10016},
      {"target of a sell stop on the wrong side", pending(mt5::ORDER_TYPE_SELL_STOP, 1.09900, 0, 1.10000), 10016},
      {"market type as a pending order", pending(mt5::ORDER_TYPE_BUY, 1.09900), 10035},
      {"volume off the step", with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099), [](auto& r) { r.volume = 0.015; }), 10014},
      {"fill or kill not offered", with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099), [](auto& r) { r.type_filling = mt5::ORDER_FILLING_FOK; }), 10030},
      {"expiry in the past",
       with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099), [&](auto& r) { r.type_time = mt5::ORDER_TIME_SPECIFIED; r.expiration = now - 1; }), 10022},
      {"expiry ahead",
       with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099), [&](auto& r) { r.type_time = mt5::ORDER_TIME_SPECIFIED; r.expiration = now + 60; }), 0},
      {"unknown time rule", with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.099), [](auto& r) { r.type_time = 9; }), 10022},
      {"quarter grid", with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 99.50), [](auto& r) { r.symbol = "QUARTER"; }), 0},
      {"off the quarter grid", with(pending(mt5::ORDER_TYPE_BUY_LIMIT, 99.60), [](auto& r) { r.symbol = "QUARTER"; }), 10015},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t->order_check(c.request)->retcode, c.code) << c.what;
    EXPECT_EQ(t->order_send(c.request)->retcode, c.code == 0 ? mt5::TRADE_RETCODE_DONE : c.code) << c.what;
  }
  size_t accepted = 0;
  for (const auto& c : cases) accepted += c.code == 0 ? 1 : 0;
  const auto orders = *t->orders_get();
  EXPECT_EQ(orders.size(), accepted);
  EXPECT_TRUE(t->positions_get()->empty()) << "placing an order opens nothing";
  EXPECT_EQ(orders.front().state, mt5::ORDER_STATE_PLACED);
  EXPECT_EQ(orders.front().price_open, 1.09990);
  EXPECT_EQ(t->orders_get(mt5::OrderFilter{"QUARTER", std::nullopt})->size(), 1u);
}

TEST(SimOrders, ATickReachingThePriceFillsItAndAGapFillsAtTheNextPrice) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t limit = t->order_send(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09900, 1.09700, 1.10300))->order;
  const int64_t stop = t->order_send(pending(mt5::ORDER_TYPE_SELL_STOP, 1.09800))->order;
  const int64_t gap = t->order_send(pending(mt5::ORDER_TYPE_BUY_STOP, 1.10200))->order;
  t->push_tick("EURUSD", 1.09895, 1.09905);  // the ask stays above the limit
  EXPECT_EQ(t->orders_get()->size(), 3u);
  t->push_tick("EURUSD", 1.09890, 1.09900);  // the ask touches it
  ASSERT_EQ(t->orders_get()->size(), 2u);
  auto p = *t->positions_get(mt5::PositionFilter{std::nullopt, limit});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ticket, limit) << "the position keeps the order's ticket";
  EXPECT_EQ(p[0].type, mt5::POSITION_TYPE_BUY);
  EXPECT_EQ(p[0].price_open, 1.09900);
  EXPECT_EQ(p[0].sl, 1.09700);
  EXPECT_EQ(p[0].tp, 1.10300);
  t->push_tick("EURUSD", 1.09750, 1.09760);  // through the sell stop at 1.09800 in one tick
  p = *t->positions_get(mt5::PositionFilter{std::nullopt, stop});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].price_open, 1.09750) << "a gap through the trigger fills at the next price";
  t->push_tick("EURUSD", 1.10500, 1.10510);  // gap up through the buy stop
  p = *t->positions_get(mt5::PositionFilter{std::nullopt, gap});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].price_open, 1.10510);

  const auto history = *t->history_orders_get(0, 4e9);
  ASSERT_EQ(history.size(), 3u);
  for (const auto& o : history) {
    EXPECT_EQ(o.state, mt5::ORDER_STATE_FILLED);
    EXPECT_EQ(o.position_id, o.ticket);
  }
  size_t entries = 0;
  const auto deals = *t->history_deals_get(0, 4e9);
  for (const auto& d : deals)
    if (d.entry == mt5::DEAL_ENTRY_IN && d.order == limit) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SimOrders, OrdersExpireIntoTheHistory) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  auto in_a_minute = pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09900);
  in_a_minute.type_time = mt5::ORDER_TIME_SPECIFIED;
  in_a_minute.expiration = static_cast<int64_t>(WEDNESDAY_NOON) + 60;
  const int64_t specified = t->order_send(in_a_minute)->order;
  auto today = pending(mt5::ORDER_TYPE_SELL_LIMIT, 1.10200);
  today.type_time = mt5::ORDER_TIME_DAY;
  const int64_t day = t->order_send(today)->order;
  const int64_t gtc = t->order_send(pending(mt5::ORDER_TYPE_SELL_LIMIT, 1.10300))->order;
  EXPECT_EQ(t->orders_get(mt5::OrderFilter{std::nullopt, day})->at(0).time_expiration,
            static_cast<int64_t>(WEDNESDAY_NOON) + 12 * 3600);

  clock.advance(61);
  // A tick after the expiry that would have filled it finds it gone.
  t->push_tick("EURUSD", 1.09800, 1.09810);
  EXPECT_TRUE(t->positions_get()->empty());
  auto history = *t->history_orders_get(0, 4e9);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ticket, specified);
  EXPECT_EQ(history[0].state, mt5::ORDER_STATE_EXPIRED);
  EXPECT_EQ(history[0].time_done, static_cast<int64_t>(WEDNESDAY_NOON) + 60);

  clock.advance(12 * 3600);  // past midnight, with no tick at all
  const auto left = *t->orders_get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ticket, gtc);
  history = *t->history_orders_get(0, 4e9);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].ticket, day);
  EXPECT_EQ(history[1].state, mt5::ORDER_STATE_EXPIRED);
}

TEST(SimOrders, ModifyAndRemoveKeepOutOfTheFreezeLevel) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t order = t->order_send(pending(mt5::ORDER_TYPE_BUY_LIMIT, 1.09900))->order;
  EXPECT_EQ(t->order_send(modify(order, 1.09900))->retcode, mt5::TRADE_RETCODE_NO_CHANGES);
  EXPECT_EQ(t->order_send(modify(order + 100, 1.09800))->retcode, mt5::TRADE_RETCODE_INVALID);
  EXPECT_EQ(t->order_send(modify(order, 1.10005))->retcode, mt5::TRADE_RETCODE_INVALID_PRICE);
  EXPECT_EQ(t->order_send(modify(order, 1.09850, 1.09845))->retcode, mt5::TRADE_RETCODE_INVALID_STOPS);
  ASSERT_EQ(t->order_send(modify(order, 1.09850, 1.09700, 1.10100))->retcode, mt5::TRADE_RETCODE_DONE);
  auto o = t->orders_get()->at(0);
  EXPECT_EQ(o.price_open, 1.09850);
  EXPECT_EQ(o.sl, 1.09700);
  EXPECT_EQ(o.tp, 1.10100);

  // The ask 4 points above the order's price: within the freeze level of 5.
  t->push_tick("EURUSD", 1.09844, 1.09854);
  EXPECT_EQ(t->order_send(modify(order, 1.09800))->retcode, mt5::TRADE_RETCODE_FROZEN);
  EXPECT_EQ(t->order_send(removal(order))->retcode, mt5::TRADE_RETCODE_FROZEN);
  t->push_tick("EURUSD", 1.09900, 1.09910);
  const auto removed = *t->order_send(removal(order));
  EXPECT_EQ(removed.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(removed.order, order);
  EXPECT_TRUE(t->orders_get()->empty());
  const auto history = *t->history_orders_get(0, 4e9);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, mt5::ORDER_STATE_CANCELED);
  EXPECT_EQ(t->order_send(removal(order))->retcode, mt5::TRADE_RETCODE_INVALID);
}

TEST(SimOrders, APartialCloseKeepsTheTicketAndChecksTheVolume) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t ticket = t->order_send(market_order("QUARTER", mt5::ORDER_TYPE_BUY, 1.0))->order;
  auto close = market_order("QUARTER", mt5::ORDER_TYPE_SELL, 0.05);
  close.position = ticket;
  EXPECT_EQ(t->order_send(close)->retcode, mt5::TRADE_RETCODE_INVALID_VOLUME) << "below the minimum";
  close.volume = 0.25;
  EXPECT_EQ(t->order_send(close)->retcode, mt5::TRADE_RETCODE_INVALID_VOLUME) << "off the step";
  close.volume = 1.1;
  EXPECT_EQ(t->order_send(close)->retcode, mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME);
  close.volume = 0.3;
  t->push_tick("QUARTER", 101.00, 101.25);
  const auto done = *t->order_send(close);
  ASSERT_EQ(done.retcode, mt5::TRADE_RETCODE_DONE);
  const auto left = *t->positions_get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ticket, ticket);
  EXPECT_NEAR(left[0].volume, 0.7, 1e-9);
  const auto deals = *t->history_deals_get(0, 4e9);
  const auto& out = deals.back();
  EXPECT_EQ(out.ticket, done.deal);
  EXPECT_EQ(out.entry, mt5::DEAL_ENTRY_OUT);
  EXPECT_EQ(out.position_id, ticket);
  EXPECT_EQ(out.volume, 0.3);
  EXPECT_EQ(out.type, mt5::DEAL_TYPE_SELL);
  EXPECT_EQ(out.price, 101.00);
}

TEST(SimOrders, AScenarioPlacesPendingOrdersThatTheNextTickFills) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock, std::string(SYMBOLS) + R"(, "orders": [
    {"ticket": 9000000, "symbol": "EURUSD", "type": 4, "volume_initial": 0.2, "price_open": 1.10100, "sl": 1.09900}])");
  ASSERT_TRUE(t->initialize({}));
  ASSERT_EQ(t->orders_get()->size(), 1u);
  t->push_tick("EURUSD", 1.10095, 1.10105);
  const auto p = *t->positions_get();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ticket, 9000000);
  EXPECT_EQ(p[0].volume, 0.2);
  EXPECT_EQ(p[0].price_open, 1.10105);
  EXPECT_EQ(t->order_send(market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.1))->order, 9000001) << "numbering goes on";
  EXPECT_THROW(testing::connected(clock, std::string(SYMBOLS) + R"(, "orders": [
    {"ticket": 1, "symbol": "EURUSD", "type": 0, "volume_initial": 0.1, "price_open": 1.1}])"), Error);
}

TEST(SimOrders, PendingOrdersSurviveRestartsThroughTheJournalAndTheSnapshot) {
  testing::TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  SimSettings settings;
  settings.data_dir = dir.path();
  settings.fast_password_hash = true;
  mt5::InitializeOptions login;
  login.login = 4401;
  login.password = "pw";
  login.server = "Veltrano-Demo";
  const std::string symbol = "Volatility 75 Index";
  int64_t kept = 0, removed = 0;
  {
    SimulatedTerminal t(clock, settings);
    ASSERT_TRUE(t.initialize(login));
    const double bid = t.symbol_info_tick(symbol)->bid;
    const double step = t.symbol_info(symbol)->trade_tick_size;
    auto far = [&](double share) { return std::round(bid * share / step) * step; };
    auto r = pending(mt5::ORDER_TYPE_BUY_LIMIT, far(0.5));
    r.symbol = symbol;
    r.volume = 0.01;
    r.sl = far(0.4);
    kept = t.order_send(r)->order;
    r.price = far(0.6);
    r.sl = 0;
    removed = t.order_send(r)->order;
    ASSERT_GT(kept, 0);
    ASSERT_GT(removed, 0);
  }  // a clean stop folds the journal into the snapshot
  {
    SimulatedTerminal t(clock, settings);
    ASSERT_TRUE(t.initialize(login));
    ASSERT_EQ(t.orders_get()->size(), 2u);
    ASSERT_EQ(t.order_send(removal(removed))->retcode, mt5::TRADE_RETCODE_DONE);
    // A crash now: only the journal holds the removal.
    std::filesystem::copy(dir.path(), dir.path().parent_path() / (dir.path().filename().string() + "-crash"),
                          std::filesystem::copy_options::recursive);
  }
  SimSettings crashed = settings;
  crashed.data_dir = dir.path().parent_path() / (dir.path().filename().string() + "-crash");
  for (const SimSettings& s : {settings, crashed}) {
    SimulatedTerminal t(clock, s);
    ASSERT_TRUE(t.initialize(login));
    const auto orders = *t.orders_get();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].ticket, kept);
    EXPECT_GT(orders[0].sl, 0.0);
    const auto history = *t.history_orders_get(0, 4e9);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].ticket, removed);
    EXPECT_EQ(history[0].state, mt5::ORDER_STATE_CANCELED);
    // Numbering continues after the orders.
    auto next = market_order(symbol, mt5::ORDER_TYPE_BUY, 0.01);
    EXPECT_GT(t.order_send(next)->order, removed);
  }
  std::filesystem::remove_all(crashed.data_dir.value());
}

}  // namespace
}  // namespace veltrano::sim
