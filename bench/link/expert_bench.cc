// The same two figures with the MQL5 Expert Advisor's own code (tests/mql) serving the simulated
// terminal in place of the link peer: its read loop (SocketIsReadable, Sleep(1) when idle) and its
// handlers, run by the MQL layer on a chart thread. What a real terminal adds (its timer, its own socket
// layer) is not here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "config/broker_config.h"
#include "expert_harness.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"
#include "trade_management/pass.h"
#include "trade_management/store.h"

namespace veltrano {
namespace {

struct Attached {
  explicit Attached(int program_version = 0) {
    sim::SimSettings settings;
    settings.fast_password_hash = true;
    market = std::make_unique<sim::SimulatedTerminal>(clock, settings);
    mt5::InitializeOptions login;
    login.login = 5001;
    login.password = "demo";
    login.server = "Veltrano-Demo";
    if (!market->initialize(login)) throw Error("simulateur: connexion impossible");
    testing::ExpertOptions options;
    options.program_version = program_version;
    expert = std::make_unique<testing::ExpertHarness>(*market, clock, options);
  }
  ManualClock clock{1767621600.0};  // a Monday afternoon: every market open
  std::unique_ptr<sim::SimulatedTerminal> market;
  std::unique_ptr<testing::ExpertHarness> expert;
};

void BM_ExpertRoundTrip(benchmark::State& state) {
  Attached attached;
  auto terminal = attached.expert->terminal();
  if (!terminal->initialize({})) throw Error("lien: " + terminal->last_error().text);
  for (auto _ : state) benchmark::DoNotOptimize(terminal->terminal_info());
}
BENCHMARK(BM_ExpertRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SnapshotThroughExpert(benchmark::State& state) {
  Attached attached;
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() / ("veltrano-expert-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  setenv("VELTRANO_KEY_FILE", (folder / "protection.key").c_str(), 1);
  {
    TradingApiDeps deps;
    deps.config_folder = folder / "settings";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [&attached](GatewayKind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
      return std::make_unique<MT5Gateway>(attached.expert->terminal(), clock);
    };
    TradingApi api(attached.clock, std::move(deps), /*start_worker=*/false);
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
BENCHMARK(BM_SnapshotThroughExpert)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refresh of the gateway's strategy map (five timeframes of 220 bars) after an M1 bar closed: with
// the listener of version 2 the Expert Advisor answers copy_closed_rates_after (only the later bars),
// with one of version 1 it is not asked and the five windows come whole.
void BM_StrategyMapThroughExpert(benchmark::State& state) {
  Attached attached(static_cast<int>(state.range(0)));
  MT5Gateway gateway(attached.expert->terminal(), attached.clock);
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.login = 5001;
  fields.server = "Veltrano-Demo";
  if (!gateway.connect(BrokerConfig(fields), "demo").connected) throw Error("connexion impossible");
  const char* symbol = "Volatility 75 Index";
  if (gateway.strategy_market(symbol, 220).map->size() != 5) throw Error("carte de strategie incomplete");
  for (auto _ : state) {
    attached.clock.advance(60);
    benchmark::DoNotOptimize(gateway.strategy_market(symbol, 220));
  }
}
BENCHMARK(BM_StrategyMapThroughExpert)->ArgName("version")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A trade-management pass over 200 positions of one symbol, each with a trailing stop of 30 points, none
// due: the positions and one batch (the symbol, its tick) cross the link per pass.
void BM_ManagementPassThroughExpert200NoneDue(benchmark::State& state) {
  Attached attached;
  auto terminal = attached.expert->terminal();
  if (!terminal->initialize({})) throw Error("lien: " + terminal->last_error().text);
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() / ("veltrano-expert-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  {
    manage::RulesStore store(folder / manage::RulesStore::FILE_NAME);
    const std::string symbol = "Volatility 75 Index";
    attached.market->symbol_select(symbol, true);
    const auto tick = attached.market->symbol_info_tick(symbol);
    const auto info = attached.market->symbol_info(symbol);
    if (!tick || !info) throw Error("pas de cotation");
    for (int i = 0; i < 200; ++i) {
      mt5::TradeRequest r;
      r.symbol = symbol;
      r.volume = info->volume_min;
      r.type = mt5::ORDER_TYPE_BUY;
      const double grid = info->trade_tick_size > 0 ? info->trade_tick_size : info->point;
      r.sl = std::floor(tick->bid * 0.9 / grid) * grid;
      r.type_filling = mt5::ORDER_FILLING_IOC;
      const auto sent = attached.market->order_send(r);
      if (!sent || sent->retcode != mt5::TRADE_RETCODE_DONE)
        throw Error("ordre refuse: " + (sent ? sent->comment : attached.market->last_error().text));
      manage::Rules rules;
      manage::Trailing trailing;
      trailing.distance_points = 1e9;  // far behind: never due
      rules.trailing = trailing;
      rules.initial_sl = r.sl;
      store.put({"Veltrano-Demo", 5001, sent->order}, rules);
    }
    for (auto _ : state) benchmark::DoNotOptimize(manage::run_pass(*terminal, store, "Veltrano-Demo", 5001));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ManagementPassThroughExpert200NoneDue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrano
