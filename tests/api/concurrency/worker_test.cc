// The worker thread and overlapping calls: shutdown while a cycle runs, shutdown from the worker
// itself, and page calls overlapping through the dispatcher. Run under ThreadSanitizer by
// scripts/checks/30-thread-sanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/api_fixture.h"
#include "api/dispatcher.h"
#include "support/trading_api_peer.h"

namespace veltrano::testing {
namespace {

// A gate the test opens and closes; each wait reports whether the stop event was set.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int passes = 0;
  bool parked = false;

  void allow(int n) {
    std::lock_guard guard(mutex);
    passes += n;
    cv.notify_all();
  }
  // Blocks until a pass is given or the stop event is set; never sleeps on the clock otherwise.
  bool wait(StopEvent& stop) {
    std::unique_lock guard(mutex);
    parked = true;
    cv.notify_all();
    while (passes == 0 && !stop.is_set()) cv.wait_for(guard, std::chrono::milliseconds(5));
    parked = false;
    if (passes > 0) --passes;
    return stop.is_set();
  }
};

class WorkerTest : public ApiFixture {
 protected:
  // Turns AUTO TRADE on without the supervisor's switch, so that the worker runs cycles.
  void force_auto_on() { TradingApiTestPeer::set_auto_trade(api(), true); }
};

TEST_F(WorkerTest, ShutdownEndsAWaitingWorkerAtOnce) {
  api(/*start_worker=*/true);
  connect_mt5();
  const auto start = std::chrono::steady_clock::now();
  api().shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(api().snapshot()["connected"]);
}

TEST_F(WorkerTest, TickRunsACycleOnlyWhenOnAndDue) {
  connect_mt5();
  EXPECT_FALSE(api().tick_worker_once()) << "AUTO TRADE is off";
  force_auto_on();
  EXPECT_TRUE(api().tick_worker_once()) << "due at once";
  EXPECT_DOUBLE_EQ(TradingApiTestPeer::next_due(api()), clock.monotonic() + 2.0);
  EXPECT_FALSE(api().tick_worker_once()) << "not due yet";
  clock.advance(1.99);
  EXPECT_FALSE(api().tick_worker_once());
  clock.advance(0.01);
  EXPECT_TRUE(api().tick_worker_once());
}

TEST_F(WorkerTest, AutoIntervalHasAFloor) {
  EXPECT_DOUBLE_EQ(api(false, 0.1).auto_interval_seconds(), 0.25);
}

TEST_F(WorkerTest, ShutdownWhileACycleRunsEndsTheWorkerAndThenTheGateway) {
  // The cycle's first gateway call blocks on the worker thread, with the API's lock held, until
  // shutdown has asked the worker to stop.
  auto gate = std::make_shared<Gate>();
  const std::thread::id test_thread = std::this_thread::get_id();
  std::promise<void> in_cycle;
  auto in_cycle_future = in_cycle.get_future();
  std::atomic<bool> blocked_once{false};
  api(true, 2.0, [gate](StopEvent& stop, double) { return gate->wait(stop); });
  connect_mt5();
  broker->on_call = [&](const std::string&) {
    if (std::this_thread::get_id() == test_thread || blocked_once.exchange(true)) return;
    in_cycle.set_value();
    while (!TradingApiTestPeer::stop_requested(api())) std::this_thread::yield();
  };
  force_auto_on();
  gate->allow(1);
  ASSERT_EQ(in_cycle_future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cycle made no gateway call";
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] { api().shutdown(); });
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(TradingApiTestPeer::worker_joinable(api())) << "the worker ended and was joined";
  EXPECT_FALSE(TradingApiTestPeer::auto_trade(api()));
  EXPECT_EQ(broker->count("shutdown"), 1);
  EXPECT_FALSE(api().snapshot()["connected"]);
}

TEST_F(WorkerTest, ShutdownFromTheWorkerThreadDoesNotWaitOnItself) {
  std::promise<void> done;
  auto done_future = done.get_future();
  // Published once construction is over, so the worker never reads the fixture while it is built.
  std::atomic<TradingApi*> self{nullptr};
  api(true, 2.0, [&](StopEvent& stop, double) {
    if (TradingApi* a = self.exchange(nullptr)) {
      a->shutdown();  // as a closed event delivered on the worker thread would
      done.set_value();
    }
    std::this_thread::yield();
    return stop.is_set();
  });
  connect_mt5();
  self = &api();
  ASSERT_EQ(done_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(api().snapshot()["connected"]);
}

TEST_F(WorkerTest, OverlappingCallsThroughTheDispatcher) {
  std::atomic<int> in_gateway{0};
  std::atomic<bool> overlap{false};
  // Set before any thread starts: the hook runs on every caller's thread and on the worker.
  broker->on_call = [&](const std::string&) {
    if (in_gateway.fetch_add(1) > 0) overlap = true;
    std::this_thread::yield();
    in_gateway.fetch_sub(1);
  };
  api(true, 0.25, [](StopEvent& stop, double) {
    std::this_thread::yield();
    return stop.is_set();
  });
  connect_mt5();
  force_auto_on();
  Dispatcher dispatcher(api());
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        Json answer;
        switch ((t + i) % 5) {
          case 0: answer = dispatcher.call("snapshot", Json::array()); break;
          case 1: answer = dispatcher.call("risk_settings", Json::array()); break;
          case 2: answer = dispatcher.call("scan", Json::array({""})); break;
          case 3: answer = dispatcher.call("integrations", Json::array()); break;
          default: answer = dispatcher.call("place_order", Json::array({"buy", "EURUSD", 0.1})); break;
        }
        if (!answer["ok"].get<bool>()) ++failures;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    clock.advance(0.5);
    std::this_thread::yield();
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  api().shutdown();
  EXPECT_FALSE(overlap.load()) << "two gateway calls ran at once";
  EXPECT_EQ(broker->calls_of("place_market").size() >= 48, true);
}

}  // namespace
}  // namespace veltrano::testing
