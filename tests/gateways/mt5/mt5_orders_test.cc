// Order execution of MT5Gateway against the fake terminal: filling choice, level preparation, market
// orders, closes and modifications, with the requests exactly as sent.
#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "gateway_fixture.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;

// Each test alters the fake terminal's records, calls the gateway and then reads back what the
// fake logged: `calls` for the order of API calls, `checked` for requests given to order_check and
// `sent` for those given to order_send.
class OrdersTest : public GatewayTest {
 protected:
  OrdersTest() {
    // The worked example: ask 100.00, point and tick 0.01, 2 digits, no stops level.
    term->add_symbol(fakes::FakeTerminal::symbol("XAUUSD", 2), 99.98, 100.0);
    term->add_symbol(fakes::FakeTerminal::symbol("EURUSD", 5), 1.1, 1.10016);
  }
  // This is the first symbol in the list, so XAUUSD must stay the first one added in the
  // constructor. Changes made through the reference hold for the rest of the test.
  mt5::SymbolInfo& gold() { return term->symbols->front(); }
  // Returns the text of the refusal. When nothing is thrown it returns "no error", so a missing
  // refusal shows up as a text mismatch; an exception other than Error escapes and fails the test.
  std::string prepare_error(const std::string& side, double invalidation, double reward_risk) {
    try {
      gateway->prepare_market_levels(side, "xauusd", invalidation, reward_risk);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
  mt5::Position position(int64_t ticket, int type, const std::string& symbol = "XAUUSD") {
    mt5::Position p;
    p.ticket = ticket;
    p.type = type;
    p.symbol = symbol;
    p.volume = 0.3;
    p.price_open = 99.0;
    // ModifyKeepsALevelGivenAsZero expects this stop and the target below to be sent back when a
    // level is not given.
    p.sl = 98.0;
    p.tp = 103.0;
    return p;
  }
};

// The flags are a mask of what the symbol allows, so several may be set at once and the order of
// preference decides. With neither IOC nor FOK set, the answer is RETURN.
TEST_F(OrdersTest, FillingModePrefersIocThenFokThenReturn) {
  const std::vector<std::pair<int, int>> cases = {
      {mt5::SYMBOL_FILLING_IOC | mt5::SYMBOL_FILLING_FOK, mt5::ORDER_FILLING_IOC},
      {mt5::SYMBOL_FILLING_IOC, mt5::ORDER_FILLING_IOC},
      {mt5::SYMBOL_FILLING_FOK, mt5::ORDER_FILLING_FOK},
      {0, mt5::ORDER_FILLING_RETURN},
      {4, mt5::ORDER_FILLING_RETURN},
  };
  for (const auto& [flags, expected] : cases) {
    SCOPED_TRACE(flags);
    // The record changes between calls on the same gateway, so the mode has to be read anew each
    // time and not remembered.
    gold().filling_mode = flags;
    EXPECT_EQ(gateway->_filling_mode("XAUUSD"), expected);
  }
  // The name is used as passed: an unresolved name finds no record.
  gold().filling_mode = mt5::SYMBOL_FILLING_FOK;
  EXPECT_EQ(gateway->_filling_mode("xauusd"), mt5::ORDER_FILLING_RETURN);
  // No symbol list was fetched, so no name resolution took place; callers must pass the resolved
  // name.
  EXPECT_EQ(term->count("symbols_get"), 0);
}

// A buy enters at the ask and a sell at the bid. The stop is the invalidation unless that lies too
// near the price, and the target is the entry plus or minus the risk times the ratio. For a buy
// with 99.99, the stop moves to 99.98 - 0.02 = 99.96; the risk is 100.00 - 99.96 = 0.04, and twice
// that gives a target of 100.08.
TEST_F(OrdersTest, PreparedLevelsFollowTheWorkedExample) {
  struct Row {
    const char* name;
    std::string side;
    double invalidation, reward_risk;
    double entry, stop, target;
  };
  const std::vector<Row> rows = {
      // The server checks a buy's stop against the bid (99.98) and a sell's against the ask (100.00).
      {"invalidation_far_enough", "BUY", 99.50, 2, 100.0, 99.5, 101.0},
      {"invalidation_too_close_pushed_away_from_the_bid", "buy", 99.99, 2, 100.0, 99.96, 100.08},
      {"invalidation_above_the_ask", "BUY", 100.5, 1.5, 100.0, 99.96, 100.06},
      {"sell_mirrors", "Sell", 100.48, 2, 99.98, 100.48, 98.98},
      {"sell_invalidation_below_the_bid", "SELL", 99.0, 1, 99.98, 100.02, 99.94},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The side is accepted in any of the cases used in the rows and comes back in capitals, and
    // "xau/usd" resolves to XAUUSD.
    const TradePreparation p = gateway->prepare_market_levels(row.side, "xau/usd", row.invalidation, row.reward_risk);
    EXPECT_EQ(p.symbol, "XAUUSD");
    // Only the buy rows enter at 100.0, so the entry tells which side to expect.
    EXPECT_EQ(p.side, row.entry == 100.0 ? "BUY" : "SELL");
    EXPECT_EQ(p.entry, row.entry);
    // Exact comparison works because the levels are rounded to the symbol's digits, which gives
    // the same doubles as the literals.
    EXPECT_EQ(p.stop_loss, row.stop);
    EXPECT_EQ(p.take_profit, row.target);
  }
}

TEST_F(OrdersTest, PreparedLevelsUseTheStopsLevelAndRoundHalfToEvenTwice) {
  gold().trade_stops_level = 50;  // 0.50 below the bid of 99.98 at least
  const TradePreparation wide = gateway->prepare_market_levels("BUY", "XAUUSD", 99.8, 2);
  // The invalidation of 99.8 is only 0.18 under the bid, so the stop moves to 99.98 - 0.50 =
  // 99.48. The risk is then 0.52, and the target 100.00 + 2 x 0.52 = 101.04.
  EXPECT_EQ(wide.stop_loss, 99.48);
  EXPECT_EQ(wide.take_profit, 101.04);

  // A tick of 0.25: 100.125 is 400.5 ticks and goes to the even 400; the stop 99.625 (398.5) to 398.
  gold().trade_stops_level = 0;
  gold().trade_tick_size = 0.25;
  term->ticks["XAUUSD"].ask = 100.125;
  const TradePreparation quarter = gateway->prepare_market_levels("BUY", "XAUUSD", 99.625, 3);
  EXPECT_EQ(quarter.entry, 100.0);
  EXPECT_EQ(quarter.stop_loss, 99.5);
  EXPECT_EQ(quarter.take_profit, 101.5);  // 100.125 + 3 x 0.5 = 101.625: 406.5 ticks, to 406

  // A tick of 0.125 on 2 digits: 100.125 lies on the grid and is a tie at 2 decimals, to 100.12.
  gold().trade_tick_size = 0.125;
  const TradePreparation eighth = gateway->prepare_market_levels("BUY", "XAUUSD", 99.0, 1);
  EXPECT_EQ(eighth.entry, 100.12);
  EXPECT_EQ(eighth.stop_loss, 99.0);
  // The target of 100.125 + 1.125 = 101.25 is 810 whole ticks and needs no rounding at 2 decimals.
  EXPECT_EQ(eighth.take_profit, 101.25);

  // A tick size of 0 normalises to the point.
  gold().trade_tick_size = 0.0;
  term->ticks["XAUUSD"].ask = 100.004;
  // With a point of 0.01, 100.004 is 10000.4 points and goes to 10000.
  EXPECT_EQ(gateway->prepare_market_levels("BUY", "XAUUSD", 99.5, 2).entry, 100.0);
}

TEST_F(OrdersTest, PreparationRefusals) {
  EXPECT_EQ(prepare_error("HOLD", 99.5, 2), "Prix ou symbole indisponible pour preparer l'ordre");
  EXPECT_EQ(prepare_error("BUY", 99.5, 0.99), "Ratio risque/rendement invalide");
  EXPECT_EQ(prepare_error("BUY", 99.5, std::nan("")), "Ratio risque/rendement invalide");
  EXPECT_EQ(prepare_error("BUY", 0.0, 2), "Niveau d'invalidation absent");
  EXPECT_EQ(prepare_error("BUY", -1.0, 2), "Niveau d'invalidation absent");
  // A stop of 0 would send the order without any stop: a stops level as large as the price is refused,
  // and a sell's target under zero the same way.
  gold().trade_stops_level = 100;
  term->ticks["XAUUSD"].bid = 1.00;
  term->ticks["XAUUSD"].ask = 1.02;
  EXPECT_EQ(prepare_error("BUY", 0.5, 2), "SL ou TP invalide apres normalisation broker");
  EXPECT_EQ(prepare_error("SELL", 1.6, 2), "SL ou TP invalide apres normalisation broker");
  gold().trade_stops_level = 0;
  term->ticks["XAUUSD"].bid = 99.98;
  term->ticks["XAUUSD"].ask = 100.0;
  // A tick of 1: the stop 98.98 (one tick under the bid of 99.98) goes to 99 on the grid, back inside the
  // minimum distance, and so one tick farther, to 98. The target is measured from that stop: 100.5 +
  // 2.5 x 1 = 103.
  gold().trade_tick_size = 1.0;
  gold().digits = 0;
  term->ticks["XAUUSD"].ask = 100.5;
  const TradePreparation coarse = gateway->prepare_market_levels("BUY", "XAUUSD", 99.5, 1);
  EXPECT_EQ(coarse.entry, 100.0);
  EXPECT_EQ(coarse.stop_loss, 98.0);
  EXPECT_EQ(coarse.take_profit, 103.0);
  // The same on both sides at a ratio of 2.2: the stop 998.6 goes to 999, inside the minimum, then to
  // 998; the target is 1000 + 2 x 2.2 = 1004.4, 1004 on the grid (1003, a ratio of 1.5, from the stop
  // before it moved). A sell mirrors it.
  struct Moved {
    const char* side;
    double bid, ask, invalidation, stop, target;
  };
  for (const Moved& m : {Moved{"BUY", 999.6, 1000.0, 999.0, 998.0, 1004.0},
                         Moved{"SELL", 1000.0, 1000.4, 1001.0, 1002.0, 996.0}}) {
    SCOPED_TRACE(m.side);
    term->ticks["XAUUSD"].bid = m.bid;
    term->ticks["XAUUSD"].ask = m.ask;
    const TradePreparation moved = gateway->prepare_market_levels(m.side, "XAUUSD", m.invalidation, 2.2);
    EXPECT_EQ(moved.stop_loss, m.stop);
    EXPECT_EQ(moved.take_profit, m.target);
  }
  term->ticks["XAUUSD"].bid = 99.98;
  term->ticks["XAUUSD"].ask = 100.5;
  // Without a point and a tick size there is no price grid: refused before dividing by it.
  gold().trade_tick_size = 0.0;
  gold().point = 0.0;
  EXPECT_EQ(prepare_error("BUY", 99.0, 1), "Pas de prix du symbole indisponible: niveaux impossibles a normaliser");
  // With no minimum distance and no spread an invalidation at the entry leaves no risk.
  term->ticks["XAUUSD"].bid = 100.5;
  EXPECT_EQ(prepare_error("BUY", 100.5, 1), "Niveau d'invalidation incoherent avec le prix actuel");
  term->ticks.erase("XAUUSD");
  EXPECT_EQ(prepare_error("BUY", 99.5, 2), "Prix ou symbole indisponible pour preparer l'ordre");
  term->refuse("symbol_info");
  EXPECT_EQ(prepare_error("BUY", 99.5, 2), "Prix ou symbole indisponible pour preparer l'ordre");
}

TEST_F(OrdersTest, MarketOrderRequestAndMessage) {
  gold().filling_mode = mt5::SYMBOL_FILLING_FOK;
  term->send_result.order = 555;
  term->send_result.deal = 777;
  // The last argument tells an automatic order from a manual one, which decides the magic number
  // and the comment sent.
  const Outcome out = gateway->place_market("BUY", "xauusd", 0.10, 99.5, 101.0, false);
  EXPECT_TRUE(out.ok);
  // The volume is written without trailing zeros. With both an order and a deal number in the
  // result, the order number is the ticket shown.
  EXPECT_EQ(out.message, "BUY XAUUSD 0.1 lot - ticket 555 - code MT5 10009: Request executed");
  // The whole log is compared, so this must stay the first gateway call of the test. Each step can
  // stop the order, and the sequence shows that order_send comes last, after the name, the
  // position limit, the price and the pre-check.
  EXPECT_THAT(term->calls, ElementsAre("terminal_info", "symbols_get", "positions_get", "symbol_select",
                                       "symbol_info_tick", "symbol_info", "order_check", "order_send"));
  ASSERT_EQ(term->sent.size(), 1u);
  const mt5::TradeRequest& r = term->sent[0];
  EXPECT_EQ(r.action, mt5::TRADE_ACTION_DEAL);
  EXPECT_EQ(r.symbol, "XAUUSD");
  EXPECT_EQ(r.volume, 0.10);
  EXPECT_EQ(r.type, mt5::ORDER_TYPE_BUY);
  EXPECT_EQ(r.price, 100.0);
  EXPECT_EQ(r.deviation, 30);
  EXPECT_EQ(r.magic, MANUAL_MAGIC);
  EXPECT_EQ(r.comment, "Veltrano manual trade");
  EXPECT_EQ(r.type_time, mt5::ORDER_TIME_GTC);
  EXPECT_EQ(r.type_filling, mt5::ORDER_FILLING_FOK);
  EXPECT_EQ(r.sl, 99.5);
  EXPECT_EQ(r.tp, 101.0);
  // Position 0 names no existing position, so the deal opens one; a close carries the ticket here.
  EXPECT_EQ(r.position, 0);
  ASSERT_EQ(term->checked.size(), 1u);
  EXPECT_EQ(term->checked[0].magic, MANUAL_MAGIC);

  // Automatic, a sell at the bid, no levels, the common form's default of a manual order.
  term->send_result.order = 0;
  term->send_result.deal = 123;
  const Outcome sell = gateway->place_market("SELL", "XAUUSD", 1.0, 0, 0, true);
  EXPECT_EQ(sell.message, "SELL XAUUSD 1 lot - ticket 123 - code MT5 10009: Request executed");
  const mt5::TradeRequest& s = term->sent.back();
  EXPECT_EQ(s.type, mt5::ORDER_TYPE_SELL);
  EXPECT_EQ(s.price, 99.98);
  EXPECT_EQ(s.magic, AUTO_MAGIC);
  EXPECT_EQ(s.comment, "Veltrano auto trade");
  EXPECT_EQ(s.sl, 0.0);
  EXPECT_EQ(s.tp, 0.0);
  term->send_result.deal = 0;
  EXPECT_EQ(gateway->place_market("BUY", "XAUUSD", 0.25, 0, 0).message, "BUY XAUUSD 0.25 lot - code MT5 10009: Request executed");
  EXPECT_EQ(term->sent.back().magic, MANUAL_MAGIC);
}

// A market order counts as successful when executed, placed or partly filled. The message keeps
// the same form for a failure, so only `ok` tells them apart.
TEST_F(OrdersTest, MarketOrderResultCodes) {
  const std::vector<std::pair<int, bool>> codes = {
      {mt5::TRADE_RETCODE_DONE, true},     {mt5::TRADE_RETCODE_PLACED, true}, {mt5::TRADE_RETCODE_DONE_PARTIAL, true},
      {mt5::TRADE_RETCODE_REJECT, false}, {mt5::TRADE_RETCODE_INVALID_STOPS, false}, {0, false},
  };
  for (const auto& [code, ok] : codes) {
    SCOPED_TRACE(code);
    term->send_result.retcode = code;
    term->send_result.comment = "Broker says";
    const Outcome out = gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0);
    EXPECT_EQ(out.ok, ok);
    EXPECT_EQ(out.message, "BUY XAUUSD 0.1 lot - code MT5 " + std::to_string(code) + ": Broker says");
  }
}

// Each row breaks one condition, and the message shows which check answered. The first row also
// has a bad side, volume and levels, which proves that the Algo Trading check comes before the
// parameters.
TEST_F(OrdersTest, MarketOrderRefusalsInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeTerminal&)> setup;
    std::string side;
    double volume, stop, target;
    std::string message;
    bool checked;  // whether the request reached order_check
  };
  auto position_on = [](fakes::FakeTerminal& t, int n) {
    for (int i = 0; i < n; ++i) {
      mt5::Position p;
      p.ticket = 100 + i;
      p.symbol = "XAUUSD";
      // The positions carry different magic numbers, and all three count towards the limit,
      // whoever opened them.
      p.magic = i == 0 ? 0 : MANUAL_MAGIC;
      t.positions.push_back(p);
    }
  };
  // A level of 0 means none and passes. Limits are strict: a buy's stop or target exactly at the
  // ask is refused, and so is a sell's target exactly at the bid. A pre-check result without a
  // code is reported as -1.
  const std::vector<Row> rows = {
      {"algo_trading_off", [](auto& t) { t.terminal->trade_allowed = false; }, "lowercase", -1, -1, -1,
       "Activez le bouton Algo Trading dans MT5 avant tout ordre", false},
      {"lowercase_side", [](auto&) {}, "buy", 0.1, 0, 0, "Parametres d'ordre invalides", false},
      {"zero_volume", [](auto&) {}, "BUY", 0.0, 0, 0, "Parametres d'ordre invalides", false},
      {"nan_volume", [](auto&) {}, "BUY", std::nan(""), 0, 0, "Parametres d'ordre invalides", false},
      {"negative_stop", [](auto&) {}, "BUY", 0.1, -1, 0, "Parametres d'ordre invalides", false},
      {"negative_target", [](auto&) {}, "BUY", 0.1, 0, -1, "Parametres d'ordre invalides", false},
      {"three_positions_on_symbol", [&](auto& t) { position_on(t, 3); }, "BUY", 0.1, 0, 0,
       "Limite de 3 positions simultanees atteinte sur cet actif", false},
      {"unselectable", [](auto& t) { t.unselectable = {"XAUUSD"}; }, "BUY", 0.1, 0, 0, "Symbole introuvable dans MT5",
       false},
      {"no_prices", [](auto& t) { t.ticks.erase("XAUUSD"); }, "BUY", 0.1, 0, 0, "Prix indisponible", false},
      {"buy_stop_at_ask", [](auto&) {}, "BUY", 0.1, 100.0, 0, "SL et TP incoherents avec le prix actuel", false},
      {"buy_target_at_ask", [](auto&) {}, "BUY", 0.1, 0, 100.0, "SL et TP incoherents avec le prix actuel", false},
      {"sell_stop_below_bid", [](auto&) {}, "SELL", 0.1, 99.9, 0, "SL et TP incoherents avec le prix actuel", false},
      {"sell_target_at_bid", [](auto&) {}, "SELL", 0.1, 0, 99.98, "SL et TP incoherents avec le prix actuel", false},
      {"check_answers_nothing", [](auto& t) { t.refuse("order_check", {mt5::RES_E_INVALID_PARAMS, "Invalid params"}); },
       "BUY", 0.1, 0, 0, "Verification MT5 impossible: Invalid params", true},
      {"check_refuses", [](auto& t) { t.check_result = {mt5::TRADE_RETCODE_NO_MONEY, 0, 0, 0, 0, 0, 0, "No money"}; },
       "BUY", 0.1, 0, 0, "Ordre refuse au precontrole: code 10019 - No money", true},
      {"check_without_code", [](auto& t) { t.check_result = mt5::OrderCheckResult{}; }, "BUY", 0.1, 0, 0,
       "Ordre refuse au precontrole: code -1 - ", true},
      {"send_answers_nothing",
       [](auto& t) { t.refuse("order_send", {mt5::RES_E_INVALID_PARAMS, "Invalid \"comment\" argument"}); }, "BUY",
       0.1, 0, 0, "Ordre non envoye: Invalid \"comment\" argument", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The setups leave lasting changes, so each row gets its own terminal and gateway.
    auto fake = std::make_unique<fakes::FakeTerminal>();
    // The reference is taken before the pointer is moved into the gateway. The move transfers
    // ownership and leaves the object where it is, so `t` stays valid while `gw` lives.
    fakes::FakeTerminal& t = *fake;
    t.add_symbol(fakes::FakeTerminal::symbol("XAUUSD", 2), 99.98, 100.0);
    MT5Gateway gw(std::move(fake), clock);
    // The setup runs after the gateway is built, so the gateway has to read the terminal's state
    // at the time of the order.
    row.setup(t);
    const Outcome out = gw.place_market(row.side, "XAUUSD", row.volume, row.stop, row.target, true);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, row.message);
    EXPECT_EQ(!t.checked.empty(), row.checked);
    // The condition means "does not start with". The row excluded is the one that gets as far as
    // order_send; for the others nothing may have been sent.
    if (row.message.rfind("Ordre non envoye", 0) != 0) {
      EXPECT_TRUE(t.sent.empty());
    }
  }
}

TEST_F(OrdersTest, PreCheckCodesThatPass) {
  // Code 0 passes in the pre-check, whereas the same code in the result of order_send is a
  // failure.
  for (int code : {0, mt5::TRADE_RETCODE_DONE}) {
    SCOPED_TRACE(code);
    term->check_result.retcode = code;
    EXPECT_TRUE(gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0).ok);
  }
  // Two open positions leave room for a third.
  term->positions = {position(1, mt5::POSITION_TYPE_BUY), position(2, mt5::POSITION_TYPE_SELL)};
  EXPECT_TRUE(gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0).ok);
  // Without a terminal record the order goes on.
  term->terminal.reset();
  EXPECT_TRUE(gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0).ok);
}

TEST_F(OrdersTest, CloseSendsTheOppositeDealWithTheAutomaticMagic) {
  gold().filling_mode = mt5::SYMBOL_FILLING_IOC;
  term->positions = {position(41, mt5::POSITION_TYPE_SELL), position(42, mt5::POSITION_TYPE_BUY)};
  Outcome out = gateway->close_position(41);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.message, "Code MT5: 10009 - Request executed");
  // A close goes straight to order_send without the pre-check that a market order gets.
  EXPECT_EQ(term->count("order_check"), 0);
  ASSERT_EQ(term->sent.size(), 1u);
  const mt5::TradeRequest& r = term->sent[0];
  EXPECT_EQ(r.action, mt5::TRADE_ACTION_DEAL);
  EXPECT_EQ(r.symbol, "XAUUSD");
  // The whole volume of the position is closed.
  EXPECT_EQ(r.volume, 0.3);
  EXPECT_EQ(r.type, mt5::ORDER_TYPE_BUY);
  // The ticket ties the opposite deal to this position.
  EXPECT_EQ(r.position, 41);
  EXPECT_EQ(r.price, 100.0);  // a sell closes at the ask
  EXPECT_EQ(r.deviation, 30);
  // The magic is the automatic one even though the comment sent calls it a manual close.
  EXPECT_EQ(r.magic, AUTO_MAGIC);
  EXPECT_EQ(r.comment, "Veltrano manual close");
  EXPECT_EQ(r.type_time, mt5::ORDER_TIME_GTC);
  EXPECT_EQ(r.type_filling, mt5::ORDER_FILLING_IOC);

  gateway->close_position(42);
  EXPECT_EQ(term->sent.back().type, mt5::ORDER_TYPE_SELL);
  EXPECT_EQ(term->sent.back().price, 99.98);  // a buy closes at the bid

  // Only a completed close counts.
  term->send_result.retcode = mt5::TRADE_RETCODE_PLACED;
  term->send_result.comment = "Order placed";
  out = gateway->close_position(42);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Code MT5: 10008 - Order placed");
}

TEST_F(OrdersTest, CloseAndModifyRefusals) {
  term->positions = {position(41, mt5::POSITION_TYPE_SELL)};
  const auto expect = [](const Outcome& out, const std::string& message) {
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, message);
  };
  expect(gateway->close_position(99), "Position introuvable ou deja fermee");
  expect(gateway->modify_position(99, 1, 1), "Position introuvable ou deja fermee");
  term->refuse("order_send", {mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"});
  expect(gateway->close_position(41), "Ordre non envoye: No IPC connection");
  expect(gateway->modify_position(41, 1, 1), "Modification non envoyee: No IPC connection");
  // A timeout may have lost the answer of a done request: the position still there, it stays unknown.
  term->refuse("order_send", {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"});
  expect(gateway->close_position(41), kUnknownOutcome);
  expect(gateway->modify_position(41, 1, 1), kUnknownOutcome);
  EXPECT_TRUE(gateway->close_position(41).unknown);
  term->ticks.erase("XAUUSD");
  expect(gateway->close_position(41), "Prix actuel indisponible");
  term->refuse("positions_get");
  expect(gateway->close_position(41), "Position introuvable ou deja fermee");
  term->terminal->trade_allowed = false;
  expect(gateway->close_position(41), "Activez le bouton Algo Trading dans MT5");
  expect(gateway->modify_position(41, 1, 1), "Activez le bouton Algo Trading dans MT5 pour modifier le SL / TP");
}

TEST_F(OrdersTest, ModifyKeepsALevelGivenAsZero) {
  term->positions = {position(41, mt5::POSITION_TYPE_BUY)};
  // A stop of 0 keeps the position's own 98.0, so this call cannot be used to remove a level.
  Outcome out = gateway->modify_position(41, 0, 104.5);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.message, "SL / TP modifies - Code MT5: 10009 - Request executed");
  ASSERT_EQ(term->sent.size(), 1u);
  const mt5::TradeRequest& r = term->sent[0];
  EXPECT_EQ(r.action, mt5::TRADE_ACTION_SLTP);
  EXPECT_EQ(r.position, 41);
  EXPECT_EQ(r.symbol, "XAUUSD");
  EXPECT_EQ(r.sl, 98.0);
  EXPECT_EQ(r.tp, 104.5);
  // Levels are sent unchecked, even on the wrong side of the price.
  gateway->modify_position(41, 150.0, -1.0);
  EXPECT_EQ(term->sent.back().sl, 150.0);
  // A negative level is treated like 0. The kept target is 103.0 and not the 104.5 sent before,
  // because it comes from the terminal's record, which the fake does not update.
  EXPECT_EQ(term->sent.back().tp, 103.0);
  EXPECT_EQ(term->count("order_check"), 0);
  // No price was read at all, which is why the side of the levels cannot have been checked.
  EXPECT_EQ(term->count("symbol_info_tick"), 0);

  term->send_result.retcode = mt5::TRADE_RETCODE_INVALID_STOPS;
  term->send_result.comment = "Invalid stops";
  out = gateway->modify_position(41, 150.0, 0);
  EXPECT_FALSE(out.ok);
  // The message opens with the same words as for a success, so the outcome has to be read from
  // `ok` or the code.
  EXPECT_EQ(out.message, "SL / TP modifies - Code MT5: 10016 - Invalid stops");
}

}  // namespace
}  // namespace veltrano
