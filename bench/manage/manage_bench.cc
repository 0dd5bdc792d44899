// A management pass over 200 open positions, each with a trailing stop: the rules engine alone (points and
// ATR trailing), and the whole pass through the simulated terminal and through the terminal link (the
// listener and the link peer on loopback, in one process, the simulator behind the peer) with no stop due
// and with every stop moving.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "terminal_sim/simulated_terminal.h"
#ifdef VELTRANO_BENCH_LINK
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "tools/link-sim/link_peer.h"
#endif
#include "trade_management/pass.h"
#include "trade_management/rules.h"
#include "trade_management/store.h"

namespace {

using veltrano::ManualClock;
using veltrano::sim::SimulatedTerminal;
namespace manage = veltrano::manage;
namespace mt5 = veltrano::mt5;

constexpr double WEDNESDAY_NOON = 1767787200.0;
constexpr int kPositions = 200;

manage::Rules trailing(manage::Trailing::Mode mode) {
  manage::Rules r;
  manage::Trailing t;
  t.mode = mode;
  t.distance_points = 30;
  t.atr_multiple = 2;
  t.step_points = 5;
  r.trailing = t;
  r.initial_sl = 1.09;
  return r;
}

void engine(benchmark::State& state, manage::Trailing::Mode mode) {
  manage::SymbolRules symbol;
  symbol.stops_level = 10;
  veltrano::MarketMap candles;
  auto& series = candles["M15"];
  std::mt19937 random(7);
  std::uniform_real_distribution<double> move(-0.0004, 0.0004);
  double close = 1.1;
  for (int i = 0; i < 200; ++i) {
    const double open = close;
    close += move(random);
    series.emplace_back(i * 900, open, std::max(open, close) + 0.0002, std::min(open, close) - 0.0002, close);
  }
  std::vector<manage::PositionState> positions(kPositions);
  for (int i = 0; i < kPositions; ++i) {
    positions[i].ticket = i + 1;
    positions[i].side = i % 2 ? manage::Side::SELL : manage::Side::BUY;
    positions[i].volume = 0.1;
    positions[i].price_open = 1.1;
    positions[i].sl = i % 2 ? 1.101 : 1.099;
  }
  const manage::Rules rules = trailing(mode);
  const manage::MarketNow market{1.1010, 1.1011, &candles};
  size_t moves = 0;
  for (auto _ : state) {
    for (const auto& p : positions) {
      const manage::Evaluation e = manage::evaluate(p, rules, symbol, market);
      moves += e.actions.size();
    }
  }
  benchmark::DoNotOptimize(moves);
  state.counters["positions"] = kPositions;
}

void BM_Engine200TrailingPoints(benchmark::State& state) { engine(state, manage::Trailing::Mode::POINTS); }
BENCHMARK(BM_Engine200TrailingPoints)->Unit(benchmark::kMicrosecond);
void BM_Engine200TrailingAtr(benchmark::State& state) { engine(state, manage::Trailing::Mode::ATR); }
BENCHMARK(BM_Engine200TrailingAtr)->Unit(benchmark::kMicrosecond);

struct Book {
  ManualClock clock{WEDNESDAY_NOON};
  std::unique_ptr<SimulatedTerminal> terminal;
  std::filesystem::path dir;
  std::unique_ptr<manage::RulesStore> store;

  explicit Book(manage::Trailing::Mode mode = manage::Trailing::Mode::POINTS) {
    terminal = SimulatedTerminal::from_scenario_json(
        clock, R"({"account": {"login": 1, "password": "p", "balance": 1000000}, "connected": true,
                   "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "volume_limit": 0}]})");
    dir = std::filesystem::temp_directory_path() / ("veltrano-bench-manage-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    store = std::make_unique<manage::RulesStore>(dir / manage::RulesStore::FILE_NAME);
    for (int i = 0; i < kPositions; ++i) {
      mt5::TradeRequest r;
      r.symbol = "EURUSD";
      r.volume = 0.01;
      r.type = mt5::ORDER_TYPE_BUY;
      r.sl = 1.09;
      r.type_filling = mt5::ORDER_FILLING_IOC;
      const auto sent = terminal->order_send(r);
      store->put({"Veltrano-Demo", 1, sent->order}, trailing(mode));
    }
  }
  ~Book() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The price stands still after the first pass: every rule is read, no stop is due.
void BM_PassThroughSimulator200NoneDue(benchmark::State& state) {
  Book book;
  manage::run_pass(*book.terminal, *book.store, "Veltrano-Demo", 1);
  for (auto _ : state) {
    auto messages = manage::run_pass(*book.terminal, *book.store, "Veltrano-Demo", 1);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_PassThroughSimulator200NoneDue)->Unit(benchmark::kMicrosecond);

// The same with trailing stops by 2 ATR of M15: the candles are read once per pass.
void BM_PassThroughSimulator200AtrNoneDue(benchmark::State& state) {
  Book book(manage::Trailing::Mode::ATR);
  manage::run_pass(*book.terminal, *book.store, "Veltrano-Demo", 1);
  for (auto _ : state) {
    auto messages = manage::run_pass(*book.terminal, *book.store, "Veltrano-Demo", 1);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_PassThroughSimulator200AtrNoneDue)->Unit(benchmark::kMicrosecond);

// The price rises 10 points before each pass: all 200 stops move (one modification each).
void BM_PassThroughSimulator200AllMove(benchmark::State& state) {
  Book book;
  double bid = 1.10000;
  for (auto _ : state) {
    state.PauseTiming();
    bid += 0.0001;
    book.terminal->push_tick("EURUSD", bid, bid + 0.0001);
    state.ResumeTiming();
    auto messages = manage::run_pass(*book.terminal, *book.store, "Veltrano-Demo", 1);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_PassThroughSimulator200AllMove)->Unit(benchmark::kMicrosecond);

#ifdef VELTRANO_BENCH_LINK
// The same book served through the terminal link by the link peer, as an Expert Advisor would serve it.
struct LinkedBook {
  Book book;
  veltrano::link::LinkListener listener;
  veltrano::link::LinkPeer peer;
  std::unique_ptr<veltrano::link::LinkTerminal> terminal;

  static veltrano::link::LinkListenerOptions listener_options() {
    veltrano::link::LinkListenerOptions o;
    o.port = 0;
    o.token = "00112233445566778899aabbccddeeff";
    o.log = [](const std::string&) {};
    return o;
  }
  static veltrano::link::PeerOptions peer_options(int port, int version) {
    veltrano::link::PeerOptions o;
    o.port = port;
    o.token = "00112233445566778899aabbccddeeff";
    o.retry = std::chrono::milliseconds(20);
    o.version = version;
    return o;
  }
  explicit LinkedBook(int version = 2, manage::Trailing::Mode mode = manage::Trailing::Mode::POINTS)
      : book(mode), listener(listener_options()), peer(*book.terminal, peer_options(listener.port(), version)) {
    peer.start();
    terminal = std::make_unique<veltrano::link::LinkTerminal>(listener);
    if (!terminal->initialize({})) throw std::runtime_error("no link: " + terminal->last_error().text);
  }
  ~LinkedBook() {
    terminal.reset();
    peer.stop();
  }
};

void through_link(benchmark::State& state, int version, manage::Trailing::Mode mode, bool moving) {
  LinkedBook linked(version, mode);
  manage::run_pass(*linked.terminal, *linked.book.store, "Veltrano-Demo", 1);
  double bid = 1.10000;
  const int before = linked.peer.lines_received();
  for (auto _ : state) {
    if (moving) {
      state.PauseTiming();
      bid += 0.0001;
      linked.book.terminal->push_tick("EURUSD", bid, bid + 0.0001);
      state.ResumeTiming();
    }
    auto messages = manage::run_pass(*linked.terminal, *linked.book.store, "Veltrano-Demo", 1);
    benchmark::DoNotOptimize(messages);
  }
  state.counters["round_trips"] = static_cast<double>(linked.peer.lines_received() - before) /
                                  static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_PassThroughLink200NoneDue(benchmark::State& state) {
  through_link(state, 2, manage::Trailing::Mode::POINTS, false);
}
BENCHMARK(BM_PassThroughLink200NoneDue)->Unit(benchmark::kMicrosecond);
void BM_PassThroughLink200AtrNoneDue(benchmark::State& state) {
  through_link(state, 2, manage::Trailing::Mode::ATR, false);
}
BENCHMARK(BM_PassThroughLink200AtrNoneDue)->Unit(benchmark::kMicrosecond);
void BM_PassThroughLinkVersion1_200NoneDue(benchmark::State& state) {
  through_link(state, 1, manage::Trailing::Mode::POINTS, false);
}
BENCHMARK(BM_PassThroughLinkVersion1_200NoneDue)->Unit(benchmark::kMicrosecond);
// All 200 stops move: 200 modifications, each its own round trip.
void BM_PassThroughLink200AllMove(benchmark::State& state) {
  through_link(state, 2, manage::Trailing::Mode::POINTS, true);
}
BENCHMARK(BM_PassThroughLink200AllMove)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
