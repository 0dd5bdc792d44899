#pragma once
// A TradingApi with its real gateway factory and real engines, whose MT4 bridge folder is a temporary
// folder: APPDATA points there for the fixture's life, so the factory's MT4Gateway reads exactly the
// folder that the test (or a simulated Expert Advisor) writes. No worker thread; a manual clock.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "api/trading_api.h"
#include "common/clock.h"
#include "gateways/mt4/mt4_gateway.h"

namespace veltrano::testing {

// Sets an environment variable for the fixture's life and restores what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

inline std::filesystem::path unique_temp_folder(const char* prefix) {
  std::random_device random;
  return std::filesystem::temp_directory_path() /
         (std::string(prefix) + std::to_string(random()) + "-" + std::to_string(random()));
}

class MT4ApiFixture : public ::testing::Test {
 protected:
  static constexpr double kNow = 1767787200.0;  // 2026-01-07 12:00:00 UTC

  MT4ApiFixture() { std::filesystem::create_directories(bridge_folder()); }
  ~MT4ApiFixture() override {
    api_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  TradingApi& api() {
    if (!api_) {
      TradingApiDeps deps;  // the program's MT4 gateway on the bridge folder, the real engines
      deps.gateway_factory = [](GatewayKind kind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
        if (kind != GatewayKind::MT4) return nullptr;
        return std::make_unique<MT4Gateway>(default_mt4_bridge_folder(), c);
      };
      deps.config_folder = root_ / "settings";
      deps.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
      api_ = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    }
    return *api_;
  }

  // Where the terminal's Expert Advisor writes, as the gateway finds it.
  std::filesystem::path bridge_folder() const { return default_mt4_bridge_folder(); }

  Json connect_mt4(int64_t login, const std::string& platform = "MT4") {
    return api().connect(Json{{"platform", platform}, {"login", login}, {"password", "inutile"}, {"server", "Demo"}});
  }

  std::filesystem::path root_ = unique_temp_folder("veltrano-mt4-api-");
  ScopedVariable appdata_{"APPDATA", (root_ / "appdata").string()};
  ScopedVariable key_file_{"VELTRANO_KEY_FILE", (root_ / "keys" / "protection.key").string()};
  ManualClock clock{kNow};
  std::unique_ptr<TradingApi> api_;
};

}  // namespace veltrano::testing
