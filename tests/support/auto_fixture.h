#pragma once
// A TradingApi over the fake broker on a manual clock, with scripted strategy plans, for the AUTO TRADE
// tests. No worker thread unless asked for: cycles are driven through tick_worker_once(), as the worker
// would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "api/trading_api.h"
#include "common/clock.h"
#include "config/broker_config.h"
#include "support/fake_gateway.h"
#include "support/fake_gateway_factory.h"

namespace veltrano::testing {

inline PlanView buy_plan(int confidence = 100) {
  PlanView plan;
  plan.signal = "BUY";
  plan.confidence = confidence;
  plan.entry = 100.0;
  plan.invalidation = 99.0;
  plan.take_profits = {101.0, 102.2};
  plan.reasons = {"EMA H1 alignees BUY", "BOS M15 confirme", "RSI M5 valide", "Declencheur M1 confirme"};
  return plan;
}

inline PlanView no_trade_plan(int confidence, std::vector<std::string> reasons) {
  PlanView plan;
  plan.confidence = confidence;
  plan.reasons = std::move(reasons);
  return plan;
}

class AutoTradeFixture : public ::testing::Test {
 protected:
  AutoTradeFixture() {
    broker->script.symbols = {"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index", "EURUSD"};
    broker->script.default_symbol = "EURUSD";
    std::random_device random;
    folder = std::filesystem::temp_directory_path() /
             ("veltrano-auto-" + std::to_string(random()) + "-" + std::to_string(random()));
  }
  ~AutoTradeFixture() override {
    api.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void make_api(double auto_interval = 2.0, bool start_worker = false, WorkerWait wait = nullptr) {
    TradingApiDeps deps;
    deps.worker_wait = std::move(wait);
    deps.config_folder = folder;
    deps.gateway_factory = fake_gateway_factory(broker, factory);
    deps.alerts = alerts;
    deps.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.engines.engine = [](const std::string&, const MarketMap&) { return EngineView{}; };
    deps.engines.strategy = [this](const std::string& symbol, const MarketMap&) {
      std::lock_guard guard(plans_mutex);
      evaluated.push_back(symbol);
      auto it = plans.find(symbol);
      return it == plans.end() ? plan : it->second;
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), start_worker, auto_interval);
  }

  Json connect(BrokerConfigFields fields = {}) {
    if (fields.platform.empty()) fields.platform = "MT5";
    fields.login = 123456;
    fields.server = "Demo";
    if (!api) make_api();
    return api->_connect(BrokerConfig(fields), "secret");
  }

  // One cycle as the worker runs it, the clock first moved past the due time.
  bool cycle() {
    clock.advance(api->auto_interval_seconds());
    return api->tick_worker_once();
  }

  Json status() { return api->_auto_status(); }
  std::string state() { return status()["state"].get<std::string>(); }
  std::string message() { return status()["message"].get<std::string>(); }

  // Drains the journal through the dashboard refresh (the focus stays the default symbol).
  std::vector<std::string> journal() {
    std::vector<std::string> lines;
    const Json refresh = api->snapshot();
    for (const auto& line : refresh.at("logs")) lines.push_back(line.get<std::string>());
    return lines;
  }

  ManualClock clock;
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<FakeFactoryLog> factory = std::make_shared<FakeFactoryLog>();
  std::map<std::string, std::string> env;
  PlanView plan = no_trade_plan(0, {"EMA 50/200 H1 non alignees"});
  std::map<std::string, PlanView> plans;  // per symbol; others get `plan`
  std::vector<std::string> evaluated;     // symbols handed to the strategy, in order
  std::mutex plans_mutex;                 // guards plan, plans and evaluated when a worker runs
  std::filesystem::path folder;
  std::shared_ptr<AlertOutlet> alerts;  // what the API tells the alerts; none unless set before make_api
  std::unique_ptr<TradingApi> api;
};

}  // namespace veltrano::testing
