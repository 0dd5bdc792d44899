// How late AUTO TRADE's worker wakes while a search started through the page's door runs (every core but
// one, lowest priority), against the same worker alone: the program's own worker on the simulated
// terminal behind the MT5 gateway, on the real clock, AUTO on at its shortest interval. The worker looks
// at its due time every kWorkerWakeup; each look's lateness is its distance from the previous look less
// that wait, the cycle run in between included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"
#include "optimizer/optimizer_service.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

using optimizer::Json;

constexpr double kWindowSeconds = 3.0;

struct Looks {
  std::mutex mutex;
  std::vector<double> at;  // monotonic seconds of each look
};

void BM_AutoPaceDuringPageSearch(benchmark::State& state) {
  const bool searching = state.range(0) != 0;
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() / ("veltrano-bench-pace-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  setenv("VELTRANO_KEY_FILE", (folder / "protection.key").c_str(), 1);
  const Clock& clock = system_clock();
  static bool registered = false;
  // The page's operations join every dispatcher built after their registration: one service for the run.
  static optimizer::OptimizerService* service = nullptr;
  for (auto _ : state) {
    Looks looks;
    TradingApiDeps deps;
    deps.config_folder = folder / "settings";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      sim::SimSettings settings;
      settings.fast_password_hash = true;
      return std::make_unique<MT5Gateway>(std::make_unique<sim::SimulatedTerminal>(c, settings), c);
    };
    deps.worker_wait = [&looks, &clock](StopEvent& stop, double seconds) {
      {
        std::lock_guard guard(looks.mutex);
        looks.at.push_back(clock.monotonic());
      }
      return stop.wait_for(seconds);
    };
    TradingApi api(clock, std::move(deps), /*start_worker=*/true, TradingApi::kMinAutoInterval);
    optimizer::OptimizerService search(optimizer::OptimizerServiceDeps{{}, {}, 0});
    service = &search;
    if (!registered) {
      registered = true;
      register_extra_operations(std::vector<ExtraOperation>{
          ExtraOperation{"optimizer_start", {ArgRule{"search", ArgKind::object, Json::object()}},
                         [](const std::vector<Json>& v) { return service->start(v[0]); }},
          ExtraOperation{"optimizer_cancel", {}, [](const std::vector<Json>&) { return service->cancel(); }}});
    }
    Dispatcher dispatcher(api);
    (void)dispatcher.call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001},
                                                       {"password", "demo"}}}));
    if (!dispatcher.call("toggle_auto_trade", Json::array({true})).value("ok", false)) {
      state.SkipWithError("AUTO TRADE refused");
      break;
    }
    int64_t done = 0;
    if (searching) {
      const Json setup{{"test", {{"symbols", {"Volatility 75 Index"}}, {"mode", "strategy"}, {"days", 7}, {"seed", 5}}},
                       {"parameters", {{"strategy.rsi_buy_min", {{"from", 0}, {"to", 100}, {"step", 1}}},
                                       {"strategy.reward_risk", {{"from", 1}, {"to", 10}, {"step", 0.1}}}}}};
      (void)dispatcher.call("optimizer_start", Json::array({setup}));
      while (search.status()["progress"]["done"].get<int64_t>() == 0) (void)search.wait_idle(std::chrono::milliseconds(10));
    }
    const double from = clock.monotonic();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    const double to = clock.monotonic();
    if (searching) {
      done = search.status()["progress"]["done"].get<int64_t>();
      (void)dispatcher.call("optimizer_cancel", Json::array());
      (void)search.wait_idle(std::chrono::seconds(60));
    }
    api.shutdown();
    std::vector<double> late;
    {
      std::lock_guard guard(looks.mutex);
      for (size_t i = 1; i < looks.at.size(); ++i) {
        if (looks.at[i - 1] >= from && looks.at[i] <= to) late.push_back(looks.at[i] - looks.at[i - 1] - TradingApi::kWorkerWakeup);
      }
    }
    double sum = 0.0;
    double most = 0.0;
    for (double l : late) {
      sum += l;
      most = std::max(most, l);
    }
    state.counters["looks"] = static_cast<double>(late.size());
    state.counters["late_mean_ms"] = late.empty() ? 0.0 : sum / static_cast<double>(late.size()) * 1000.0;
    state.counters["late_max_ms"] = most * 1000.0;
    state.counters["sets_done"] = static_cast<double>(done);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    service = nullptr;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_AutoPaceDuringPageSearch)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace veltrano
