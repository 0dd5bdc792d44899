// The news blackout's cost in an AUTO cycle: the rule over a busy two days of calendar (the events of
// every currency, as a read for all of them would bring), and the API's hook for a forex symbol with the
// calendar read once and kept, against the simulated terminal's scenario calendar.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "api/news_blackout.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

constexpr int64_t kNow = 1767621600;  // Monday 2026-01-05 14:00 UTC
const char* const kCurrencies[] = {"USD", "EUR", "GBP", "JPY", "CHF", "AUD", "CAD", "NZD", "CNY"};

// `n` events over two days, every currency and importance in turn.
std::vector<NewsEvent> busy_calendar(int n) {
  std::vector<NewsEvent> events;
  for (int i = 0; i < n; ++i) {
    events.push_back({"Event " + std::to_string(i), kCurrencies[i % 9], kNow - 86400 + i * (3 * 86400 / n), 1 + i % 3});
  }
  return events;
}

void BM_NewsPauseRule(benchmark::State& state) {
  const auto events = busy_calendar(static_cast<int>(state.range(0)));
  NewsBlackoutSettings settings;
  settings.enabled = true;
  settings.minutes_before = settings.minutes_after = 30;
  for (auto _ : state) benchmark::DoNotOptimize(news_pause(settings, events, "EURUSD", {"EUR", "USD"}, kNow));
}
BENCHMARK(BM_NewsPauseRule)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// The API's hook with the calendar kept: what a forex cycle pays for the blackout.
void BM_NewsPauseHook(benchmark::State& state) {
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() / ("veltrano-news-bench-" + std::to_string(random()));
  setenv("VELTRANO_KEY_FILE", (folder / "protection.key").c_str(), 1);
  Json calendar = Json::array();
  for (const NewsEvent& e : busy_calendar(500))
    calendar.push_back(Json{{"time", e.time}, {"name", e.name}, {"currency", e.currency}, {"importance", e.importance}});
  const std::string scenario =
      Json{{"default_symbols", false},
           {"symbols", Json::array({Json{{"name", "EURUSD"}, {"bid", 1.1}, {"ask", 1.1002}}})},
           {"account", Json{{"login", 5001}, {"password", "demo"}, {"logged_in", true}}},
           {"calendar", calendar}}
          .dump();
  ManualClock clock{static_cast<double>(kNow)};
  TradingApiDeps deps;
  deps.config_folder = folder / "settings";
  deps.environment = [](const std::string&) { return std::nullopt; };
  deps.gateway_factory = [&scenario, &clock](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
    return std::make_unique<MT5Gateway>(sim::SimulatedTerminal::from_scenario_json(clock, scenario), c);
  };
  {
    TradingApi api(clock, std::move(deps), /*start_worker=*/false);
    api.update_news_blackout(Json{{"enabled", true}, {"minutes_before", 30}, {"minutes_after", 30}, {"min_importance", "low"}});
    if (!api.connect(Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001}, {"password", "demo"}})
             .value("connected", false))
      throw Error("connexion impossible");
    for (auto _ : state) benchmark::DoNotOptimize(api._news_pause_locked("EURUSD"));
    api.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_NewsPauseHook)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrano
