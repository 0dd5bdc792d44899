// AUTO TRADE with its real worker thread: shutdown while a cycle runs, from a page thread and from the
// worker itself, and page calls racing the worker (run under ThreadSanitizer by the test command).
//
// The worker's wake-up wait is injected: it moves the manual clock by the wake-up period and gives the
// stop event only a millisecond, so cycles come one after another without real half-second sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/auto_fixture.h"

namespace veltrano::testing {
namespace {

// A one-way gate a gateway call can be held at.
class Gate {
 public:
  void open() {
    {
      std::lock_guard guard(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex_);
    cv_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class AutoWorker : public AutoTradeFixture {
 protected:
  // With `clock_moves` false only the first cycle after switching on is ever due.
  void start(bool clock_moves = true) {
    make_api(0.25, /*start_worker=*/true, [this, clock_moves](StopEvent& stop, double seconds) {
      if (clock_moves) clock.advance(seconds);
      return stop.wait_for(0.001);
    });
    connect();
  }
};

TEST_F(AutoWorker, ShutdownFromAPageThreadWaitsForTheRunningCycle) {
  Gate cycle_entered;
  Gate release;
  broker->on_call = [&](const std::string& op) {
    if (op == "strategy_candles") {
      cycle_entered.open();
      release.wait();
    }
  };
  start(/*clock_moves=*/false);
  ASSERT_TRUE(api->toggle_auto_trade(true)["ok"].get<bool>());
  cycle_entered.wait();  // the worker holds the lock inside a cycle now

  std::atomic<bool> returned{false};
  std::thread page([&] {
    api->shutdown();
    returned = true;
  });
  release.open();
  page.join();
  EXPECT_TRUE(returned.load());

  // The cycle ran to its end before shutdown took the lock and closed the gateway.
  const auto calls = broker->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "shutdown");
  EXPECT_EQ(broker->count("strategy_candles"), 1);
  EXPECT_EQ(api->_auto_status()["state"], "WAITING_SIGNAL");  // the held cycle's own outcome
  EXPECT_FALSE(api->_auto_status()["enabled"].get<bool>());
  api.reset();  // joins the worker: it has ended, or this would hang
}

TEST_F(AutoWorker, ShutdownFromTheWorkerItselfDoesNotWaitOnItself) {
  Gate done;
  std::atomic<bool> shut{false};
  plan = buy_plan();
  broker->on_call = [&](const std::string& op) {
    // The order is the cycle's last gateway call: shut down from inside the cycle, on the worker.
    if (op == "place_market" && !shut.exchange(true)) {
      api->shutdown();
      done.open();
    }
  };
  start();
  api->toggle_auto_trade(true);
  done.wait();
  api.reset();
  EXPECT_EQ(broker->count("place_market"), 1);
  EXPECT_EQ(broker->count("shutdown"), 1);
}

TEST_F(AutoWorker, PageCallsInterleaveWithCycles) {
  broker->script.symbols = {"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index"};
  start();
  std::atomic<int> toggles{0};
  std::thread page([&] {
    for (int i = 0; i < 200; ++i) {
      api->toggle_auto_trade(i % 3 != 0);
      api->snapshot();
      ++toggles;
    }
    api->toggle_auto_trade(true);
  });
  page.join();
  // Cycles keep coming once the page is done; each one holds the lock whole.
  const int before = broker->count("execution_status");
  while (broker->count("execution_status") < before + 3) std::this_thread::yield();
  api->shutdown();
  EXPECT_EQ(toggles.load(), 200);
  EXPECT_FALSE(api->_auto_status()["enabled"].get<bool>());
}

}  // namespace
}  // namespace veltrano::testing
