// Pages waiting for the terminal's next event (terminal_events): a bounded number of them wait, the
// others answer at once so that a page open in many tabs cannot take every thread of the transport, and
// one event wakes them all (run under ThreadSanitizer by the test command).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/api_fixture.h"
#include "support/trading_api_peer.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

class TerminalEventsTest : public ApiFixture {};

TEST_F(TerminalEventsTest, BoundedWaitersAllWokenByOneEvent) {
  broker->events = std::make_shared<mt5::TerminalEvents>();
  broker->events->set_live(true);
  connect_mt5();
  const int bound = TradingApi::kMaxEventWaiters;
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < bound; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] { return api().terminal_events(0, 20'000); }));
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (TradingApiTestPeer::event_waiters(api()) < bound && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(TradingApiTestPeer::event_waiters(api()), bound);
  // One more answers at once with the counts as they are; the others still wait, and hold no lock.
  EXPECT_EQ(api().terminal_events(0, 20'000), (Json{{"events", true}, {"seq", 0}, {"trades", 0}, {"ticks", 0}}));
  EXPECT_TRUE(api().snapshot()["connected"].get<bool>());
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  broker->events->note_trade();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get()["trades"], 1);
  }
  EXPECT_EQ(TradingApiTestPeer::event_waiters(api()), 0);
}

}  // namespace
}  // namespace veltrano::testing
