// The Expert Advisor's own copy_closed_rates_after (mql5/VeltranoLink.mq5, translated) through the
// program's LinkTerminal: the same answers as the simulated terminal's own on the cases a caller meets,
// the whole window again once the terminal's link to its server has changed, and an Expert Advisor of
// version 1 served by the default.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "expert_harness.h"
#include "support/moving_terminal.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace closed_rates {

using namespace std::chrono_literals;

constexpr double kNoon = 1767787200.0;  // 2026-01-07 12:00 UTC, a Wednesday
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
constexpr int kCount = 220;

std::shared_ptr<sim::SimulatedTerminal> demo(const Clock& clock) {
  std::shared_ptr<sim::SimulatedTerminal> t = sim::SimulatedTerminal::from_scenario_json(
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

ExpertOptions on_a_broker_at_utc_plus_2() {
  ExpertOptions options;
  options.terminal.server_offset = [](int64_t) { return int64_t{7200}; };
  return options;
}

void expect_same(const mt5::MT5Terminal::ClosedRates& got, const mt5::MT5Terminal::ClosedRates& want) {
  EXPECT_EQ(got.later_only, want.later_only);
  EXPECT_EQ(got.window, want.window);
  ASSERT_EQ(got.bars.size(), want.bars.size());
  for (size_t i = 0; i < got.bars.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.bars[i].time, want.bars[i].time);
    EXPECT_EQ(got.bars[i].open, want.bars[i].open);
    EXPECT_EQ(got.bars[i].high, want.bars[i].high);
    EXPECT_EQ(got.bars[i].low, want.bars[i].low);
    EXPECT_EQ(got.bars[i].close, want.bars[i].close);
    EXPECT_EQ(got.bars[i].tick_volume, want.bars[i].tick_volume);
  }
}

// The index of the bar after which the window's widest gap opens (a weekend, on H1).
size_t before_widest_gap(const std::vector<mt5::Rate>& window) {
  size_t at = 0;
  for (size_t i = 1; i + 1 < window.size(); ++i) {
    if (window[i + 1].time - window[i].time > window[at + 1].time - window[at].time) at = i;
  }
  return at;
}

TEST(LinkExpertClosedRates, AnswersAsTheSimulatorOnTheCasesACallerMeets) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock, on_a_broker_at_utc_plus_2());
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  for (const int timeframe : {mt5::TIMEFRAME_M5, mt5::TIMEFRAME_H1}) {
    SCOPED_TRACE(timeframe);
    const auto window = sim->copy_rates_from_pos("XAUUSD", timeframe, 1, kCount);
    ASSERT_TRUE(window.has_value() && window->size() > 10u);
    const size_t n = window->size();
    const size_t gap = before_widest_gap(*window);
    // A first read tells the program the Expert Advisor's history epoch: the whole window.
    const auto first = terminal->copy_closed_rates_after("XAUUSD", timeframe, kNone, kCount);
    ASSERT_TRUE(first.has_value()) << terminal->last_error().text;
    expect_same(*first, *sim->copy_closed_rates_after("XAUUSD", timeframe, kNone, kCount));
    struct Case {
      const char* what;
      int64_t after;
    };
    const std::vector<Case> cases = {
        {"no bar held", kNone},
        {"up to date", window->back().time},
        {"three bars behind", (*window)[n - 4].time},
        {"the window's oldest bar", window->front().time},
        {"before the window", window->front().time - 1},
        {"the bar before a gap", (*window)[gap].time},
        {"inside the gap", (*window)[gap].time + 1},
        {"a bar the terminal does not have", (*window)[n - 4].time + 1},
        {"after the newest closed bar", window->back().time + 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto got = terminal->copy_closed_rates_after("XAUUSD", timeframe, c.after, kCount);
      ASSERT_TRUE(got.has_value()) << terminal->last_error().text;
      expect_same(*got, *sim->copy_closed_rates_after("XAUUSD", timeframe, c.after, kCount));
    }
  }
  // An unknown symbol fails as copy_rates_from_pos does.
  EXPECT_FALSE(terminal->copy_closed_rates_after("NOPE", mt5::TIMEFRAME_M5, kNone, kCount).has_value());
  EXPECT_EQ(terminal->last_error().code, mt5::RES_E_FAIL);
}

// The terminal downloads its history again when its link to the trade server comes back: bars held
// from before may have been rebuilt, so the next read of each series is whole, then later bars again.
TEST(LinkExpertClosedRates, AfterTheServerLinkDropsEachSeriesIsReadWholeOnce) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  auto market = std::make_shared<MovingTerminal>(sim);
  bool server = true;
  market->adjust_terminal_info = [&server](mt5::TerminalInfo& info) { info.connected = server; };
  ExpertHarness expert(*market, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto window = sim->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 1, kCount);
  ASSERT_TRUE(window.has_value() && window->size() > 4u);
  const int64_t behind = (*window)[window->size() - 3].time;
  ASSERT_TRUE(terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, kNone, kCount).has_value());
  const auto later = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, behind, kCount);
  ASSERT_TRUE(later.has_value()) << terminal->last_error().text;
  EXPECT_TRUE(later->later_only);
  EXPECT_EQ(later->bars.size(), 2u);

  server = false;  // seen by the Expert Advisor's next timer or request
  const auto offline = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, behind, kCount);
  ASSERT_TRUE(offline.has_value()) << terminal->last_error().text;
  EXPECT_FALSE(offline->later_only) << "while the server is away";
  EXPECT_EQ(offline->bars.size(), window->size());
  server = true;
  const auto back = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, behind, kCount);
  ASSERT_TRUE(back.has_value()) << terminal->last_error().text;
  EXPECT_FALSE(back->later_only) << "the first read after the server came back";
  EXPECT_EQ(back->bars.size(), window->size());
  const auto again = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, behind, kCount);
  ASSERT_TRUE(again.has_value()) << terminal->last_error().text;
  EXPECT_TRUE(again->later_only);
  EXPECT_EQ(again->bars.size(), 2u);
}

// An Expert Advisor that does not offer the method (here one speaking version 1) is never asked it:
// the default's whole window, from copy_rates_from_pos.
TEST(LinkExpertClosedRates, AnExpertAdvisorWithoutTheMethodGetsTheWholeWindowAsked) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.program_version = 1;
  ExpertHarness expert(*sim, clock, options);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  ASSERT_EQ(terminal->protocol_version(), 1);
  const auto window = sim->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 1, kCount);
  ASSERT_TRUE(window.has_value());
  for (const int64_t after : {kNone, window->back().time}) {
    const auto got = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, after, kCount);
    ASSERT_TRUE(got.has_value()) << terminal->last_error().text;
    EXPECT_FALSE(got->later_only);
    EXPECT_EQ(got->window, window->size());
    ASSERT_EQ(got->bars.size(), window->size());
    EXPECT_EQ(got->bars.back().time, window->back().time);
  }
}

// The broker's clock moves from UTC+2 to UTC+3 between two reads: the bars held were put in UTC with the
// old offset, so the next read is whole, as copy_rates_from_pos reads it, rather than later bars put in
// UTC with the new one (which would skip an hour of bars without a gap in their times).
TEST(LinkExpertClosedRates, AServerOffsetChangeMakesTheNextReadWhole) {
  constexpr int64_t kChange = 1774746000;  // 2026-03-29 01:00 UTC, European summer time
  ManualClock clock(static_cast<double>(kChange - 600));
  auto sim = demo(clock);
  ExpertOptions options;
  options.terminal.server_offset = [](int64_t utc) { return utc < kChange ? int64_t{7200} : int64_t{10800}; };
  ExpertHarness expert(*sim, clock, options);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto first = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, kNone, kCount);
  ASSERT_TRUE(first.has_value() && !first->bars.empty()) << terminal->last_error().text;
  const auto held = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, first->bars.back().time, kCount);
  ASSERT_TRUE(held.has_value()) << terminal->last_error().text;
  EXPECT_TRUE(held->later_only);

  clock.advance(1200);
  const auto after = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, first->bars.back().time, kCount);
  ASSERT_TRUE(after.has_value()) << terminal->last_error().text;
  EXPECT_FALSE(after->later_only);
  const auto whole = terminal->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 1, kCount);
  ASSERT_TRUE(whole.has_value()) << terminal->last_error().text;
  ASSERT_EQ(after->bars.size(), whole->size());
  for (size_t i = 0; i < whole->size(); ++i) EXPECT_EQ(after->bars[i].time, (*whole)[i].time) << i;
  // Then later bars again, in the new offset.
  const auto next = terminal->copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, after->bars.back().time, kCount);
  ASSERT_TRUE(next.has_value()) << terminal->last_error().text;
  EXPECT_TRUE(next->later_only);
}

}  // namespace closed_rates
}  // namespace veltrano::testing
