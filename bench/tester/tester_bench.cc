// A year of one symbol through the tester, one run per benchmark (each takes seconds), against the
// yardsticks measured in the same sitting: a plain loop that reads the same M1 export and walks two EMAs
// and an RSI over its closes with a fixed stop and target (BM_PlainStrategyLoop, a stand-in for the
// standard-library Python script bench/tester/plain_loop.py), and a plain parse of the export
// (BM_PlainExportParse). Goals, as ratios in one sitting: strategy mode at or under the Python loop
// (not met: see docs/tester.md), auto mode at a 30 s interval under a quarter of 19 s, the export loaded
// (BM_LoadExport) within 1.5x of the plain parse, a run's memory without the export under 20 MiB (the
// run_mib counter: the rise of the peak resident size over the run, less the export's bars), and a
// complete search of 1,000 year-long sets under 3 minutes on 15 cores (BM_Search1000YearStrategy).
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateways/mt5/terminal.h"
#include "history/bar_input.h"
#include "optimizer/search.h"
#include "optimizer/search_setup.h"
#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

// Resident sizes of this process in KiB: now and the peak since the last reset_peak.
int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string name;
  int64_t value = 0;
  while (in >> name) {
    if (name == key) {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The memory a run adds over what the process held before it (peak, MiB), less `export_bytes`.
struct RunMemory {
  int64_t before_kib = 0;
  RunMemory() {
    reset_peak();
    before_kib = status_kib("VmRSS:");
  }
  double mib(double export_bytes) const {
    return (static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024.0 - export_bytes) / (1024.0 * 1024.0);
  }
};

void report(benchmark::State& state, const TestResult& r) {
  state.counters["cycles"] = static_cast<double>(r.cycles);
  state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(r.cycles), benchmark::Counter::kIsRate);
  state.counters["trades"] = static_cast<double>(r.trades.size());
}

void BM_StrategyModeYearGenerated(benchmark::State& state) {
  TestOptions o;
  o.mode = Mode::Strategy;
  o.days = 365;
  for (auto _ : state) {
    const RunMemory memory;
    report(state, run_test(o));
    state.counters["run_mib"] = memory.mib(0.0);
  }
}
BENCHMARK(BM_StrategyModeYearGenerated)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr double kYearBars = (365 + 32) * 1440.0;

// A year and a month of M1 bars written as an export once, then replayed: the month is the warm-up.
fs::path year_of_bars() {
  const fs::path folder = fs::temp_directory_path() / "veltrano-tester-bench";
  const fs::path file = folder / "Volatility 75 Index" / "M1.csv";
  if (fs::exists(file)) return folder;
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  uint64_t x = 88172645463325252ULL;
  double price = 400000.0;
  const int64_t start = 1767571200 - 32 * 86400;
  char line[200];
  for (int64_t i = 0; i < (365 + 32) * 1440; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53 - 0.5;
    const double open = price;
    const double close = open * (1.0 + u * 0.004);
    const int64_t t = start + i * 60;
    const int64_t days = t / 86400;
    // Civil date of `days` since the epoch.
    const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    std::snprintf(line, sizeof line, "%04lld.%02lld.%02lld\t%02lld:%02lld:00\t%.2f\t%.2f\t%.2f\t%.2f\t30\t0\t150\n",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(t % 86400 / 3600), static_cast<long long>(t % 3600 / 60), open,
                  std::max(open, close) * 1.0004, std::min(open, close) * 0.9996, close);
    out << line;
    price = close;
  }
  return folder;
}

void BM_StrategyModeYearReplayed(benchmark::State& state) {
  TestOptions o;
  o.mode = Mode::Strategy;
  o.source = Source::History;
  o.history = year_of_bars();
  o.days = 365;
  for (auto _ : state) {
    const RunMemory memory;
    report(state, run_test(o));
    // The export's bars as the simulator replays them: the file's size is no part of a run.
    state.counters["run_mib"] = memory.mib(kYearBars * sizeof(veltrano::mt5::Rate));
  }
}
BENCHMARK(BM_StrategyModeYearReplayed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AutoModeYear(benchmark::State& state) {
  TestOptions o;
  o.days = 365;
  o.interval = 30;
  for (auto _ : state) {
    const RunMemory memory;
    report(state, run_test(o));
    state.counters["run_mib"] = memory.mib(0.0);
  }
}
BENCHMARK(BM_AutoModeYear)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A complete search in strategy mode over the replayed year: range(0) sets on range(1) jobs (0: every
// core). The goal is 1,000 sets in under 3 minutes on 15 cores; `projected_1000_on_15_s` extrapolates
// from the sets a second per job measured here (the runs share nothing, so they scale with cores until
// memory bandwidth says otherwise).
void BM_SearchYearStrategy(benchmark::State& state) {
  const int64_t sets = state.range(0);
  const int jobs = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string search_text = R"({"test": {"history": ")" + year_of_bars().string() +
                                R"(", "mode": "strategy", "days": 365},
      "parameters": {"strategy.reward_risk": {"from": 1.5, "to": )" + std::to_string(1.5 + 0.1 * static_cast<double>(sets - 1)) +
                                R"(, "step": 0.1}}})";
  const optimizer::SearchSetup setup = optimizer::parse_search(search_text, fs::path());
  double seconds = 0;
  for (auto _ : state) {
    optimizer::SearchRun run;
    run.evaluate = optimizer::local_evaluator(jobs);
    const auto started = std::chrono::steady_clock::now();
    const optimizer::SearchResult r = optimizer::run_search(setup, run);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(r.sets.data());
    state.counters["sets"] = static_cast<double>(r.sets.size());
  }
  const double per_job = static_cast<double>(sets) / seconds / jobs;
  state.counters["projected_1000_on_15_s"] = 1000.0 / (per_job * 15.0);
  state.counters["jobs"] = jobs;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  state.counters["sets_per_s"] = benchmark::Counter(static_cast<double>(sets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchYearStrategy)->Args({8, 4})->Args({15, 15})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The goal itself, measured whole rather than extrapolated: a complete search of 1,000 sets (10 x 10 x 10
// of three strategy thresholds), each the replayed year in strategy mode, on every core of the machine.
// Run it alone (--benchmark_filter=Search1000): it takes minutes, and the machine must be otherwise idle.
void BM_Search1000YearStrategy(benchmark::State& state) {
  const int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string search_text = R"({"test": {"history": ")" + year_of_bars().string() +
                                  R"(", "mode": "strategy", "days": 365},
      "parameters": {"strategy.reward_risk": {"from": 1.5, "to": 6.0, "step": 0.5},
                     "strategy.rsi_buy_min": {"from": 30, "to": 48, "step": 2},
                     "strategy.rsi_sell_max": {"from": 52, "to": 70, "step": 2}}})";
  const optimizer::SearchSetup setup = optimizer::parse_search(search_text, fs::path());
  for (auto _ : state) {
    optimizer::SearchRun run;
    run.evaluate = optimizer::local_evaluator(jobs);
    const optimizer::SearchResult r = optimizer::run_search(setup, run);
    benchmark::DoNotOptimize(r.sets.data());
    state.counters["sets"] = static_cast<double>(r.sets.size());
  }
  state.counters["jobs"] = jobs;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_Search1000YearStrategy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

fs::path year_file() { return year_of_bars() / "Volatility 75 Index" / "M1.csv"; }

std::string whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(fs::file_size(file)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The export as the tester loads it: every row checked, times moved to UTC.
void BM_LoadExport(benchmark::State& state) {
  const fs::path file = year_file();
  for (auto _ : state) {
    const auto bars = history::load_bar_export(file, 0);
    benchmark::DoNotOptimize(bars.data());
    state.counters["bars"] = static_cast<double>(bars.size());
  }
}
BENCHMARK(BM_LoadExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// One row of the export: opening time and the four prices, parsed without any check.
struct PlainBar {
  int64_t time;
  double open, high, low, close;
};

std::vector<PlainBar> plain_parse(const std::string& text) {
  std::vector<PlainBar> bars;
  const char* p = text.data();
  const char* end = p + text.size();
  p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))) + 1;  // the header
  while (p < end) {
    PlainBar b{};
    const int y = std::atoi(p), mo = std::atoi(p + 5), d = std::atoi(p + 8);
    const int h = std::atoi(p + 11), mi = std::atoi(p + 14);
    const int64_t days = (y - 1970) * 365 + (y - 1969) / 4 + (mo - 1) * 31 + d;  // monotonic, not a calendar
    b.time = days * 86400 + h * 3600 + mi * 60;
    const char* q = p + 20;
    for (double* field : {&b.open, &b.high, &b.low, &b.close}) q = std::from_chars(q, end, *field).ptr + 1;
    bars.push_back(b);
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(end - q));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return bars;
}

void BM_PlainExportParse(benchmark::State& state) {
  const fs::path file = year_file();
  for (auto _ : state) {
    const auto bars = plain_parse(whole_file(file));
    benchmark::DoNotOptimize(bars.data());
    state.counters["bars"] = static_cast<double>(bars.size());
  }
}
BENCHMARK(BM_PlainExportParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: read the export, walk EMA 20, EMA 50 and RSI 14 over the closes; buy when the fast EMA
// crosses above the slow one with the RSI under 70, sell on the cross below with the RSI above 30; a
// fixed stop and target of 1 % and 2 %, checked on every later bar's low and high.
void BM_PlainStrategyLoop(benchmark::State& state) {
  const fs::path file = year_file();
  for (auto _ : state) {
    const auto bars = plain_parse(whole_file(file));
    const double kf = 2.0 / 21.0, ks = 2.0 / 51.0;
    double fast = bars.front().close, slow = fast, gain = 0.0, loss = 0.0, previous = fast;
    int side = 0, trades = 0;
    double stop = 0.0, target = 0.0, profit = 0.0, entry = 0.0;
    bool above = false;
    for (size_t i = 1; i < bars.size(); ++i) {
      const PlainBar& b = bars[i];
      if (side != 0) {
        const bool stopped = side > 0 ? b.low <= stop : b.high >= stop;
        const bool reached = side > 0 ? b.high >= target : b.low <= target;
        if (stopped || reached) {
          const double exit = stopped ? stop : target;
          profit += side * (exit - entry);
          side = 0;
          ++trades;
        }
      }
      fast += kf * (b.close - fast);
      slow += ks * (b.close - slow);
      const double change = b.close - previous;
      previous = b.close;
      gain = (gain * 13.0 + std::max(change, 0.0)) / 14.0;
      loss = (loss * 13.0 + std::max(-change, 0.0)) / 14.0;
      const double rsi = loss == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
      const bool now_above = fast > slow;
      if (side == 0 && i > 50 && now_above != above) {
        if (now_above && rsi < 70.0) side = 1;
        if (!now_above && rsi > 30.0) side = -1;
        if (side != 0) {
          entry = b.close;
          stop = entry * (1.0 - side * 0.01);
          target = entry * (1.0 + side * 0.02);
        }
      }
      above = now_above;
    }
    benchmark::DoNotOptimize(profit);
    state.counters["trades"] = trades;
  }
}
BENCHMARK(BM_PlainStrategyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrano::tester
