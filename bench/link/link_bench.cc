// The terminal link on loopback, the link peer serving the simulated terminal in the same process:
// - a small call's round trip (terminal_info; goal under 100 us);
// - a dashboard snapshot through the dispatcher and the link (goal under 2 ms with no added latency),
//   and at 15 ms a call, what a real terminal's timer costs and what the page feels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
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
  explicit Linked(std::chrono::milliseconds latency) {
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
    peer_ = std::make_unique<link::LinkPeer>(*terminal_, po);
    peer_->start();
  }
  ~Linked() { peer_->stop(); }
  link::LinkListener& listener() { return *listener_; }

  ManualClock clock{1767621600.0};  // a Monday afternoon: every market open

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
  Linked linked(std::chrono::milliseconds(state.range(0)));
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
    const Json answer =
        api.connect(Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001}, {"password", "demo"}});
    if (!answer.value("connected", false)) throw Error("connexion impossible: " + answer.dump());
    const Json args = Json::array({"Volatility 75 Index", "M5"});
    for (auto _ : state) benchmark::DoNotOptimize(dispatcher.call("snapshot", args));
    api.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SnapshotThroughLink)->ArgName("latency_ms")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrano
