// The terminal link on loopback, the link peer serving the simulated terminal in the same process:
// - a small call's round trip (terminal_info; goal under 100 us);
// - a dashboard snapshot through the dispatcher and the link (goal under 2 ms with no added latency),
//   and at 15 ms a call, what a real terminal's timer costs and what the page feels; the round trips of
//   a connect and of a snapshot, counted at the peer (goals: 4 and 3), with a peer of version 2 and 1;
// - pairing while 50 silent local clients and 5 that reconnect as soon as they are closed keep trying,
//   with the program's own deadlines (goal under 2 s);
// - one refresh of the gateway's strategy map (five timeframes of 220 bars) after an M1 bar closed,
//   with the peer offering copy_closed_rates_after or not (the whole windows): time and answer bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano {
namespace {

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// The simulator logged in to the demo account, the listener, and the peer serving one from the other.
class Linked {
 public:
  explicit Linked(std::chrono::milliseconds latency, int version = link::kProtocolVersion, bool closed_rates = true) {
    sim::SimSettings settings;
    settings.fast_password_hash = true;
    terminal_ = std::make_unique<sim::SimulatedTerminal>(clock, settings);
    mt5::InitializeOptions login;
    login.login = 5001;
    login.password = "demo";
    login.server = "Veltrano-Demo";
    if (!terminal_->initialize(login)) throw Error("simulateur: connexion impossible");
    link::LinkListenerOptions lo;
    lo.port = 0;
    lo.token = kToken;
    lo.log = [](const std::string&) {};
    listener_ = std::make_unique<link::LinkListener>(lo);
    link::PeerOptions po;
    po.port = listener_->port();
    po.token = kToken;
    po.latency = latency;
    po.version = version;
    po.closed_rates = closed_rates;
    po.tap = [this](char direction, const std::string& line) {
      if (direction == '<') answer_bytes += static_cast<int64_t>(line.size()) + 1;
    };
    peer_ = std::make_unique<link::LinkPeer>(*terminal_, po);
    peer_->start();
  }
  ~Linked() { peer_->stop(); }
  link::LinkListener& listener() { return *listener_; }
  link::LinkPeer& peer() { return *peer_; }

  ManualClock clock{1767621600.0};  // a Monday afternoon: every market open
  std::atomic<int64_t> answer_bytes{0};  // every line the peer sent

 private:
  std::unique_ptr<sim::SimulatedTerminal> terminal_;
  std::unique_ptr<link::LinkListener> listener_;
  std::unique_ptr<link::LinkPeer> peer_;
};

void BM_LinkRoundTrip(benchmark::State& state) {
  Linked linked(std::chrono::milliseconds(0));
  link::LinkTerminal terminal(linked.listener());
  if (!terminal.initialize({})) throw Error("lien: " + terminal.last_error().text);
  for (auto _ : state) benchmark::DoNotOptimize(terminal.terminal_info());
}
BENCHMARK(BM_LinkRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_SnapshotThroughLink(benchmark::State& state) {
  Linked linked(std::chrono::milliseconds(state.range(0)), static_cast<int>(state.range(1)));
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() / ("veltrano-link-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  setenv("VELTRANO_KEY_FILE", (folder / "protection.key").c_str(), 1);
  {
    TradingApiDeps deps;
    deps.config_folder = folder / "settings";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [&linked](GatewayKind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
      return std::make_unique<MT5Gateway>(std::make_unique<link::LinkTerminal>(linked.listener()), clock);
    };
    TradingApi api(linked.clock, std::move(deps), /*start_worker=*/false);
    Dispatcher dispatcher(api);
    (void)linked.listener().wait_paired(std::chrono::seconds(5));
    const int before_connect = linked.peer().lines_received();
    const Json answer =
        api.connect(Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001}, {"password", "demo"}});
    if (!answer.value("connected", false)) throw Error("connexion impossible: " + answer.dump());
    const int connect_trips = linked.peer().lines_received() - before_connect;
    const Json args = Json::array({"Volatility 75 Index", "M5"});
    const int before = linked.peer().lines_received();
    int64_t snapshots = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(dispatcher.call("snapshot", args));
      ++snapshots;
    }
    state.counters["connect_trips"] = connect_trips;
    state.counters["snapshot_trips"] =
        static_cast<double>(linked.peer().lines_received() - before) / static_cast<double>(std::max<int64_t>(snapshots, 1));
    api.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SnapshotThroughLink)
    ->ArgNames({"latency_ms", "version"})
    ->Args({0, 2})
    ->Args({15, 2})
    ->Args({0, 1})
    ->Args({15, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StrategyMapThroughLink(benchmark::State& state) {
  const bool offered = state.range(0) != 0;
  Linked linked(std::chrono::milliseconds(0), link::kProtocolVersion, offered);
  MT5Gateway gateway(std::make_unique<link::LinkTerminal>(linked.listener()), linked.clock);
  (void)linked.listener().wait_paired(std::chrono::seconds(5));
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.login = 5001;
  fields.server = "Veltrano-Demo";
  if (!gateway.connect(BrokerConfig(fields), "demo").connected) throw Error("connexion impossible");
  const char* symbol = "Volatility 75 Index";
  if (gateway.strategy_market(symbol, 220).map->size() != 5) throw Error("carte de strategie incomplete");
  const int64_t before = linked.answer_bytes;
  int64_t refreshes = 0;
  for (auto _ : state) {
    linked.clock.advance(60);  // one M1 bar closes, as between two AUTO cycles
    benchmark::DoNotOptimize(gateway.strategy_market(symbol, 220));
    ++refreshes;
  }
  state.counters["answer_bytes"] =
      static_cast<double>(linked.answer_bytes - before) / static_cast<double>(std::max<int64_t>(refreshes, 1));
}
BENCHMARK(BM_StrategyMapThroughLink)->ArgName("offered")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// From the peer's first attempt to its pairing, while a crowd of local programs holds on to the port:
// 50 connections kept open in silence and 5 that connect again as soon as they are closed.
void BM_PairingThroughACrowd(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sim::SimSettings settings;
    settings.fast_password_hash = true;
    ManualClock clock{1767621600.0};
    sim::SimulatedTerminal terminal(clock, settings);
    mt5::InitializeOptions login;
    login.login = 5001;
    login.password = "demo";
    login.server = "Veltrano-Demo";
    if (!terminal.initialize(login)) throw Error("simulateur: connexion impossible");
    link::LinkListenerOptions lo;
    lo.port = 0;
    lo.token = kToken;
    lo.log = [](const std::string&) {};
    link::LinkListener listener(lo);
    std::vector<net::Socket> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(net::connect_loopback(listener.port(), net::deadline_in(std::chrono::seconds(2))));
    std::atomic<bool> stop{false};
    std::vector<std::thread> reconnecting;
    for (int i = 0; i < 5; ++i) {
      reconnecting.emplace_back([&] {
        char byte;
        while (!stop) {
          try {
            net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(std::chrono::seconds(1)));
            while (!stop && net::read_some(s, std::span<char>(&byte, 1), net::deadline_in(std::chrono::milliseconds(20)))
                                    .status == net::IoStatus::timeout) {
            }
          } catch (const std::exception&) {
          }
        }
      });
    }
    link::PeerOptions po;
    po.port = listener.port();
    po.token = kToken;
    po.retry = std::chrono::milliseconds(5000);  // as the Expert Advisor retries
    link::LinkPeer peer(terminal, po);
    state.ResumeTiming();
    peer.start();
    if (!listener.wait_paired(std::chrono::seconds(30))) throw Error("pas d'appairage en 30 s");
    state.PauseTiming();
    peer.stop();
    stop = true;
    for (auto& t : reconnecting) t.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairingThroughACrowd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace veltrano
