// Orders against the simulator: server-side refusals with their codes, fills, modifications, closes,
// stop-loss and take-profit hits, money figures, commissions and swaps.
#include <cmath>
#include <thread>

#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

using testing::market_order;
using testing::WEDNESDAY_NOON;

// Exact prices: a symbol given a bid keeps it until a tick moves it.
const char* SYMBOLS = R"("symbols": [
  {"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "trade_stops_level": 10, "trade_freeze_level": 5, "filling_mode": 2},
  {"name": "LONG", "like": "EURUSD", "bid": 1.1, "ask": 1.1001, "trade_mode": 1},
  {"name": "SHORT", "like": "EURUSD", "bid": 1.1, "ask": 1.1001, "trade_mode": 2},
  {"name": "CLOSE", "like": "EURUSD", "bid": 1.1, "ask": 1.1001, "trade_mode": 3},
  {"name": "OFF", "like": "EURUSD", "bid": 1.1, "ask": 1.1001, "trade_mode": 0},
  {"name": "INSTANT", "like": "EURUSD", "bid": 1.1, "ask": 1.1001, "trade_exemode": 1},
  {"name": "Volatility 75 Index", "bid": 400000.00, "ask": 400050.00, "trade_stops_level": 0},
  {"name": "QUARTER", "digits": 2, "trade_tick_size": 0.25, "bid": 100.00, "ask": 100.25}
])";

std::unique_ptr<SimulatedTerminal> exchange(const Clock& clock, const std::string& extra = "") {
  return testing::connected(clock, std::string(SYMBOLS) + (extra.empty() ? "" : ", " + extra));
}

TEST(SimTrading, ServerRefusalsCarryTheirCodesInCheckAndSend) {
  struct Case {
    const char* what;
    mt5::TradeRequest request;
    int code;  // 0: accepted
  };
  auto with = [](mt5::TradeRequest r, auto change) {
    change(r);
    return r;
  };
  const auto buy = market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);
  const auto sell = market_order("EURUSD", mt5::ORDER_TYPE_SELL, 0.1);
  const auto quarter = market_order("QUARTER", mt5::ORDER_TYPE_BUY, 0.1);
  const std::vector<Case> cases = {
      {"plain buy", buy, 0},
      {"below the minimum volume", with(buy, [](auto& r) { r.volume = 0.001; }), 10014},
      {"above the maximum volume", with(buy, [](auto& r) { r.volume = 100.01; }), 10014},
      {"off the volume step", with(buy, [](auto& r) { r.volume = 0.015; }), 10014},
      {"zero volume", with(buy, [](auto& r) { r.volume = 0.0; }), 10014},
      {"stop above the bid of a buy", with(buy, [](auto& r) { r.sl = 1.10005; }), 10016},
      {"stop inside the stops level", with(buy, [](auto& r) { r.sl = 1.09995; }), 10016},
      {"stop exactly at the stops level", with(buy, [](auto& r) { r.sl = 1.09990; }), 0},
      {"take profit inside the level", with(buy, [](auto& r) { r.tp = 1.10005; }), 10016},
      {"take profit of a sell above the ask", with(sell, [](auto& r) { r.tp = 1.10020; }), 10016},
      {"stop of a sell at the level", with(sell, [](auto& r) { r.sl = 1.10020; }), 0},
      {"fill or kill not offered", with(buy, [](auto& r) { r.type_filling = mt5::ORDER_FILLING_FOK; }), 10030},
      {"return under market execution", with(buy, [](auto& r) { r.type_filling = mt5::ORDER_FILLING_RETURN; }), 10030},
      {"return under instant execution",
       with(buy, [](auto& r) { r.symbol = "INSTANT"; r.type_filling = mt5::ORDER_FILLING_RETURN; r.price = 1.1001; }), 0},
      {"instant execution beyond the deviation",
       with(buy, [](auto& r) { r.symbol = "INSTANT"; r.price = 1.1010; }), 10004},
      {"not enough margin", with(buy, [](auto& r) { r.volume = 10.0; }), 10019},
      {"long only refuses a sell", with(sell, [](auto& r) { r.symbol = "LONG"; }), 10042},
      {"long only takes a buy", with(buy, [](auto& r) { r.symbol = "LONG"; }), 0},
      {"short only refuses a buy", with(buy, [](auto& r) { r.symbol = "SHORT"; }), 10043},
      {"close only refuses an opening", with(buy, [](auto& r) { r.symbol = "CLOSE"; }), 10044},
      {"trading disabled on the symbol", with(buy, [](auto& r) { r.symbol = "OFF"; }), 10017},
      {"unknown order type", with(buy, [](auto& r) { r.type = 4; }), 10035},
      {"unknown symbol", with(buy, [](auto& r) { r.symbol = "NOPE"; }), 10013},
      {"unknown action", with(buy, [](auto& r) { r.action = 99; }), 10013},
      {"closing a position that does not exist", with(sell, [](auto& r) { r.position = 42; }), 10036},
      {"31 characters of comment", with(buy, [](auto& r) { r.comment = std::string(31, 'c'); }), 0},
      // A server keeps levels as sent, so one that is not normalised is refused rather than rounded.
      {"stop beyond the digits", with(buy, [](auto& r) { r.sl = 1.0980004; }), 10016},
      {"take profit beyond the digits", with(sell, [](auto& r) { r.tp = 1.0950001; }), 10016},
      {"stop off the tick grid of 0.25", with(quarter, [](auto& r) { r.sl = 99.10; }), 10016},
      {"stop on the tick grid of 0.25", with(quarter, [](auto& r) { r.sl = 99.00; r.tp = 101.75; }), 0},
      {"take profit too large to be held", with(buy, [](auto& r) { r.tp = 1e308; }), 10016},
      {"stop too small to be held", with(buy, [](auto& r) { r.sl = 1e-320; }), 10016},
      {"negative stop", with(buy, [](auto& r) { r.sl = -1.0; }), 10016},
      {"not-a-number take profit", with(buy, [](auto& r) { r.tp = std::nan(""); }), 10016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock(WEDNESDAY_NOON);
    auto t = exchange(clock);
    const auto check = t->order_check(c.request);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->retcode, c.code);
    if (c.code == 0) {
      EXPECT_EQ(check->comment, "Done");
    }
    const auto send = t->order_send(c.request);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->retcode, c.code == 0 ? mt5::TRADE_RETCODE_DONE : c.code);
    EXPECT_EQ(t->positions_get()->size(), c.code == 0 ? 1u : 0u);
    if (c.code != 0) {
      EXPECT_EQ(send->deal, 0);
    }
  }
}

TEST(SimTrading, SwitchesAndMalformedRequests) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  const auto buy = market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);
  auto long_comment = buy;
  long_comment.comment = std::string(32, 'c');
  EXPECT_FALSE(t->order_send(long_comment));
  EXPECT_EQ(t->last_error().code, -2);
  EXPECT_EQ(t->last_error().text, "Invalid \"comment\" argument");
  EXPECT_FALSE(t->order_check(long_comment));
  auto accented = buy;
  accented.comment = std::string(30, 'c') + "\xc3\xa9";  // 31 characters in 32 bytes
  EXPECT_EQ(t->order_check(accented)->retcode, 0);

  t->set_trade_allowed(false);
  EXPECT_FALSE(t->terminal_info()->trade_allowed);
  const auto off = t->order_send(buy);
  EXPECT_EQ(off->retcode, mt5::TRADE_RETCODE_CLIENT_DISABLES_AT);
  EXPECT_EQ(off->comment, "AutoTrading disabled by client");
  EXPECT_EQ(t->order_check(buy)->retcode, mt5::TRADE_RETCODE_CLIENT_DISABLES_AT);
  t->set_trade_allowed(true);
  t->set_tradeapi_disabled(true);
  EXPECT_TRUE(t->terminal_info()->tradeapi_disabled);
  EXPECT_FALSE(t->order_send(buy));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_AUTO_TRADING_DISABLED);
  t->set_tradeapi_disabled(false);
  EXPECT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);
}

TEST(SimTrading, MarketOrderOpensAPositionWithItsDealAndMargin) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  auto buy = market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.5);
  buy.sl = 1.09900;
  buy.tp = 1.10200;
  const auto check = *t->order_check(buy);
  EXPECT_EQ(check.retcode, 0);
  EXPECT_EQ(check.margin, 550.05);  // 0.5 lot x 100000 x 1.10010 / 100
  EXPECT_DOUBLE_EQ(check.margin_free, 10000.0 - 550.05);

  const auto sent = *t->order_send(buy);
  EXPECT_EQ(sent.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(sent.comment, "Request executed");
  EXPECT_EQ(sent.price, 1.10010);
  EXPECT_EQ(sent.volume, 0.5);
  EXPECT_EQ(sent.bid, 1.1);
  EXPECT_EQ(sent.ask, 1.1001);
  EXPECT_NE(sent.order, 0);
  EXPECT_NE(sent.deal, 0);

  const auto positions = *t->positions_get();
  ASSERT_EQ(positions.size(), 1u);
  const auto& p = positions[0];
  EXPECT_EQ(p.ticket, sent.order);
  EXPECT_EQ(p.identifier, sent.order);
  EXPECT_EQ(p.type, mt5::POSITION_TYPE_BUY);
  EXPECT_EQ(p.magic, 750024);
  EXPECT_EQ(p.comment, "Veltrano manual trade");
  EXPECT_EQ(p.price_open, 1.10010);
  EXPECT_EQ(p.price_current, 1.10000);
  EXPECT_EQ(p.sl, 1.099);
  EXPECT_EQ(p.tp, 1.102);
  EXPECT_EQ(p.profit, -5.0);

  const auto deals = *t->history_deals_get(WEDNESDAY_NOON, WEDNESDAY_NOON);
  ASSERT_EQ(deals.size(), 2u);  // the opening deposit and the entry
  const auto& d = deals[1];
  EXPECT_EQ(d.ticket, sent.deal);
  EXPECT_EQ(d.order, sent.order);
  EXPECT_EQ(d.position_id, sent.order);
  EXPECT_EQ(d.entry, mt5::DEAL_ENTRY_IN);
  EXPECT_EQ(d.type, mt5::DEAL_TYPE_BUY);
  EXPECT_EQ(d.reason, mt5::DEAL_REASON_EXPERT);
  EXPECT_EQ(d.magic, 750024);
  EXPECT_EQ(d.comment, "Veltrano manual trade");
  EXPECT_EQ(d.profit, 0.0);
  EXPECT_TRUE(t->history_deals_get(WEDNESDAY_NOON + 1, WEDNESDAY_NOON + 100)->empty());

  const auto a = *t->account_info();
  EXPECT_EQ(a.balance, 10000.0);
  EXPECT_EQ(a.profit, -5.0);
  EXPECT_EQ(a.equity, 9995.0);
  EXPECT_EQ(a.margin, 550.05);
  EXPECT_EQ(a.margin_free, 9444.95);
  EXPECT_EQ(a.margin_level, std::nearbyint(9995.0 / 550.05 * 100.0 * 100.0) / 100.0);

  // Filters: by symbol, by ticket, and an empty answer.
  EXPECT_EQ(t->positions_get({std::string("EURUSD"), std::nullopt})->size(), 1u);
  EXPECT_TRUE(t->positions_get({std::string("XAUUSD"), std::nullopt})->empty());
  EXPECT_EQ(t->positions_get({std::nullopt, p.ticket})->size(), 1u);
  EXPECT_TRUE(t->positions_get({std::nullopt, p.ticket + 1})->empty());
}

TEST(SimTrading, ModifyThenCloseByPosition) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  const auto opened = *t->order_send(market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.5));
  mt5::TradeRequest sltp;
  sltp.action = mt5::TRADE_ACTION_SLTP;
  sltp.position = opened.order;
  sltp.symbol = "EURUSD";
  sltp.sl = 1.09950;
  sltp.tp = 0.0;
  const auto modified = *t->order_send(sltp);
  EXPECT_EQ(modified.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(modified.deal, 0);
  EXPECT_EQ(modified.order, 0);
  EXPECT_EQ(t->positions_get()->at(0).sl, 1.0995);
  EXPECT_EQ(t->order_send(sltp)->retcode, mt5::TRADE_RETCODE_NO_CHANGES);
  auto too_close = sltp;
  too_close.sl = 1.09995;
  EXPECT_EQ(t->order_send(too_close)->retcode, mt5::TRADE_RETCODE_INVALID_STOPS);

  // Within the freeze level (5 points) of the stop, neither a change nor a close is taken.
  t->push_tick("EURUSD", 1.09954, 1.09964);
  auto moved = sltp;
  moved.sl = 1.09900;
  EXPECT_EQ(t->order_send(moved)->retcode, mt5::TRADE_RETCODE_FROZEN);
  auto close = market_order("EURUSD", mt5::ORDER_TYPE_SELL, 0.5);
  close.position = opened.order;
  close.magic = 750025;
  close.comment = "Veltrano manual close";
  EXPECT_EQ(t->order_send(close)->retcode, mt5::TRADE_RETCODE_FROZEN);

  t->push_tick("EURUSD", 1.10100, 1.10110);
  auto wrong_side = close;
  wrong_side.type = mt5::ORDER_TYPE_BUY;
  EXPECT_EQ(t->order_send(wrong_side)->retcode, mt5::TRADE_RETCODE_INVALID);
  auto too_much = close;
  too_much.volume = 0.6;
  EXPECT_EQ(t->order_send(too_much)->retcode, mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME);
  clock.advance(60);
  const auto closed = *t->order_send(close);
  EXPECT_EQ(closed.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(closed.price, 1.101);
  EXPECT_TRUE(t->positions_get()->empty());
  const auto deals = *t->history_deals_get(WEDNESDAY_NOON + 60, WEDNESDAY_NOON + 60);
  ASSERT_EQ(deals.size(), 1u);
  const auto& out = deals[0];
  EXPECT_EQ(out.ticket, closed.deal);
  EXPECT_EQ(out.order, closed.order);
  EXPECT_EQ(out.type, mt5::DEAL_TYPE_SELL);
  EXPECT_EQ(out.entry, mt5::DEAL_ENTRY_OUT);
  EXPECT_EQ(out.magic, 750025);
  EXPECT_EQ(out.comment, "Veltrano manual close");
  EXPECT_EQ(out.position_id, opened.order);
  EXPECT_EQ(out.profit, 45.0);  // (1.10100 - 1.10010) / 0.00001 points x 1.0 x 0.5 lot
  const auto a = *t->account_info();
  EXPECT_EQ(a.balance, 10045.0);
  EXPECT_EQ(a.margin, 0.0);
  EXPECT_EQ(a.margin_level, 0.0);
}

TEST(SimTrading, StopsTriggerOnTheClosingPriceAsTicksCrossThem) {
  ManualClock clock(WEDNESDAY_NOON);
  // Scripted ticks arrive with the clock: the buy's stop is crossed by the bid, the sell's target by the ask.
  auto t = exchange(clock, R"("faults": [])");
  auto buy = market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.5);
  buy.sl = 399000.00;
  buy.magic = 750025;
  buy.comment = "Veltrano auto trade";
  const auto b = *t->order_send(buy);
  auto sell = market_order("EURUSD", mt5::ORDER_TYPE_SELL, 0.1);
  sell.tp = 1.09800;
  const auto s = *t->order_send(sell);
  ASSERT_EQ(t->positions_get()->size(), 2u);

  clock.advance(10);
  t->push_tick("Volatility 75 Index", 399000.01, 399050.01);  // above the stop: nothing
  t->push_tick("EURUSD", 1.09790, 1.09801);                  // ask still above the target
  EXPECT_EQ(t->positions_get()->size(), 2u);
  t->push_tick("Volatility 75 Index", 398990.00, 399040.00);
  t->push_tick("EURUSD", 1.09789, 1.09799);
  EXPECT_TRUE(t->positions_get()->empty());

  const auto deals = *t->history_deals_get(WEDNESDAY_NOON + 10, WEDNESDAY_NOON + 10);
  ASSERT_EQ(deals.size(), 2u);
  EXPECT_EQ(deals[0].position_id, b.order);
  EXPECT_EQ(deals[0].reason, mt5::DEAL_REASON_SL);
  EXPECT_EQ(deals[0].comment, "[sl 399000.00]");
  EXPECT_EQ(deals[0].price, 398990.00);
  EXPECT_EQ(deals[0].type, mt5::DEAL_TYPE_SELL);
  EXPECT_EQ(deals[0].entry, mt5::DEAL_ENTRY_OUT);
  EXPECT_EQ(deals[0].magic, 750025);
  EXPECT_EQ(deals[0].profit, -530.0);  // (398990.00 - 400050.00) / 0.01 x 0.01 x 0.5
  EXPECT_NE(deals[0].order, 0);
  EXPECT_EQ(deals[1].position_id, s.order);
  EXPECT_EQ(deals[1].reason, mt5::DEAL_REASON_TP);
  EXPECT_EQ(deals[1].comment, "[tp 1.09800]");
  EXPECT_EQ(deals[1].type, mt5::DEAL_TYPE_BUY);
  EXPECT_EQ(deals[1].price, 1.09799);
  EXPECT_EQ(deals[1].profit, 20.1);  // 201 points x 1.0 x 0.1 lot
  EXPECT_DOUBLE_EQ(t->account_info()->balance, 10000.0 - 530.0 + 20.1);
}

TEST(SimTrading, ScriptedTicksFromAScenarioHitStopsOnTheClock) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock, R"("symbols": [{"name": "XAUUSD", "bid": 2650.00, "ask": 2650.30,
      "ticks": [[1767787230, 2649.00, 2649.30], [1767787260, 2640.00, 2640.30]]}])");
  auto buy = market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1);
  buy.sl = 2645.00;
  ASSERT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);
  clock.advance(30);
  EXPECT_EQ(t->symbol_info_tick("XAUUSD")->bid, 2649.00);
  EXPECT_EQ(t->positions_get()->size(), 1u);
  clock.advance(30);
  EXPECT_TRUE(t->positions_get()->empty());
  const auto deals = *t->history_deals_get(WEDNESDAY_NOON + 60, WEDNESDAY_NOON + 60);
  ASSERT_EQ(deals.size(), 1u);
  EXPECT_EQ(deals[0].comment, "[sl 2645.00]");
  EXPECT_EQ(deals[0].profit, -103.0);  // (2640.00 - 2650.30) x 100 x 0.1
}

TEST(SimTrading, CommissionsAndSwapsFromAScenario) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock, R"("symbols": [{"name": "EURUSD", "bid": 1.1, "ask": 1.1001,
      "commission_per_lot": 3.5, "swap_long": -2.25, "swap_short": 0.5}])");
  const auto opened = *t->order_send(market_order("EURUSD", mt5::ORDER_TYPE_BUY, 1.0));
  EXPECT_EQ(t->account_info()->balance, 9996.5);
  const auto entry = t->history_deals_get(WEDNESDAY_NOON, WEDNESDAY_NOON)->back();
  EXPECT_EQ(entry.commission, -3.5);
  clock.advance(2 * 86400);  // two rollovers at midnight UTC
  EXPECT_EQ(t->positions_get()->at(0).swap, -4.5);
  auto close = market_order("EURUSD", mt5::ORDER_TYPE_SELL, 1.0);
  close.position = opened.order;
  const auto closed = *t->order_send(close);
  const auto out = t->history_deals_get(clock.now(), clock.now())->back();
  EXPECT_EQ(out.ticket, closed.deal);
  EXPECT_EQ(out.commission, -3.5);
  EXPECT_EQ(out.swap, -4.5);
  EXPECT_EQ(out.profit, -10.0);
  EXPECT_EQ(t->account_info()->balance, 10000.0 - 3.5 - 3.5 - 4.5 - 10.0);
}

TEST(SimTrading, VolumeLimitAndStopOut) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::scenario(clock, std::string("{") + SYMBOLS +
                                        R"(, "account": {"login": 9, "password": "p", "balance": 600, "leverage": 1000},
                                            "connected": true})");
  auto v75 = market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 1.0);
  EXPECT_EQ(t->order_send(v75)->retcode, mt5::TRADE_RETCODE_DONE);  // margin 400.05, free 149.95
  v75.type = mt5::ORDER_TYPE_SELL;
  EXPECT_EQ(t->order_check(v75)->retcode, mt5::TRADE_RETCODE_NO_MONEY);
  v75.volume = 0.2;
  EXPECT_EQ(t->order_send(v75)->retcode, mt5::TRADE_RETCODE_DONE);
  v75.volume = 0.9;
  // 1.1 sold stays within the limit of 2 (the buy counts apart): only the margin stops it.
  EXPECT_EQ(t->order_send(v75)->retcode, mt5::TRADE_RETCODE_NO_MONEY);

  // The buy loses 430 and the sell gains 66: equity 236 on a margin of 480.05 is under the 50 % stop-out
  // level, so the losing position is closed.
  t->push_tick("Volatility 75 Index", 399620.00, 399670.00);
  const auto positions = *t->positions_get();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].type, mt5::POSITION_TYPE_SELL);
  const auto out = t->history_deals_get(clock.now(), clock.now())->back();
  EXPECT_EQ(out.reason, mt5::DEAL_REASON_SO);
  EXPECT_EQ(out.comment.rfind("[so ", 0), 0u);
}

// A server counts the symbol volume limit in one direction: hedged buys and sells each have the whole limit.
// Reads at one clock time bring nothing up to date twice, yet a trade or a tick in between is seen by the
// next read: a position opened under the stop-out level at the same instant is stopped out by it.
TEST(SimTrading, AChangeAtTheSameInstantIsSeenByTheNextRead) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::scenario(clock, std::string("{") + SYMBOLS +
                                        R"(, "account": {"login": 9, "password": "p", "balance": 600, "leverage": 1000,
                                                         "margin_so_so": 150}, "connected": true})");
  ASSERT_TRUE(t->symbol_info_tick("Volatility 75 Index"));
  ASSERT_TRUE(t->positions_get()->empty());
  ASSERT_EQ(t->account_info()->margin, 0.0);
  // Margin 400.05 against an equity of 550: 137 %, under the 150 % stop-out level.
  ASSERT_EQ(t->order_send(market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 1.0))->retcode,
            mt5::TRADE_RETCODE_DONE);
  EXPECT_TRUE(t->positions_get()->empty());
  const auto out = t->history_deals_get(clock.now(), clock.now())->back();
  EXPECT_EQ(out.reason, mt5::DEAL_REASON_SO);
  EXPECT_EQ(t->account_info()->balance, 550.0);

  // A tick that puts an open position under the level, then reads at that same instant.
  ASSERT_EQ(t->order_send(market_order("EURUSD", mt5::ORDER_TYPE_BUY, 1.0))->retcode, mt5::TRADE_RETCODE_DONE);
  ASSERT_EQ(t->positions_get()->size(), 1u);
  EXPECT_EQ(t->account_info()->margin, 110.01);
  t->push_tick("EURUSD", 1.09500, 1.09510);
  EXPECT_TRUE(t->positions_get()->empty());
  EXPECT_EQ(t->history_deals_get(clock.now(), clock.now())->back().reason, mt5::DEAL_REASON_SO);
}

TEST(SimTrading, TheVolumeLimitHoldsForEachDirection) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::scenario(clock, R"({"account": {"login": 9, "password": "p", "balance": 1000000}, "connected": true,
      "symbols": [{"name": "Volatility 75 Index", "bid": 400000.00, "ask": 400050.00, "volume_limit": 1.5}]})");
  struct Step {
    int type;
    double volume;
    int code;
  };
  const std::vector<Step> steps = {
      {mt5::ORDER_TYPE_BUY, 1.0, mt5::TRADE_RETCODE_DONE},   {mt5::ORDER_TYPE_SELL, 1.0, mt5::TRADE_RETCODE_DONE},
      {mt5::ORDER_TYPE_BUY, 0.5, mt5::TRADE_RETCODE_DONE},   {mt5::ORDER_TYPE_BUY, 0.001, mt5::TRADE_RETCODE_LIMIT_VOLUME},
      {mt5::ORDER_TYPE_SELL, 0.5, mt5::TRADE_RETCODE_DONE},  {mt5::ORDER_TYPE_SELL, 0.001, mt5::TRADE_RETCODE_LIMIT_VOLUME},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("order " + std::to_string(i + 1));
    EXPECT_EQ(t->order_send(market_order("Volatility 75 Index", steps[i].type, steps[i].volume))->retcode,
              steps[i].code);
  }
}

// A second driver (the simulated MT4 bridge) calls from its own thread while the gateway trades.
TEST(SimTrading, TwoThreadsDriveOneSimulator) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  std::thread bridge([&] {
    for (int i = 0; i < 300; ++i) {
      t->push_tick("Volatility 75 Index", 400000.00 + i, 400050.00 + i);
      auto positions = t->positions_get();
      ASSERT_TRUE(positions);
      auto rates = t->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_M1, 0, 50);
      ASSERT_TRUE(rates);
    }
  });
  for (int i = 0; i < 100; ++i) {
    clock.advance(1);
    const auto sent = t->order_send(market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.001));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE);
    ASSERT_TRUE(t->account_info());
  }
  bridge.join();
  EXPECT_EQ(t->positions_get()->size(), 100u);
  EXPECT_EQ(t->history_deals_get(0, 4e9)->size(), 101u);
}

}  // namespace
}  // namespace veltrano::sim

namespace veltrano::sim {
namespace {

// The tester's one-call reading must answer what account_info() then positions_get() answer, faults and
// last error included, on two simulators that lived the same life.
TEST(SimTrading, AccountReadingAnswersAsTheTwoCallsItStandsFor) {
  ManualClock clock(testing::WEDNESDAY_NOON);
  auto calls = exchange(clock);
  auto reading = exchange(clock);
  for (auto* t : {calls.get(), reading.get()}) {
    auto order = testing::market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.5);
    order.sl = 1.09;
    ASSERT_EQ(t->order_send(order)->retcode, mt5::TRADE_RETCODE_DONE);
    ASSERT_EQ(t->order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_SELL, 0.01))->retcode,
              mt5::TRADE_RETCODE_DONE);
    t->push_tick("EURUSD", 1.10230, 1.10240);
  }
  clock.advance(30);

  struct Case {
    const char* what;
    std::optional<Fault> fault;
    bool account;
    bool positions;
  };
  const mt5::LastError broken{mt5::RES_E_INTERNAL_FAIL, "broken"};
  const std::vector<Case> cases = {
      {"no fault", std::nullopt, true, true},
      {"the account read fails", Fault{"account_info", broken, 1, std::nullopt, std::nullopt}, false, false},
      {"the positions read fails", Fault{"positions_get", broken, 1, std::nullopt, std::nullopt}, true, false},
      {"after the faults", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) {
      calls->inject_fault(*c.fault);
      reading->inject_fault(*c.fault);
    }
    const auto account = calls->account_info();
    const auto positions = account ? calls->positions_get() : std::nullopt;
    bool visited = false;
    const bool read = reading->read_account([&](const SimulatedTerminal::AccountReading& r) {
      visited = true;
      ASSERT_TRUE(account.has_value());
      EXPECT_EQ(r.equity, account->equity);
      ASSERT_EQ(r.positions_read, positions.has_value());
      if (!positions) return;
      ASSERT_EQ(r.positions.size(), positions->size());
      for (size_t i = 0; i < positions->size(); ++i) {
        EXPECT_EQ(r.positions[i].ticket, (*positions)[i].ticket);
        EXPECT_EQ(r.positions[i].profit, (*positions)[i].profit);
        EXPECT_EQ(r.positions[i].price_current, (*positions)[i].price_current);
        EXPECT_EQ(r.positions[i].sl, (*positions)[i].sl);
      }
    });
    EXPECT_EQ(read, c.account);
    EXPECT_EQ(visited, c.account);
    EXPECT_EQ(account.has_value(), c.account);
    EXPECT_EQ(positions.has_value(), c.positions);
    EXPECT_EQ(reading->last_error().code, calls->last_error().code);
    clock.advance(60);
  }
}

}  // namespace
}  // namespace veltrano::sim
