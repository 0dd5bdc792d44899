// Position protection of MT5Gateway against the fake terminal: which positions get a request, with which
// stop and message, the waiting notice and the per-ticket throttle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_fixture.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kWaiting = "Protection en attente: activez Algo Trading dans MT5";

class ProtectionTest : public GatewayTest {
 protected:
  ProtectionTest() {
    // Point 0.00001, 5 digits, stops level 20: a minimum distance of 0.0002.
    mt5::SymbolInfo s = fakes::FakeTerminal::symbol("EURUSD", 5);
    s.trade_stops_level = 20;
    term->add_symbol(s, 1.10000, 1.10020);
  }
  static mt5::Position position(int64_t ticket, int type, double entry, double sl, int64_t magic, double tp = 0.0) {
    mt5::Position p;
    p.ticket = ticket;
    p.symbol = "EURUSD";
    p.type = type;
    p.price_open = entry;
    p.sl = sl;
    p.tp = tp;
    p.magic = magic;
    return p;
  }
  void prices(double bid, double ask) {
    term->ticks["EURUSD"].bid = bid;
    term->ticks["EURUSD"].ask = ask;
  }
};

TEST_F(ProtectionTest, TheTwoWorkedExamples) {
  prices(1.10250, 1.10000);  // an unrealistic crossed quote keeps both examples in one terminal
  term->positions = {position(7, mt5::POSITION_TYPE_SELL, 1.09900, 0.0, MANUAL_MAGIC),
                     position(8, mt5::POSITION_TYPE_BUY, 1.10000, 1.09800, AUTO_MAGIC, 1.11)};
  EXPECT_THAT(gateway->protect_profitable_positions(1.0),
              ElementsAre("SL urgence place a 1.10025 sur EURUSD #7", "break-even 1R place a 1.10004 sur EURUSD #8"));
  ASSERT_EQ(term->sent.size(), 2u);
  const mt5::TradeRequest& r = term->sent[1];
  EXPECT_EQ(r.action, mt5::TRADE_ACTION_SLTP);
  EXPECT_EQ(r.position, 8);
  EXPECT_EQ(r.symbol, "EURUSD");
  EXPECT_EQ(r.sl, 1.10004);
  EXPECT_EQ(r.tp, 1.11);  // the take profit goes back unchanged
  EXPECT_EQ(term->sent[0].sl, 1.10025);
  EXPECT_EQ(term->sent[0].tp, 0.0);  // and none stays none
}

TEST_F(ProtectionTest, WhichPositionsQualify) {
  struct Row {
    const char* name;
    mt5::Position position;
    double bid, ask, break_even_r;
    std::vector<std::string> messages;
  };
  // Buy entry 1.10000, stop 1.09800: initial risk 0.002.
  const std::vector<Row> rows = {
      {"manual_without_stop_gets_emergency", position(1, mt5::POSITION_TYPE_BUY, 1.1, 0, MANUAL_MAGIC), 1.1, 1.1002,
       1, {"SL urgence place a 1.09975 sur EURUSD #1"}},
      {"other_program_without_stop", position(1, mt5::POSITION_TYPE_BUY, 1.1, -1, 12345), 1.1, 1.1002, 1,
       {"SL urgence place a 1.09975 sur EURUSD #1"}},
      {"manual_with_stop_never_break_even", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.098, MANUAL_MAGIC), 1.105,
       1.1052, 1, {}},
      {"auto_stop_above_entry", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.1001, AUTO_MAGIC), 1.105, 1.1052, 1, {}},
      {"auto_just_below_the_move", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.098, AUTO_MAGIC), 1.10199, 1.10219, 1,
       {}},
      {"auto_at_exactly_the_move", position(1, mt5::POSITION_TYPE_BUY, 1.0, 0.5, AUTO_MAGIC), 1.5, 1.50002, 1,
       {"break-even 1R place a 1.00004 sur EURUSD #1"}},
      {"auto_half_r", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.098, AUTO_MAGIC), 1.1011, 1.1013, 0.5,
       {"break-even 0.5R place a 1.10004 sur EURUSD #1"}},
      {"auto_1_5r_not_reached", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.098, AUTO_MAGIC), 1.1025, 1.1027, 1.5, {}},
      {"auto_sell_break_even", position(1, mt5::POSITION_TYPE_SELL, 1.1, 1.102, AUTO_MAGIC), 1.0973, 1.0975, 1,
       {"break-even 1R place a 1.09996 sur EURUSD #1"}},
      {"sell_emergency_above_ask", position(1, mt5::POSITION_TYPE_SELL, 1.1, 0, AUTO_MAGIC), 1.0998, 1.1, 1,
       {"SL urgence place a 1.10025 sur EURUSD #1"}},
      // The break-even stop 1.10004 would sit 0.00014 from the bid: closer than the minimum distance of 0.0002.
      {"target_too_close_after_rounding", position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.0996, AUTO_MAGIC), 1.10018,
       1.10038, 0.25, {}},
      {"any_type_but_buy_is_a_sell", position(1, 3, 1.1, 0, 0), 1.0998, 1.1, 1,
       {"SL urgence place a 1.10025 sur EURUSD #1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = std::make_unique<fakes::FakeTerminal>();
    fakes::FakeTerminal& t = *fake;
    mt5::SymbolInfo s = fakes::FakeTerminal::symbol("EURUSD", 5);
    s.trade_stops_level = 20;
    t.add_symbol(s, row.bid, row.ask);
    t.positions = {row.position};
    MT5Gateway gw(std::move(fake), clock);
    EXPECT_EQ(gw.protect_profitable_positions(row.break_even_r), row.messages);
    EXPECT_EQ(t.sent.size(), row.messages.size());
    // A skipped position records no attempt: it is examined again at once.
    if (row.messages.empty()) {
      t.positions.front().sl = 0;
      EXPECT_EQ(gw.protect_profitable_positions(row.break_even_r).size(), 1u);
    }
  }
}

TEST_F(ProtectionTest, MinimumDistanceIsAtLeastTenPointsAndTargetsRoundToDigits) {
  term->symbols->front().trade_stops_level = 0;  // 10 points = 0.0001 then
  term->positions = {position(1, mt5::POSITION_TYPE_BUY, 1.1, 0, 0)};
  prices(1.100003, 1.100203);  // 1.100003 - 0.000125 = 1.099878 at 5 digits
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("SL urgence place a 1.09988 sur EURUSD #1"));
}

TEST_F(ProtectionTest, TheWaitingMessageIsGivenOncePerDisabledSpell) {
  term->terminal->trade_allowed = false;
  term->positions = {position(1, mt5::POSITION_TYPE_BUY, 1.1, 0, 0)};
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(kWaiting));
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  EXPECT_TRUE(term->sent.empty());

  term->terminal->trade_allowed = true;
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("SL urgence place a 1.09975 sur EURUSD #1"));
  term->terminal->trade_allowed = false;
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(kWaiting));

  // A missing terminal record counts as allowed and resets the notice too.
  term->refuse("terminal_info");
  clock.advance(60);
  EXPECT_EQ(gateway->protect_profitable_positions().size(), 1u);
  term->accept("terminal_info");
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(kWaiting));
}

TEST_F(ProtectionTest, NoWaitingMessageWhileEveryPositionHasAStop) {
  term->terminal->trade_allowed = false;
  term->positions = {position(1, mt5::POSITION_TYPE_BUY, 1.1, 1.098, AUTO_MAGIC)};
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  // The notice was not used up: it comes with the first position without a stop.
  term->positions.push_back(position(2, mt5::POSITION_TYPE_BUY, 1.1, 0, 0));
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(kWaiting));
}

TEST_F(ProtectionTest, EveryRequestHoldsItsTicketBackSixtySeconds) {
  term->positions = {position(1, mt5::POSITION_TYPE_BUY, 1.1, 0, 0), position(2, mt5::POSITION_TYPE_BUY, 1.1, 0, 0)};
  term->send_result.retcode = mt5::TRADE_RETCODE_INVALID_STOPS;
  term->send_result.comment = "Invalid stops";
  EXPECT_THAT(gateway->protect_profitable_positions(),
              ElementsAre("Protection 1 refusee: code 10016 - Invalid stops",
                          "Protection 2 refusee: code 10016 - Invalid stops"));
  clock.advance(59.5);
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  term->refuse("order_send", {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"});
  clock.advance(0.5);
  EXPECT_THAT(gateway->protect_profitable_positions(),
              ElementsAre("Protection 1 non envoyee: IPC timeout", "Protection 2 non envoyee: IPC timeout"));

  // A placed stop is not sent again within 60 seconds either, by whichever caller runs the next pass.
  term->accept("order_send");
  term->send_result = fakes::FakeTerminal::done_send();
  clock.advance(60);
  EXPECT_EQ(gateway->protect_profitable_positions().size(), 2u);
  clock.advance(30);
  EXPECT_THAT(gateway->protect_profitable_positions(2.0), IsEmpty());
  EXPECT_EQ(term->sent.size(), 6u);
}

TEST_F(ProtectionTest, UnreadableSymbolOrPricesSkipSilently) {
  term->positions = {position(1, mt5::POSITION_TYPE_BUY, 1.1, 0, 0)};
  mt5::Position other = position(2, mt5::POSITION_TYPE_BUY, 1.1, 0, 0);
  other.symbol = "GBPUSD";  // no record at all
  term->positions.insert(term->positions.begin(), other);
  term->refuse("symbol_info_tick");
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  term->accept("symbol_info_tick");
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("SL urgence place a 1.09975 sur EURUSD #1"));
  term->refuse("positions_get");
  clock.advance(120);
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
}

}  // namespace
}  // namespace veltrano
