// A year of one symbol through the tester, one run per benchmark (each takes seconds). Goals on one core:
// strategy mode under 5 s, auto mode at a 30 s interval under 60 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

void report(benchmark::State& state, const TestResult& r) {
  state.counters["cycles"] = static_cast<double>(r.cycles);
  state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(r.cycles), benchmark::Counter::kIsRate);
  state.counters["trades"] = static_cast<double>(r.trades.size());
}

void BM_StrategyModeYearGenerated(benchmark::State& state) {
  TestOptions o;
  o.mode = Mode::Strategy;
  o.days = 365;
  for (auto _ : state) report(state, run_test(o));
}
BENCHMARK(BM_StrategyModeYearGenerated)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
  for (auto _ : state) report(state, run_test(o));
}
BENCHMARK(BM_StrategyModeYearReplayed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AutoModeYear(benchmark::State& state) {
  TestOptions o;
  o.days = 365;
  o.interval = 30;
  for (auto _ : state) report(state, run_test(o));
}
BENCHMARK(BM_AutoModeYear)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace veltrano::tester
