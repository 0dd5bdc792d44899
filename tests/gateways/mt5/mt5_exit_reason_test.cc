// Exit reasons: the closing deal's reason against the origin of the stop in force, and the stops read
// back from the protection pass's own messages.
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "gateways/mt5/mt5_exit_reason.h"

namespace veltrano {
namespace {

TEST(ExitReasonTest, DealReasonAndStopOrigin) {
  struct Row {
    int deal_reason;
    StopOrigin origin;
    ExitReason expected;
    const char* code;
  };
  const Row rows[] = {
      {mt5::DEAL_REASON_SL, StopOrigin::Initial, ExitReason::Stop, "stop"},
      {mt5::DEAL_REASON_SL, StopOrigin::Emergency, ExitReason::EmergencyStop, "emergency_stop"},
      {mt5::DEAL_REASON_SL, StopOrigin::BreakEven, ExitReason::BreakEven, "break_even"},
      // A target or a stop-out is what it is, whoever last moved the stop.
      {mt5::DEAL_REASON_TP, StopOrigin::BreakEven, ExitReason::Target, "target"},
      {mt5::DEAL_REASON_SO, StopOrigin::Emergency, ExitReason::StopOut, "stop_out"},
      {mt5::DEAL_REASON_CLIENT, StopOrigin::Initial, ExitReason::Manual, "manual"},
      {mt5::DEAL_REASON_EXPERT, StopOrigin::BreakEven, ExitReason::Manual, "manual"},
      {99, StopOrigin::Initial, ExitReason::Manual, "manual"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.deal_reason) + " " + row.code);
    const ExitReason reason = classify_exit(row.deal_reason, row.origin);
    EXPECT_EQ(reason, row.expected);
    EXPECT_STREQ(exit_reason_code(reason), row.code);
  }
  EXPECT_STREQ(exit_reason_label(ExitReason::EmergencyStop), "Stop d'urgence");
  EXPECT_STREQ(exit_reason_label(ExitReason::Target), "Objectif");
}

TEST(ExitReasonTest, OriginFromLevels) {
  // Buy entry 1.1: a stop at or above the entry is break-even, below it the order's own or an emergency.
  EXPECT_EQ(stop_origin_from_levels(true, 1.1, 1.10004, false), StopOrigin::BreakEven);
  EXPECT_EQ(stop_origin_from_levels(true, 1.1, 1.1, true), StopOrigin::BreakEven);
  EXPECT_EQ(stop_origin_from_levels(true, 1.1, 1.098, false), StopOrigin::Initial);
  EXPECT_EQ(stop_origin_from_levels(true, 1.1, 1.098, true), StopOrigin::Emergency);
  EXPECT_EQ(stop_origin_from_levels(false, 1.1, 1.09996, false), StopOrigin::BreakEven);
  EXPECT_EQ(stop_origin_from_levels(false, 1.1, 1.102, false), StopOrigin::Initial);
}

class ExitReasonProtectionTest : public GatewayTest {};

// The record of protection passes is read from the messages the pass itself writes.
TEST_F(ExitReasonProtectionTest, ReadsThePassMessages) {
  mt5::SymbolInfo s = fakes::FakeTerminal::symbol("EURUSD", 5);
  s.trade_stops_level = 20;
  term->add_symbol(s, 1.10250, 1.10000);
  mt5::Position sell;
  sell.ticket = 7;
  sell.symbol = "EURUSD";
  sell.type = mt5::POSITION_TYPE_SELL;
  sell.price_open = 1.099;
  sell.magic = MANUAL_MAGIC;
  mt5::Position buy = sell;
  buy.ticket = 8;
  buy.type = mt5::POSITION_TYPE_BUY;
  buy.price_open = 1.1;
  buy.sl = 1.098;
  buy.magic = AUTO_MAGIC;
  term->positions = {sell, buy};
  const auto messages = gateway->protect_profitable_positions(1.0);
  ASSERT_EQ(messages.size(), 2u);
  const auto emergency = parse_protection_message(messages[0]);
  ASSERT_TRUE(emergency);
  EXPECT_EQ(emergency->ticket, 7);
  EXPECT_EQ(emergency->stop, 1.10025);
  EXPECT_EQ(emergency->origin, StopOrigin::Emergency);
  const auto break_even = parse_protection_message(messages[1]);
  ASSERT_TRUE(break_even);
  EXPECT_EQ(break_even->ticket, 8);
  EXPECT_EQ(break_even->stop, 1.10004);
  EXPECT_EQ(break_even->origin, StopOrigin::BreakEven);

  for (const char* other : {"Protection 8 refusee: code 10016 - Invalid stops",
                            "Protection en attente: activez Algo Trading dans MT5", "SL urgence place a x sur A #1",
                            "break-even 1R place a 1.1 sur A #", ""}) {
    EXPECT_FALSE(parse_protection_message(other)) << other;
  }
}

}  // namespace
}  // namespace veltrano
