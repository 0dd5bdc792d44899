#pragma once
// A TradingApi over a FakeBroker, a manual clock, a settings folder of its own, an environment map and
// scriptable analysis: the ground of the API's unit tests. No worker thread unless asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "support/fake_gateway.h"
#include "support/fake_gateway_factory.h"
#include "support/temp_folder.h"

namespace veltrano::testing {

// Engine reports and plans by symbol; an unknown symbol gets the defaults below, a symbol listed in
// `failing` throws. `on_engine`, when set, runs at the start of each engine report, outside `mutex`.
struct ScriptedAnalysis {
  std::function<void(const std::string& symbol)> on_engine;
  std::mutex mutex;
  std::map<std::string, int> confidence;
  std::map<std::string, std::string> direction;
  std::map<std::string, PlanView> plans;
  std::map<std::string, std::string> failing;
  PlanView default_plan;

  MarketEngines engines(std::shared_ptr<ScriptedAnalysis> self) {
    MarketEngines e;
    e.engine = [self](const std::string& symbol, const MarketMap&) {
      if (self->on_engine) self->on_engine(symbol);
      std::lock_guard guard(self->mutex);
      if (auto it = self->failing.find(symbol); it != self->failing.end()) throw Error(it->second);
      const int conf = self->confidence.count(symbol) ? self->confidence[symbol] : 0;
      const std::string dir = self->direction.count(symbol) ? self->direction[symbol] : "ATTENDRE";
      EngineView view;
      view.fields = Json{{"symbol", symbol}, {"direction", dir},  {"confidence", conf},
                         {"entry", nullptr},  {"zone", nullptr},   {"stop_loss", nullptr},
                         {"take_profits", Json::array()},          {"ratio", 0.0},
                         {"duration", "Intraday"},                 {"details", Json::array({"detail"})}};
      view.formatted = "RAPPORT " + symbol;
      return view;
    };
    e.strategy = [self](const std::string& symbol, const MarketMap&) {
      std::lock_guard guard(self->mutex);
      if (auto it = self->failing.find(symbol); it != self->failing.end()) throw Error(it->second);
      auto it = self->plans.find(symbol);
      return it == self->plans.end() ? self->default_plan : it->second;
    };
    return e;
  }
};

inline PlanView confirmed_buy(double entry = 100.0, double invalidation = 99.0, double second_target = 102.0) {
  PlanView plan;
  plan.signal = "BUY";
  plan.confidence = 100;
  plan.entry = entry;
  plan.invalidation = invalidation;
  plan.take_profits = {entry + (second_target - entry) / 2, second_target};
  plan.reasons = {"EMA H1 alignees BUY", "BOS M15 BUY", "RSI M5 ok", "Declencheur M1"};
  return plan;
}

// A call through the dispatcher that must succeed: its result, the test failing with the answer otherwise.
inline Json successful_call(const Dispatcher& dispatcher, const std::string& name, const Json& args) {
  const Json answer = dispatcher.call(name, args);
  EXPECT_TRUE(answer["ok"]) << name << ": " << answer.dump();
  return answer.value("result", Json());
}

class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() { setenv("VELTRANO_KEY_FILE", (folder.path() / "keys" / "protection.key").c_str(), 1); }

  // Builds the API (once); the fixture's fields may be changed before.
  TradingApi& api(bool start_worker = false, double auto_interval = 2.0, WorkerWait wait = {}) {
    if (!api_) {
      TradingApiDeps deps;
      deps.config_folder = folder.path() / "settings";
      deps.gateway_factory = fake_gateway_factory(broker, factory);
      auto env_copy = environment;
      deps.environment = [env_copy](const std::string& name) -> std::optional<std::string> {
        std::lock_guard guard(env_copy->mutex);
        auto it = env_copy->values.find(name);
        if (it == env_copy->values.end()) return std::nullopt;
        return it->second;
      };
      deps.engines = analysis->engines(analysis);
      deps.worker_wait = std::move(wait);
      deps.terminal_link = terminal_link;
      deps.terminal_link_status = terminal_link_status;
      deps.journal_folder = journal_folder;
      api_ = std::make_unique<TradingApi>(clock, std::move(deps), start_worker, auto_interval);
    }
    return *api_;
  }

  // Connects with an MT5 payload (or `payload`), asserting that the fake accepted it.
  Json connect_mt5(Json payload = Json{{"platform", "MT5"}, {"login", 123456}, {"password", "secret"},
                                       {"server", "Demo"}}) {
    Json result = api().connect(payload);
    EXPECT_TRUE(result.value("connected", false)) << result.dump();
    return result;
  }

  std::filesystem::path settings() const { return folder.path() / "settings"; }

  struct Environment {
    std::mutex mutex;
    std::map<std::string, std::string> values;
  };

  TempFolder folder;
  ManualClock clock;
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<FakeFactoryLog> factory = std::make_shared<FakeFactoryLog>();
  std::shared_ptr<Environment> environment = std::make_shared<Environment>();
  std::shared_ptr<ScriptedAnalysis> analysis = std::make_shared<ScriptedAnalysis>();
  std::optional<Json> terminal_link;  // what the program's terminal link tells the page
  std::function<Json()> terminal_link_status;  // and the paired Expert Advisor as it stands
  std::optional<std::filesystem::path> journal_folder;  // none: the event journal stays in memory
  std::unique_ptr<TradingApi> api_;
};

}  // namespace veltrano::testing
