// analysis_candles of one symbol against the simulated terminal: one symbol-list request, one selection
// and nine bar requests of 220 bars, each bar checked into a Candle.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"

namespace {

constexpr double kWednesdayNoon = 1767787200.0;

std::unique_ptr<veltrano::MT5Gateway> connected_gateway(const veltrano::Clock& clock) {
  auto terminal = veltrano::sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"account": {"login": 5001, "password": "demo", "balance": 10000}})");
  auto gateway = std::make_unique<veltrano::MT5Gateway>(std::move(terminal), clock);
  veltrano::BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.login = 5001;
  fields.server = "Veltrano-Demo";
  if (!gateway->connect(veltrano::BrokerConfig(fields), "demo").connected) return nullptr;
  return gateway;
}

// The clock stands still: every call sees the same history.
void BM_AnalysisCandles(benchmark::State& state) {
  veltrano::ManualClock clock(kWednesdayNoon);
  auto gateway = connected_gateway(clock);
  if (!gateway) {
    state.SkipWithError("connexion au simulateur impossible");
    return;
  }
  gateway->analysis_candles("Volatility 75 Index", 220);  // history generated before timing
  for (auto _ : state) {
    auto map = gateway->analysis_candles("Volatility 75 Index", 220);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_AnalysisCandles)->Unit(benchmark::kMicrosecond);

// The clock moves two seconds per call, so each call sees a new tick as it would on a live dashboard.
void BM_AnalysisCandlesLive(benchmark::State& state) {
  veltrano::ManualClock clock(kWednesdayNoon);
  auto gateway = connected_gateway(clock);
  if (!gateway) {
    state.SkipWithError("connexion au simulateur impossible");
    return;
  }
  gateway->analysis_candles("Volatility 75 Index", 220);
  for (auto _ : state) {
    clock.advance(2.0);
    auto map = gateway->analysis_candles("Volatility 75 Index", 220);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_AnalysisCandlesLive)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
