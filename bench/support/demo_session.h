#pragma once
// A TradingApi connected to the demo account of an in-memory simulator, with its dispatcher, its
// settings (and protection key) in a temporary folder removed at the end, on a manual clock. The
// benchmarks of the API, of the transport and of the tester's callers share it.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::bench {

class DemoSession {
 public:
  // `alerts`: what the API tells the alerts (none by default).
  explicit DemoSession(std::shared_ptr<AlertOutlet> alerts = nullptr) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("veltrano-bench-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    setenv("VELTRANO_KEY_FILE", (folder_ / "protection.key").c_str(), 1);
    TradingApiDeps deps;
    deps.config_folder = folder_ / "settings";
    deps.guard_folder = folder_ / "guard";  // the guard stays off unless a benchmark sets its rules
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.alerts = std::move(alerts);
    deps.gateway_factory = [](GatewayKind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
      sim::SimSettings settings;
      settings.fast_password_hash = true;
      return std::make_unique<MT5Gateway>(std::make_unique<sim::SimulatedTerminal>(clock, settings), clock);
    };
    api_ = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher_ = std::make_unique<Dispatcher>(*api_);
    const Json answer = api_->connect(
        Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001}, {"password", "demo"}});
    if (!answer.value("connected", false)) throw Error("connexion impossible: " + answer.dump());
  }
  ~DemoSession() {
    api_->shutdown();
    dispatcher_.reset();
    api_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  const Dispatcher& dispatcher() const { return *dispatcher_; }
  TradingApi& api() { return *api_; }
  // A folder of the session's own, for what a benchmark adds beside the settings.
  const std::filesystem::path& folder() const { return folder_; }

  ManualClock clock{1767621600.0};  // a Monday afternoon: every market open

 private:
  std::filesystem::path folder_;
  std::unique_ptr<TradingApi> api_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace veltrano::bench
