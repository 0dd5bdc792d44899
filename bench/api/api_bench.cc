// A snapshot through the dispatcher (goal 50 us), a full 15-symbol scan, the first scan after connect
// (goal 20 ms), and a snapshot's latency while scans run back to back on another thread (goal: 99th
// percentile under 3 ms), with the real MT5 gateway on the simulated terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "support/demo_session.h"

namespace veltrano {
namespace {

using Session = bench::DemoSession;

const Json kSnapshotArgs = Json::array({"Volatility 75 Index", "M5"});

void BM_SnapshotThroughDispatcher(benchmark::State& state) {
  Session session;
  const bool moving = state.range(0) != 0;
  for (auto _ : state) {
    // With the clock moving, each refresh also brings a second of new ticks, as the page's rhythm does.
    if (moving) session.clock.advance(1.0);
    benchmark::DoNotOptimize(session.dispatcher().call("snapshot", kSnapshotArgs));
  }
}
BENCHMARK(BM_SnapshotThroughDispatcher)->ArgName("clock_moving")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A refresh with the account guard on (a daily and a trailing total loss): its pass reads the account and
// the day's deals and evaluates them at every refresh, its state file written only when it changed.
// Arg 0 is the same session with the guard off, the figure to compare with.
void BM_SnapshotWithGuard(benchmark::State& state) {
  Session session;
  const Json rules{{"daily_loss", {{"value", 5.0}, {"unit", "percent"}}},
                   {"total_loss", {{"value", 6.0}, {"unit", "percent"}, {"mode", "trailing"}}}};
  if (state.range(0) != 0 && !session.api().set_guard_rules(rules).value("ok", false)) throw Error("garde refuse");
  for (auto _ : state) {
    session.clock.advance(1.0);
    benchmark::DoNotOptimize(session.dispatcher().call("snapshot", kSnapshotArgs));
  }
}
BENCHMARK(BM_SnapshotWithGuard)->ArgName("guard")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same refresh called on TradingApi directly: the dispatcher's share is the difference.
void BM_SnapshotDirect(benchmark::State& state) {
  Session session;
  for (auto _ : state) benchmark::DoNotOptimize(session.api().snapshot("Volatility 75 Index", "M5"));
}
BENCHMARK(BM_SnapshotDirect)->Unit(benchmark::kMicrosecond);

// The gateway reads of one snapshot without the API, to tell the API's share from the gateway's.
void BM_SnapshotGatewayReadsOnly(benchmark::State& state) {
  ManualClock clock{1767621600.0};
  sim::SimSettings settings;
  settings.fast_password_hash = true;
  MT5Gateway gateway(std::make_unique<sim::SimulatedTerminal>(clock, settings), clock);
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.server = "Veltrano-Demo";
  fields.login = 5001;
  if (!gateway.connect(BrokerConfig(fields), "demo").connected) throw Error("connexion impossible");
  for (auto _ : state) {
    benchmark::DoNotOptimize(gateway.protect_profitable_positions(1.0));
    benchmark::DoNotOptimize(gateway.snapshot());
    const std::string symbol = gateway.resolve_symbol("Volatility 75 Index");
    benchmark::DoNotOptimize(gateway.chart_candles(symbol, "M5", 120));
    benchmark::DoNotOptimize(gateway.performance_metrics(30));
    benchmark::DoNotOptimize(gateway.account_metadata());
  }
  gateway.shutdown();
}
BENCHMARK(BM_SnapshotGatewayReadsOnly)->Unit(benchmark::kMicrosecond);

void BM_FullScan(benchmark::State& state) {
  Session session;
  size_t rows = 0;
  for (auto _ : state) {
    const Json answer = session.dispatcher().call("scan", Json::array({""}));
    rows = answer["result"].size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

// One AUTO TRADE cycle, which still runs in one hold of the lock: the longest a refresh can wait for it.
// The clock moves a cycle's interval each time, so that every cycle is due; after the first orders the
// limits hold the rest back, as they do on a real account.
void BM_AutoCycle(benchmark::State& state) {
  Session session;
  if (!session.api().toggle_auto_trade(true).value("ok", false)) throw Error("AUTO TRADE refuse");
  int ran = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session.clock.advance(session.api().auto_interval_seconds());
    state.ResumeTiming();
    ran += session.api().tick_worker_once() ? 1 : 0;
  }
  state.counters["cycles"] = ran;
  state.SetLabel(session.api()._auto_status().value("state", std::string()));
}
BENCHMARK(BM_AutoCycle)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same cycles with an alert destination taking every event: the alerts' watch reads the positions
// at every wake-up at most every 2 s (each cycle here) and hands its events over. The outlet only counts
// them, so what is measured is the API's share, not a hub's queue (bench/alerts).
class CountingAlerts final : public AlertOutlet {
 public:
  bool active() const override { return true; }
  void publish(const alerts::Event&) override { ++told; }
  std::atomic<int> told{0};
};

void BM_AutoCycleWithAlerts(benchmark::State& state) {
  const auto alerts = std::make_shared<CountingAlerts>();
  Session session(alerts);
  if (!session.api().toggle_auto_trade(true).value("ok", false)) throw Error("AUTO TRADE refuse");
  int ran = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session.clock.advance(session.api().auto_interval_seconds());
    state.ResumeTiming();
    ran += session.api().tick_worker_once() ? 1 : 0;
  }
  state.counters["cycles"] = ran;
  state.counters["events"] = alerts->told.load();
}
BENCHMARK(BM_AutoCycleWithAlerts)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The first scan of a session: the simulator builds each symbol's history when it is first read.
void BM_FirstScanAfterConnect(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<Session>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(session->dispatcher().call("scan", Json::array({""})));
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstScanAfterConnect)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each snapshot timed on its own, so that the counters give the tail, which is what a user sees.
void BM_SnapshotWhileScanning(benchmark::State& state) {
  Session session;
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::thread scanner([&] {
    while (!stop.load()) {
      session.dispatcher().call("scan", Json::array({""}));
      ++scans;
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(session.dispatcher().call("snapshot", kSnapshotArgs));
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  stop = true;
  scanner.join();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters["scans"] = scans.load();
}
BENCHMARK(BM_SnapshotWhileScanning)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace veltrano
