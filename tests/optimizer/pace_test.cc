// AUTO TRADE keeps its pace while the page's search runs: the program's own worker on the simulated
// terminal behind the MT5 gateway, on the real clock, while a search started through the page's door
// (optimizer_start) keeps every core but one busy at the lowest priority. Timing-sensitive: labelled
// "timing", left out of the sanitizer stage, and asserted with room for a loaded two-core machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "optimizer/optimizer_service.h"
#include "support/scoped_env.h"
#include "support/sim_gateway.h"
#include "support/temp_folder.h"
#include "support/trading_api_peer.h"

namespace veltrano::testing {
namespace {

using optimizer::Json;

// The start of every cycle the worker ran, seen from the worker itself: each wake-up that follows a
// cycle finds the next due time moved on by the interval.
class CycleLog {
 public:
  void look(const TradingApi& api) {
    const double due = TradingApiTestPeer::next_due(api);
    std::lock_guard guard(mutex_);
    if (due != last_due_) {
      last_due_ = due;
      starts_.push_back(due - api.auto_interval_seconds());
    }
  }
  std::vector<double> starts_between(double from, double to) {
    std::lock_guard guard(mutex_);
    std::vector<double> out;
    for (double s : starts_) {
      if (s >= from && s <= to) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  double last_due_ = 0.0;
  std::vector<double> starts_;
};

TEST(AutoPaceDuringASearch, CyclesKeepTheirIntervalWhileEveryCoreButOneSearches) {
  TempFolder folder{"veltrano-optimizer-pace"};
  ScopedEnv key("VELTRANO_KEY_FILE", (folder.path() / "protection.key").string());
  const Clock& clock = system_clock();
  constexpr double kInterval = TradingApi::kMinAutoInterval;
  // The worker looks at the due time every kWorkerWakeup: that, not the interval, is its real period.
  constexpr double kPeriod = std::max(kInterval, TradingApi::kWorkerWakeup);

  CycleLog log;
  std::atomic<const TradingApi*> published{nullptr};
  TradingApiDeps deps;
  deps.config_folder = folder.path() / "settings";
  deps.gateway_factory = simulator_gateway_factory();
  deps.environment = [](const std::string&) { return std::nullopt; };
  // The program's own wait, with a look at the due time before each.
  deps.worker_wait = [&](StopEvent& stop, double seconds) {
    if (const TradingApi* api = published.load()) log.look(*api);
    return stop.wait_for(seconds);
  };
  TradingApi api(clock, std::move(deps), /*start_worker=*/true, kInterval);
  published = &api;

  // As the program wires it: saved settings from the API, every core but one.
  optimizer::OptimizerService search(optimizer::OptimizerServiceDeps{
      [&api] {
        const Json settings = api.risk_settings();
        return settings.value("ok", false) ? settings["settings"] : Json();
      },
      [&api](const Json& settings) { return api.update_risk_settings(settings); }, 0});
  register_extra_operations(search.operations());
  Dispatcher dispatcher(api);

  const Json connected = dispatcher.call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                                      {"login", 5001}, {"password", "demo"}}}));
  ASSERT_TRUE(connected.value("ok", false)) << connected.dump();
  const Json on = dispatcher.call("toggle_auto_trade", Json::array({true}));
  ASSERT_TRUE(on.value("ok", false)) << on.dump();

  // Far more sets than the window lasts, each a short generated test, so that every search thread is busy
  // from the first set to the end of the window.
  const Json setup{{"test", {{"symbols", {"Volatility 75 Index"}}, {"mode", "strategy"}, {"days", 7}, {"seed", 5}}},
                   {"parameters", {{"strategy.rsi_buy_min", {{"from", 0}, {"to", 100}, {"step", 1}}},
                                   {"strategy.reward_risk", {{"from", 1}, {"to", 10}, {"step", 0.1}}}}}};
  const Json started = dispatcher.call("optimizer_start", Json::array({setup}));
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  // The window opens once the search has tested a set: its threads are at work.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (search.status()["progress"]["done"].get<int64_t>() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the search tested no set";
    (void)search.wait_idle(std::chrono::milliseconds(10));
  }
  const double from = clock.monotonic();
  constexpr double kWindow = 2.0;
  (void)search.wait_idle(std::chrono::milliseconds(static_cast<int>(kWindow * 1000)));
  const double to = clock.monotonic();
  const Json during = search.status();
  EXPECT_EQ(during["state"], "running") << "the search ended inside the window: it proves nothing";
  const int64_t done = during["progress"]["done"].get<int64_t>();
  EXPECT_EQ(dispatcher.call("optimizer_cancel", Json::array())["ok"], true);
  ASSERT_TRUE(search.wait_idle(std::chrono::seconds(30)));

  const std::vector<double> starts = log.starts_between(from, to);
  const double expected = (to - from) / kPeriod;
  double widest = 0.0;
  for (size_t i = 1; i < starts.size(); ++i) widest = std::max(widest, starts[i] - starts[i - 1]);
  if (!starts.empty()) widest = std::max({widest, starts.front() - from, to - starts.back()});
  RecordProperty("cycles", static_cast<int>(starts.size()));
  RecordProperty("widest_gap_ms", static_cast<int>(widest * 1000));
  RecordProperty("sets_done", static_cast<int>(done));
  EXPECT_GE(static_cast<double>(starts.size()), expected / 2) << "cycles in " << (to - from) << " s";
  EXPECT_LE(widest, 3 * kPeriod) << "the longest wait between two cycles";
  EXPECT_TRUE(api.snapshot()["auto_status"]["enabled"].get<bool>());
  api.shutdown();
}

}  // namespace
}  // namespace veltrano::testing
