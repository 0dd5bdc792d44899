// The simulated terminal's budgets: 220 bars from copy_rates_from_pos within 20 us, and the history of
// every symbol held in memory under 100 MB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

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

// A data folder whose state file already holds `trades` closed trades (an opening and a closing deal each)
// of the logged-in account 1.
std::filesystem::path folder_with_history(int64_t trades) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("veltrano-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  nlohmann::json deals = nlohmann::json::array();
  deals.push_back({{"ticket", 1}, {"time", 1767000000}, {"type", 2}, {"entry", 0}, {"profit", 10000.0},
                   {"comment", "Depot initial"}});
  int64_t ticket = 2;
  for (int64_t i = 0; i < trades; ++i) {
    const int64_t position = 1000 + i;
    const int64_t t = 1767000000 + i * 60;
    deals.push_back({{"ticket", ticket++}, {"order", position}, {"time", t}, {"type", 0}, {"entry", 0},
                     {"magic", 750024}, {"position_id", position}, {"reason", 3}, {"volume", 0.01},
                     {"price", 400000.0}, {"symbol", "Volatility 75 Index"}, {"comment", "Veltrano manual trade"}});
    deals.push_back({{"ticket", ticket++}, {"order", position + 1}, {"time", t + 30}, {"type", 1}, {"entry", 1},
                     {"magic", 750024}, {"position_id", position}, {"reason", 3}, {"volume", 0.01},
                     {"price", 400010.0}, {"profit", 0.1}, {"symbol", "Volatility 75 Index"},
                     {"comment", "Veltrano manual trade"}});
  }
  const nlohmann::json state = {
      {"format", 1},          {"server", "Veltrano-Demo"},        {"session_login", 1},
      {"next_order", 1000 + trades + 1}, {"next_deal", ticket}, {"prices", nlohmann::json::object()},
      {"accounts",
       {{{"login", 1}, {"password_hash", "none"}, {"name", "Demo 1"}, {"server", "Veltrano-Demo"},
         {"currency", "USD"}, {"leverage", 100}, {"balance", 10000.0}, {"credit", 0.0},
         {"positions", nlohmann::json::array()}, {"deals", deals}}}}};
  std::ofstream(dir / SimulatedTerminal::STATE_FILE) << state.dump(2);
  return dir;
}

// An order and its close on the demo broker's own files (state file and journal on the disk, flushed at
// each change), after `trades` closed trades: the cost must not grow with the history.
void BM_OrderAndCloseAfterTrades(benchmark::State& state) {
  const auto dir = folder_with_history(state.range(0));
  {
    ManualClock clock(WEDNESDAY_NOON);
    const size_t heap_before = mallinfo2().uordblks;
    veltrano::sim::SimSettings settings;
    settings.data_dir = dir;
    settings.fast_password_hash = true;
    SimulatedTerminal t(clock, settings);
    (void)t.take_notices();
    if (!t.initialize({})) state.SkipWithError(t.last_error().text.c_str());
    mt5::TradeRequest buy;
    buy.action = mt5::TRADE_ACTION_DEAL;
    buy.symbol = "Volatility 75 Index";
    buy.volume = 0.01;
    buy.type = mt5::ORDER_TYPE_BUY;
    buy.deviation = 30;
    buy.type_filling = mt5::ORDER_FILLING_IOC;
    mt5::TradeRequest close = buy;
    close.type = mt5::ORDER_TYPE_SELL;
    for (auto _ : state) {
      clock.advance(1.0);
      const auto opened = t.order_send(buy);
      if (!opened || opened->retcode != mt5::TRADE_RETCODE_DONE) {
        state.SkipWithError("order refused");
        break;
      }
      close.position = opened->order;
      const auto closed = t.order_send(close);
      if (!closed || closed->retcode != mt5::TRADE_RETCODE_DONE) {
        state.SkipWithError("close refused");
        break;
      }
    }
    state.counters["heap_MB"] = static_cast<double>(mallinfo2().uordblks - heap_before) / 1e6;
    std::error_code ec;
    state.counters["state_MB"] =
        static_cast<double>(std::filesystem::file_size(dir / SimulatedTerminal::STATE_FILE, ec)) / 1e6;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderAndCloseAfterTrades)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The reads of one AUTO cycle of the tester at one clock time (a minute after the last), with one open
// position and `trades` closed trades in the account's history: what the simulator costs a cycle.
void BM_AutoCycleReads(benchmark::State& state) {
  ManualClock clock(WEDNESDAY_NOON);
  nlohmann::json deals = nlohmann::json::array();
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int64_t t = 1767000000 + i * 60;
    deals.push_back({{"ticket", 2 * i + 1}, {"time", t}, {"type", 0}, {"entry", 0}, {"position_id", 1000 + i},
                     {"volume", 0.01}, {"price", 400000.0}, {"symbol", "Volatility 75 Index"}});
    deals.push_back({{"ticket", 2 * i + 2}, {"time", t + 30}, {"type", 1}, {"entry", 1}, {"position_id", 1000 + i},
                     {"volume", 0.01}, {"price", 400010.0}, {"profit", 0.1}, {"symbol", "Volatility 75 Index"}});
  }
  const nlohmann::json scenario = {
      {"account", {{"login", 1}, {"password", "p"}, {"balance", 10000}}},
      {"connected", true},
      {"positions", {{{"ticket", 900000}, {"symbol", "Volatility 75 Index"}, {"type", "buy"}, {"volume", 0.01},
                      {"price_open", 400000.0}, {"sl", 1.0}, {"time", 1767787000}}}},
      {"deals", deals}};
  auto t = SimulatedTerminal::from_scenario_json(clock, scenario.dump());
  const std::string symbol = "Volatility 75 Index";
  for (auto _ : state) {
    clock.advance(60.0);
    const double now = clock.now();
    benchmark::DoNotOptimize(t->account_info());
    benchmark::DoNotOptimize(t->terminal_info());
    benchmark::DoNotOptimize(t->positions_get());
    benchmark::DoNotOptimize(t->symbols_get());
    benchmark::DoNotOptimize(t->copy_closed_rates_after(symbol, mt5::TIMEFRAME_M1, static_cast<int64_t>(now) - 120, 220));
    benchmark::DoNotOptimize(t->orders_get());
    benchmark::DoNotOptimize(t->history_deals_get(now - 86400.0, now));
    benchmark::DoNotOptimize(t->positions_get());
    benchmark::DoNotOptimize(t->terminal_info());
    benchmark::DoNotOptimize(t->symbols_get());
    benchmark::DoNotOptimize(t->positions_get());
    benchmark::DoNotOptimize(t->account_info());
  }
}
BENCHMARK(BM_AutoCycleReads)->Arg(0)->Arg(10000);

// A clean stop folds the journal into the snapshot: the one cost that grows with the history.
void BM_CleanStopAfterTrades(benchmark::State& state) {
  const auto dir = folder_with_history(state.range(0));
  ManualClock clock(WEDNESDAY_NOON);
  veltrano::sim::SimSettings settings;
  settings.data_dir = dir;
  settings.fast_password_hash = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<SimulatedTerminal>(clock, settings);
    (void)t->initialize({});
    state.ResumeTiming();
    t->shutdown();
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CleanStopAfterTrades)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
