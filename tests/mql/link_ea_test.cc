// The MQL5 Expert Advisor's own code (mql5/VeltranoLink.mq5, translated) against the program's link
// listener over loopback: pairing, every call, and the faults of a real terminal.
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "expert_harness.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kNoon = 1767787200.0;  // 2026-01-07 12:00 UTC

std::unique_ptr<sim::SimulatedTerminal> demo(const Clock& clock) {
  auto t = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  EXPECT_TRUE(t->initialize({}));
  return t;
}

link::LinkTerminalOptions fast() {
  link::LinkTerminalOptions o;
  o.call_deadline = 3s;
  o.pairing_wait = 3s;
  return o;
}

TEST(LinkExpert, PairsAndAnswersTheCalls) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto account = terminal->account_info();
  ASSERT_TRUE(account.has_value()) << terminal->last_error().text;
  EXPECT_EQ(account->login, 5001);
  EXPECT_EQ(account->balance, 10000.0);
  const auto symbol = terminal->symbol_info("XAUUSD");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->digits, 2);
  EXPECT_EQ(expert.mt5().journal_count("appaire avec Veltrano"), 1);
}

}  // namespace
}  // namespace veltrano::testing
