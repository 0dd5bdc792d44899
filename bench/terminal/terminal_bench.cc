// The simulated terminal's budgets: 220 bars from copy_rates_from_pos within 20 us, and the history of
// every symbol held in memory under 100 MB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "common/clock.h"
#include "terminal_sim/market.h"
#include "terminal_sim/simulated_terminal.h"

namespace {

using veltrano::ManualClock;
using veltrano::sim::SimulatedTerminal;
namespace mt5 = veltrano::mt5;

constexpr double WEDNESDAY_NOON = 1767787200.0;

std::unique_ptr<SimulatedTerminal> logged_in(const ManualClock& clock) {
  auto t = SimulatedTerminal::from_scenario_json(
      clock, R"({"account": {"login": 1, "password": "p", "balance": 10000}, "connected": true})");
  return t;
}

// The clock stands still: the bars are served from the history already built.
void BM_CopyRates220(benchmark::State& state) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = logged_in(clock);
  t->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_H1, 1, 220);
  for (auto _ : state) {
    auto bars = t->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_H1, 1, 220);
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_CopyRates220);

// One second passes before each request: the tick (or two) since the last call is made first.
void BM_CopyRates220WithLiveTicks(benchmark::State& state) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = logged_in(clock);
  t->copy_rates_from_pos("Volatility 75 (1s) Index", mt5::TIMEFRAME_M1, 0, 220);
  for (auto _ : state) {
    clock.advance(1.0);
    auto bars = t->copy_rates_from_pos("Volatility 75 (1s) Index", mt5::TIMEFRAME_M1, 0, 220);
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_CopyRates220WithLiveTicks);

// The terminal side of one analysis map: the symbol list, a selection, nine bar requests of 220 closed bars.
void BM_AnalysisMapTerminalCalls(benchmark::State& state) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = logged_in(clock);
  t->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_H1, 1, 220);
  for (auto _ : state) {
    auto symbols = t->symbols_get();
    benchmark::DoNotOptimize(symbols);
    t->symbol_select("XAUUSD", true);
    for (int tf : veltrano::sim::TIMEFRAMES) {
      auto bars = t->copy_rates_from_pos("XAUUSD", tf, 1, 220);
      benchmark::DoNotOptimize(bars);
    }
  }
}
BENCHMARK(BM_AnalysisMapTerminalCalls);

// Building every symbol's history (what the first scan of all symbols pays), and the memory it holds.
void BM_EverySymbolsHistory(benchmark::State& state) {
  double history_mb = 0.0;
  double heap_mb = 0.0;
  for (auto _ : state) {
    ManualClock clock(WEDNESDAY_NOON);
    const size_t heap_before = mallinfo2().uordblks;
    auto t = logged_in(clock);
    const auto symbols = *t->symbols_get();
    for (const auto& s : symbols) {
      t->symbol_select(s.name, true);
      auto bars = t->copy_rates_from_pos(s.name, mt5::TIMEFRAME_M1, 0, 1);
      benchmark::DoNotOptimize(bars);
    }
    heap_mb = static_cast<double>(mallinfo2().uordblks - heap_before) / 1e6;
    history_mb = static_cast<double>(t->market_memory_bytes()) / 1e6;
  }
  state.counters["history_MB"] = history_mb;
  state.counters["heap_MB"] = heap_mb;
}
BENCHMARK(BM_EverySymbolsHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// A day of live ticks on every symbol, then the same memory figure: trimming keeps it bounded.
void BM_EverySymbolAfterADay(benchmark::State& state) {
  double heap_mb = 0.0;
  for (auto _ : state) {
    ManualClock clock(WEDNESDAY_NOON);
    const size_t heap_before = mallinfo2().uordblks;
    auto t = logged_in(clock);
    const auto symbols = *t->symbols_get();
    for (int hour = 0; hour < 24; ++hour) {
      clock.advance(3600.0);
      for (const auto& s : symbols) {
        t->symbol_select(s.name, true);
        auto tick = t->symbol_info_tick(s.name);
        benchmark::DoNotOptimize(tick);
      }
    }
    heap_mb = static_cast<double>(mallinfo2().uordblks - heap_before) / 1e6;
  }
  state.counters["heap_MB"] = heap_mb;
}
BENCHMARK(BM_EverySymbolAfterADay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
