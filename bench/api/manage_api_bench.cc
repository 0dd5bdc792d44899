// The dashboard refresh with 200 open positions, each under a trailing stop of the trade-management
// store, through the dispatcher and the real MT5 gateway on the simulated terminal: with no stop due
// (the price still), and with all 200 stops moved at each refresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"
#include "tester/forwarding_terminal.h"
#include "trade_management/store.h"

namespace veltrano {
namespace {

constexpr int kPositions = 200;

struct ManagedBook {
  ManualClock clock{1767787200.0};  // a Wednesday noon: forex open
  std::unique_ptr<sim::SimulatedTerminal> terminal;
  std::filesystem::path dir;
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
  double bid = 1.10000;

  explicit ManagedBook(bool with_rules = true) {
    dir = std::filesystem::temp_directory_path() / ("veltrano-bench-managed-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    setenv("VELTRANO_KEY_FILE", (dir / "protection.key").c_str(), 1);
    terminal = sim::SimulatedTerminal::from_scenario_json(
        clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                   "account": {"login": 5001, "password": "demo", "balance": 1000000},
                   "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "volume_limit": 0}]})");
    (void)terminal->initialize({});
    {
      manage::RulesStore store(dir / "state" / manage::RulesStore::FILE_NAME);
      for (int i = 0; i < kPositions; ++i) {
        mt5::TradeRequest r;
        r.symbol = "EURUSD";
        r.volume = 0.01;
        r.type = mt5::ORDER_TYPE_BUY;
        r.sl = 1.09;
        r.type_filling = mt5::ORDER_FILLING_IOC;
        const auto sent = terminal->order_send(r);
        if (!sent || sent->order == 0) throw Error("position non ouverte");
        manage::Rules rules;
        manage::Trailing t;
        t.distance_points = 100;
        rules.trailing = t;
        if (with_rules) store.put({"Veltrano-Demo", 5001, sent->order}, rules);
      }
    }
    TradingApiDeps deps;
    deps.config_folder = dir / "settings";
    deps.management_folder = dir / "state";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      return std::make_unique<MT5Gateway>(std::make_unique<tester::ForwardingTerminal>(*terminal), c);
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), false);
    dispatcher = std::make_unique<Dispatcher>(*api);
    const Json answer =
        api->connect(Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001}, {"password", "demo"}});
    if (!answer.value("connected", false)) throw Error("connexion impossible: " + answer.dump());
  }
  ~ManagedBook() {
    dispatcher.reset();
    api->shutdown();
    api.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const Json kArgs = Json::array({"EURUSD", "M5"});

// Arg 0: the same 200 positions without rules, the refresh's cost before trade management.
void BM_Snapshot200TrailingNoneDue(benchmark::State& state) {
  ManagedBook book(state.range(0) != 0);
  (void)book.dispatcher->call("snapshot", kArgs);  // the first pass puts every stop 100 points behind
  for (auto _ : state) benchmark::DoNotOptimize(book.dispatcher->call("snapshot", kArgs));
}
BENCHMARK(BM_Snapshot200TrailingNoneDue)->ArgName("rules")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Snapshot200TrailingAllMoved(benchmark::State& state) {
  ManagedBook book;
  (void)book.dispatcher->call("snapshot", kArgs);
  for (auto _ : state) {
    book.bid += 0.0002;  // 20 points up: each of the 200 stops follows
    book.terminal->push_tick("EURUSD", book.bid, book.bid + 0.0001);
    benchmark::DoNotOptimize(book.dispatcher->call("snapshot", kArgs));
  }
}
BENCHMARK(BM_Snapshot200TrailingAllMoved)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace veltrano
