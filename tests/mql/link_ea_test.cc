// The MQL5 Expert Advisor's own code (mql5/VeltranoLink.mq5, translated) against the program's link
// listener over loopback: pairing, every call, and the faults of a real terminal.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "expert_harness.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kNoon = 1767787200.0;  // 2026-01-07 12:00 UTC

std::unique_ptr<sim::SimulatedTerminal> demo(const Clock& clock) {
  auto t = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  EXPECT_TRUE(t->initialize({}));
  return t;
}

link::LinkTerminalOptions fast() {
  link::LinkTerminalOptions o;
  o.call_deadline = 3s;
  o.pairing_wait = 3s;
  return o;
}

TEST(LinkExpert, PairsAndAnswersTheCalls) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto account = terminal->account_info();
  ASSERT_TRUE(account.has_value()) << terminal->last_error().text;
  EXPECT_EQ(account->login, 5001);
  EXPECT_EQ(account->balance, 10000.0);
  const auto symbol = terminal->symbol_info("XAUUSD");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->digits, 2);
  EXPECT_EQ(expert.mt5().journal_count("appaire avec Veltrano"), 1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

mt5::TradeRequest buy(double volume = 0.1) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = "XAUUSD";
  r.volume = volume;
  r.type = mt5::ORDER_TYPE_BUY;
  r.price = 100.0;
  r.deviation = 20;
  r.magic = 750024;
  r.comment = "Veltrano manual trade";
  r.type_filling = mt5::ORDER_FILLING_IOC;
  return r;
}

// SocketRead answers -1 when nothing comes within its timeout, and SocketIsReadable may answer 1 on an
// empty buffer: neither is a broken link. A phantom 1 then silence, after every answer, must leave the
// connection and the next call alone.
TEST(LinkExpert, ReadTimeoutsAfterAPhantomReadableKeepTheLink) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.faults.phantom_readable = true;
  ExpertHarness expert(*sim, clock, options);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(eventually([&] { return expert.chart().ea().read_timeouts() >= call; }));
    ASSERT_TRUE(terminal->terminal_info().has_value()) << terminal->last_error().text;
  }
  EXPECT_EQ(expert.chart().ea().sockets_opened(), 1);
  EXPECT_EQ(expert.mt5().journal_count("connexion perdue"), 0);
}

TEST(LinkExpert, ASendThatTakesPartOfTheBufferStillDeliversWholeLines) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.faults.send_limit = 7;
  ExpertHarness expert(*sim, clock, options);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto account = terminal->account_info();
  ASSERT_TRUE(account.has_value()) << terminal->last_error().text;
  EXPECT_EQ(account->company, sim->account_info()->company);
}

// The program stops and starts again: the Expert Advisor reconnects after its retry pause, measured on
// GetTickCount's counter, including across the counter's wrap after 49.7 days.
TEST(LinkExpert, TheProgramRestartingIsPairedAgainAfterTheRetryPauseEvenAcrossTheTickWrap) {
  for (const mql::ulong start : {mql::ulong{3'600'000}, mql::ulong{(1ull << 32) - 6000}}) {
    SCOPED_TRACE(start);
    ManualClock clock(kNoon);
    auto sim = demo(clock);
    ExpertOptions options;
    options.terminal.tick_start_ms = start;
    ExpertHarness expert(*sim, clock, options);
    ASSERT_TRUE(expert.listener().wait_paired(30s).has_value());
    expert.stop_program();
    ASSERT_TRUE(eventually([&] { return expert.mt5().journal_count("connexion perdue") == 1; }));
    expert.start_program();
    EXPECT_FALSE(expert.listener().wait_paired(300ms).has_value()) << "not before the pause";
    expert.mt5().advance(5s);
    EXPECT_TRUE(expert.listener().wait_paired(30s).has_value());
    auto terminal = expert.terminal(fast());
    ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
    EXPECT_EQ(expert.chart().ea().sockets_opened(), 2);
  }
}

// 127.0.0.1 missing from the terminal's allowed list: SocketConnect is refused (4014) at every attempt;
// the Expert Advisor says so once, with the menu path, and writes it in its diagnostic file.
TEST(LinkExpert, TheAllowedListRefusalIsSaidOnceWithTheMenuPath) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.faults.allowed_hosts.clear();
  ExpertHarness expert(*sim, clock, options);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(eventually([&] { return expert.chart().ea().sockets_opened() == attempt + 1; }));
    expert.mt5().advance(5s);
  }
  EXPECT_EQ(expert.mt5().journal_count("4014"), 1);
  EXPECT_EQ(expert.mt5().journal_count("Outils > Options > Expert Advisors"), 1);
  const std::string report = read_file(expert.files() / "VeltranoLink-diagnostic.txt");
  EXPECT_THAT(report, ::testing::HasSubstr("erreur 4014"));
  EXPECT_THAT(report, ::testing::HasSubstr("127.0.0.1"));
  EXPECT_EQ(report.find(kTestLinkToken), std::string::npos);

  // Added to the list: the next attempt pairs.
  mql::mql5::Faults fixed;
  expert.mt5().set_faults(fixed);
  expert.mt5().advance(5s);
  EXPECT_TRUE(expert.listener().wait_paired(30s).has_value());
}

// CryptEncode failing (0) must not reach Hex with an empty hash: that is an "array out of range" that
// removes the Expert Advisor and leaves its chart lock taken.
TEST(LinkExpert, AFailedCryptEncodeIsRetriedNotACriticalError) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.faults.crypt_failures = 1;
  ExpertHarness expert(*sim, clock, options);
  ASSERT_TRUE(eventually([&] { return expert.mt5().journal_count("CryptEncode") == 1 || !expert.chart().attached(); }));
  EXPECT_FALSE(expert.chart().critical_error().has_value()) << *expert.chart().critical_error();
  expert.mt5().advance(5s);
  EXPECT_TRUE(expert.listener().wait_paired(30s).has_value());
  expert.chart().stop();
  expert.chart().deinit();
  EXPECT_EQ(expert.mt5().global("VeltranoLink.Chart"), 0.0);
}

// At start the Expert Advisor writes what a first live run needs to report, never the token.
TEST(LinkExpert, TheFirstRunDiagnosticNamesTheTerminalTheAccountAndThePairing) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  ASSERT_TRUE(expert.listener().wait_paired(30s).has_value());
  const auto path = expert.files() / "VeltranoLink-diagnostic.txt";
  ASSERT_TRUE(eventually([&] { return read_file(path).find("appaire") != std::string::npos; }));
  const std::string report = read_file(path);
  for (const char* part : {"build 4755", "compte 5001", "Veltrano-Demo", "demo", "Algo Trading", "port " }) {
    EXPECT_THAT(report, ::testing::HasSubstr(part));
  }
  EXPECT_THAT(report, ::testing::HasSubstr("port " + std::to_string(expert.port())));
  EXPECT_EQ(report.find(kTestLinkToken), std::string::npos);
  EXPECT_GE(expert.mt5().journal_count("build 4755"), 1);
}

// The order functions' failures reach the program as their MQL5 errors; a server's refusal as its retcode.
TEST(LinkExpert, OrderErrorCodesAndRefusalsReachTheProgram) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  mql::mql5::Faults faults;
  faults.order_errors = 1;
  faults.order_error = mql::mql5::ERR_TRADE_DISABLED;
  expert.mt5().set_faults(faults);
  EXPECT_FALSE(terminal->order_send(buy()).has_value());
  EXPECT_EQ(terminal->last_error().code, mt5::RES_E_AUTO_TRADING_DISABLED);
  const auto refused = terminal->order_send(buy(1000.0));
  ASSERT_TRUE(refused.has_value()) << terminal->last_error().text;
  EXPECT_NE(refused->retcode, mt5::TRADE_RETCODE_DONE);
  const auto sent = terminal->order_send(buy());
  ASSERT_TRUE(sent.has_value()) << terminal->last_error().text;
  EXPECT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(sim->positions_get()->size(), 1u);
}

// While the terminal downloads history, CopyRates answers the newest bars it has: fewer is no error.
TEST(LinkExpert, ASlowHistoryAnswersFewerBarsThenAll) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.faults.history_loading_calls = 1;
  options.faults.history_ready_bars = 2;
  ExpertHarness expert(*sim, clock, options);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto direct = sim->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 10);
  const auto first = terminal->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 10);
  ASSERT_TRUE(first.has_value()) << terminal->last_error().text;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->back().time, direct->back().time);
  const auto second = terminal->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 10);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), direct->size());
}

// A broker whose clock moves from UTC+2 to UTC+3: the offset sent with each answer is TimeTradeServer
// minus TimeGMT, so current records come out in UTC on both sides of the change (records stamped before
// it then come out one hour off, as docs/terminal-link.md section 8 says).
TEST(LinkExpert, TimesStayUtcOnBothSidesOfTheServersDaylightSavingChange) {
  constexpr int64_t kChange = 1774746000;  // 2026-03-29 01:00 UTC, European summer time
  for (const int64_t now : {kChange - 600, kChange + 600}) {
    SCOPED_TRACE(now);
    ManualClock clock(static_cast<double>(now), 3600);  // the computer on its own UTC+1
    auto sim = demo(clock);
    ExpertOptions options;
    options.terminal.server_offset = [](int64_t utc) { return utc < kChange ? 7200 : 10800; };
    ExpertHarness expert(*sim, clock, options);
    auto terminal = expert.terminal(fast());
    ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
    const auto bar = terminal->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M1, 0, 1);
    ASSERT_TRUE(bar.has_value() && bar->size() == 1u) << terminal->last_error().text;
    EXPECT_EQ(bar->front().time, sim->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M1, 0, 1)->front().time);
  }
}

// Whoever holds the port without the token gets nothing: the Expert Advisor checks Veltrano's proof
// first, refuses, and stops trying until it is attached again.
TEST(LinkExpert, AListenerWithoutTheTokenIsRefusedAndNeverRetried) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.token = "ffffffffffffffffffffffffffffffff";
  ExpertHarness expert(*sim, clock, options);
  ASSERT_TRUE(eventually([&] { return expert.mt5().journal_count("ne connait pas le jeton") == 1; }));
  expert.mt5().advance(10s);
  EXPECT_FALSE(expert.listener().wait_paired(300ms).has_value());
  EXPECT_EQ(expert.chart().ea().sockets_opened(), 1);
}

// One chart per terminal (the global variable VeltranoLink.Chart), and a second terminal's Expert
// Advisor replaces the first, which stops retrying.
TEST(LinkExpert, OneChartPerTerminalAndASecondTerminalReplacesTheFirst) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  ASSERT_TRUE(expert.listener().wait_paired(30s).has_value());
  {
    mql::mql5::Chart<mql::mql5::VeltranoLink> second_chart(expert.mt5());
    second_chart.ea().PairingToken = mql::String::from_utf8(kTestLinkToken);
    EXPECT_EQ(second_chart.init(), mql::INIT_FAILED);
    EXPECT_EQ(expert.mt5().journal_count("deja actif sur un autre graphique"), 1);
  }

  auto other_market = demo(clock);
  TempFolder folder{"veltrano-mql"};
  mql::mql5::TerminalOptions o;
  o.clock = &clock;
  o.files = folder.path() / "Files";
  o.common = folder.path() / "Common";
  mql::mql5::Terminal other(*other_market, o);
  mql::mql5::Chart<mql::mql5::VeltranoLink> other_chart(other);
  other_chart.ea().PairingToken = mql::String::from_utf8(kTestLinkToken);
  other_chart.ea().Port = expert.port();
  ASSERT_EQ(other_chart.init(), mql::INIT_SUCCEEDED);
  other_chart.start();
  ASSERT_TRUE(eventually([&] { return expert.mt5().journal_count("remplace par un autre Expert Advisor") == 1; }));
  EXPECT_TRUE(eventually([&] { return other.journal_count("appaire avec Veltrano") == 1; }));
  expert.mt5().advance(10s);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  EXPECT_EQ(expert.chart().ea().sockets_opened(), 1);
  other_chart.stop();
}

// Text crosses both ways escaped: a comment with a tab, a backslash and accents reaches the terminal as
// sent, and comes back in the position as the terminal keeps it.
TEST(LinkExpert, ATabABackslashAndAccentsSurviveAnOrder) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  mt5::TradeRequest request = buy();
  request.comment = "a\tb\\c \xc3\xa9t\xc3\xa9";
  const auto sent = terminal->order_send(request);
  ASSERT_TRUE(sent.has_value()) << terminal->last_error().text;
  ASSERT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE) << sent->comment;
  const auto direct = sim->positions_get();
  ASSERT_EQ(direct->size(), 1u);
  const auto through = terminal->positions_get();
  ASSERT_TRUE(through.has_value() && through->size() == 1u) << terminal->last_error().text;
  EXPECT_EQ(through->front().comment, direct->front().comment);
  EXPECT_EQ(direct->front().comment.substr(0, 5), "a\tb\\c");
}

// Ten thousand deals make an answer of about 2 MB: the Expert Advisor builds and sends it within the
// call's deadline, in as many sends as the socket takes.
TEST(LinkExpert, TenThousandDealsCrossInOneAnswer) {
  ManualClock clock(kNoon);
  std::string deals;
  for (int i = 1; i <= 10000; ++i) {
    deals += (i > 1 ? "," : "") + std::string(R"({"ticket": )") + std::to_string(i) + R"(, "time": )" +
             std::to_string(static_cast<int64_t>(kNoon) - 20000 + i) +
             R"(, "entry": 1, "profit": -0.5, "magic": 750025, "position_id": )" + std::to_string(i) + "}";
  }
  auto sim = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}, "deals": [)" + deals + "]}");
  ASSERT_TRUE(sim->initialize({}));
  ExpertHarness expert(*sim, clock);
  link::LinkTerminalOptions o = fast();
  o.call_deadline = 60s;  // only a stuck answer reaches it: the sanitizer builds encode 10,000 deals slowly
  auto terminal = expert.terminal(o);
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto history = terminal->history_deals_get(kNoon - 30000, kNoon);
  ASSERT_TRUE(history.has_value()) << terminal->last_error().text;
  const auto direct = sim->history_deals_get(kNoon - 30000, kNoon);
  ASSERT_EQ(history->size(), direct->size());
  EXPECT_EQ(history->back().ticket, direct->back().ticket);
  EXPECT_EQ(history->back().profit, -0.5);
}

// Veltrano not started yet: SocketConnect fails (5272) at every attempt, said once with its hint, and
// the Expert Advisor pairs at the first attempt after Veltrano starts.
TEST(LinkExpert, VeltranoNotListeningIsSaidOnceAndPairedOnceItStarts) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertOptions options;
  options.start = false;
  ExpertHarness expert(*sim, clock, options);
  expert.stop_program();
  ASSERT_EQ(expert.chart().init(), mql::INIT_SUCCEEDED);
  expert.chart().start();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(eventually([&] { return expert.chart().ea().sockets_opened() == attempt; }));
    expert.mt5().advance(5s);
  }
  EXPECT_EQ(expert.mt5().journal_count("erreur 5272: Veltrano n'ecoute pas sur ce port"), 1);
  expert.start_program();
  expert.mt5().advance(5s);
  EXPECT_TRUE(expert.listener().wait_paired(30s).has_value());
}

}  // namespace
}  // namespace veltrano::testing

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kV2Noon = 1767787200.0;

std::unique_ptr<sim::SimulatedTerminal> v2_demo(const Clock& clock) {
  auto t = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  EXPECT_TRUE(t->initialize({}));
  return t;
}

link::Request request(std::string method, std::vector<std::string> fields = {}) {
  return link::Request{std::move(method), std::move(fields)};
}

// The Expert Advisor announces 2 and speaks the version of the listener's pair line: 2 with batches, 1
// (an older program) with none.
TEST(LinkExpertV2, SpeaksTheVersionOfThePairLineAndAnswersABatchInOrder) {
  for (const int program : {2, 1}) {
    SCOPED_TRACE(program);
    ManualClock clock(kV2Noon);
    auto sim = v2_demo(clock);
    ExpertOptions options;
    options.program_version = program;
    ExpertHarness expert(*sim, clock, options);
    const auto peer = expert.listener().wait_paired(30s);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->expert_version, 2);
    EXPECT_EQ(peer->version, program);
    // The pair line and "paired" read first.
    ASSERT_TRUE(eventually([&] { return expert.chart().ea().lines_received() == 2; }));
    const int lines_before = expert.chart().ea().lines_received();
    const link::CallResult batch = expert.listener().call_batch(
        {request("terminal_info"), request("symbol_info_tick", {"XAUUSD"}), request("symbol_info", {"NOPE"}),
         request("symbols_get")},
        3s);
    if (program == 1) {
      EXPECT_TRUE(std::holds_alternative<mt5::LastError>(batch)) << "no batch for a program of version 1";
      auto terminal = expert.terminal();
      ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
      EXPECT_TRUE(terminal->account_info().has_value()) << terminal->last_error().text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<link::Answer>(batch)) << std::get<mt5::LastError>(batch).text;
    const link::Answer& answer = std::get<link::Answer>(batch);
    ASSERT_EQ(answer.batch.size(), 4u);
    EXPECT_TRUE(answer.batch[0].ok);
    EXPECT_EQ(answer.batch[0].result["build"], 4755);
    EXPECT_TRUE(answer.batch[1].ok);
    EXPECT_EQ(answer.batch[1].result["bid"], 99.98);
    EXPECT_TRUE(answer.batch[1].server_offset.has_value());
    EXPECT_FALSE(answer.batch[2].ok);
    EXPECT_TRUE(answer.batch[3].ok);
    EXPECT_EQ(answer.batch[3].result.size(), 1u);
    EXPECT_EQ(expert.chart().ea().lines_received() - lines_before, 1) << "one request line for the whole batch";
  }
}

// An order the Expert Advisor reads after its deadline is refused without OrderSend being called; one
// within its deadline goes through.
TEST(LinkExpertV2, AnOrderReadAfterItsDeadlineIsRefusedWithoutOrderSend) {
  ManualClock clock(kV2Noon);
  auto sim = v2_demo(clock);
  ExpertOptions options;
  // The program's clock ten seconds behind the terminal's: every deadline it sends has passed there.
  options.program_wall_ms = [&clock] { return static_cast<int64_t>(clock.now() * 1000) - 10000; };
  ExpertHarness expert(*sim, clock, options);
  link::LinkTerminalOptions o;
  o.call_deadline = 3s;
  o.pairing_wait = 3s;
  auto terminal = expert.terminal(o);
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = "XAUUSD";
  r.volume = 0.1;
  r.type = mt5::ORDER_TYPE_BUY;
  r.price = 100.0;
  r.deviation = 20;
  r.type_filling = mt5::ORDER_FILLING_IOC;
  EXPECT_FALSE(terminal->order_send(r).has_value());
  EXPECT_EQ(terminal->last_error().code, -10100);
  EXPECT_EQ(terminal->last_error().text, "Request expired");
  EXPECT_EQ(expert.chart().ea().order_sends(), 0);
  EXPECT_TRUE(sim->positions_get()->empty());
  // Reads are answered whatever the time.
  EXPECT_TRUE(terminal->account_info().has_value()) << terminal->last_error().text;
}

// A position opened in the terminal reaches the program as a trade event with its record, its stop
// moved as a change, its close as a close; the chart symbol's new prices as a tick event.
TEST(LinkExpertV2, TradesInTheTerminalAndTicksArriveAsEvents) {
  ManualClock clock(kV2Noon);
  auto sim = v2_demo(clock);
  ExpertOptions options;
  options.terminal.chart_symbol = "XAUUSD";
  ExpertHarness expert(*sim, clock, options);
  ASSERT_TRUE(expert.listener().wait_paired(30s).has_value());
  std::mutex mutex;
  std::vector<link::Event> events;
  const uint64_t subscription = expert.listener().subscribe([&](const link::Event& e) {
    std::lock_guard guard(mutex);
    events.push_back(e);
  });
  auto count = [&](const std::string& what) {
    std::lock_guard guard(mutex);
    int n = 0;
    for (const link::Event& e : events) n += e.kind == link::Event::Kind::Trade && e.what == what;
    return n;
  };
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = "XAUUSD";
  r.volume = 0.1;
  r.type = mt5::ORDER_TYPE_BUY;
  r.price = 100.0;
  r.deviation = 20;
  r.type_filling = mt5::ORDER_FILLING_IOC;
  int64_t ticket = 0;
  {
    std::lock_guard guard(expert.mt5().market_mutex());
    const auto sent = sim->order_send(r);
    ASSERT_TRUE(sent && sent->retcode == mt5::TRADE_RETCODE_DONE);
    ticket = sim->positions_get()->front().ticket;
  }
  ASSERT_TRUE(eventually([&] { return count("opened") == 1; }, 5s));
  {
    std::lock_guard guard(mutex);
    const link::Event& opened = events.back();
    EXPECT_EQ(opened.ticket, ticket);
    ASSERT_TRUE(opened.position.has_value());
    EXPECT_EQ(opened.position->sl, 0.0);
    EXPECT_EQ(opened.position->symbol, "XAUUSD");
  }
  mt5::TradeRequest stop;
  stop.action = mt5::TRADE_ACTION_SLTP;
  stop.symbol = "XAUUSD";
  stop.position = ticket;
  stop.sl = 90.0;
  {
    std::lock_guard guard(expert.mt5().market_mutex());
    ASSERT_EQ(sim->order_send(stop)->retcode, mt5::TRADE_RETCODE_DONE);
  }
  ASSERT_TRUE(eventually([&] { return count("changed") == 1; }, 5s));
  {
    std::lock_guard guard(expert.mt5().market_mutex());
    sim->push_tick("XAUUSD", 100.5, 100.52);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    for (const link::Event& e : events) {
      if (e.kind == link::Event::Kind::Tick && e.symbol == "XAUUSD" && e.tick.bid == 100.5) return true;
    }
    return false;
  }, 5s));
  r.type = mt5::ORDER_TYPE_SELL;
  r.price = 100.5;
  r.position = ticket;
  {
    std::lock_guard guard(expert.mt5().market_mutex());
    ASSERT_EQ(sim->order_send(r)->retcode, mt5::TRADE_RETCODE_DONE);
  }
  ASSERT_TRUE(eventually([&] { return count("closed") == 1; }, 5s));
  EXPECT_EQ(count("opened"), 1);
  expert.listener().unsubscribe(subscription);
}

// Trading sessions through the Expert Advisor (SymbolInfoSessionTrade, day by day in trade-server time)
// give what the simulator itself says: whether the market trades now and when it opens next, in UTC,
// with a broker on UTC+2 as on UTC. A closed forex market on Saturday reopens on Sunday at 22:00 UTC.
TEST(LinkExpertV2, TradingSessionsSayWhetherTheMarketTradesAndWhenItReopens) {
  constexpr double kSaturday = 1768046400.0;  // 2026-01-10 12:00 UTC
  constexpr double kSundayOpen = 1768168800.0;  // 2026-01-11 22:00 UTC
  struct Row {
    const char* symbol;
    double at;
    int64_t server_offset;
    bool open;
  };
  const Row rows[] = {
      {"EURUSD", kSaturday, 0, false},
      {"EURUSD", kSaturday, 7200, false},
      {"EURUSD", kSundayOpen - 3600, 7200, false},
      {"EURUSD", kSundayOpen, 7200, true},
      {"XAUUSD", 1767738600.0, 7200, false},  // Tuesday 22:30 UTC: gold's daily break
      {"XAUUSD", 1767738600.0 + 1800, 10800, true},
      {"Volatility 75 Index", kSaturday, 7200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.symbol) + " at " + std::to_string(static_cast<int64_t>(row.at)) + ", server UTC+" +
                 std::to_string(row.server_offset / 3600));
    ManualClock clock(row.at);
    auto sim = sim::SimulatedTerminal::from_scenario_json(
        clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                   "symbols": [{"name": "EURUSD", "bid": 1.1, "ask": 1.1002, "digits": 5, "session": "forex"},
                               {"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "session": "metals"},
                               {"name": "Volatility 75 Index", "bid": 400000, "ask": 400010, "digits": 2}],
                   "account": {"login": 5001, "password": "demo", "balance": 10000}})");
    ASSERT_TRUE(sim->initialize({}));
    ExpertOptions options;
    const int64_t offset = row.server_offset;
    options.terminal.server_offset = [offset](int64_t) { return offset; };
    ExpertHarness expert(*sim, clock, options);
    auto terminal = expert.terminal(fast());
    ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
    const auto told = terminal->symbol_session(row.symbol);
    const auto truth = sim->symbol_session(row.symbol);
    ASSERT_TRUE(told.has_value()) << terminal->last_error().text;
    ASSERT_TRUE(truth.has_value());
    EXPECT_EQ(told->open, row.open);
    EXPECT_EQ(told->open, truth->open);
    EXPECT_EQ(told->next_open, truth->next_open);
    if (std::string(row.symbol) == "EURUSD" && !row.open) {
      EXPECT_EQ(told->next_open, static_cast<int64_t>(kSundayOpen));
    }
  }
}

// A name the terminal does not know is an error answer (4301), and the session stays unknown.
TEST(LinkExpertV2, TheSessionsOfAnUnknownSymbolAreUnknown) {
  ManualClock clock(kNoon);
  auto sim = demo(clock);
  ExpertHarness expert(*sim, clock);
  auto terminal = expert.terminal(fast());
  ASSERT_TRUE(terminal->initialize({}));
  EXPECT_FALSE(terminal->symbol_session("NOPE").has_value());
  EXPECT_EQ(terminal->last_error().code, mt5::RES_E_FAIL);
}

}  // namespace
}  // namespace veltrano::testing
