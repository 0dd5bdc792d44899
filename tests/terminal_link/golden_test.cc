// The wire format is fixed by the golden transcripts in golden/ (docs/terminal-link.md, "Transcripts"):
// each line is "> " and a request (Veltrano to the Expert Advisor) or "< " and an answer (back), pairing
// included, with the token and both nonces fixed. Both ends replay them byte for byte: the link must send
// exactly the requests, and the link peer, serving the transcript's scenario, exactly the answers.
// With VELTRANO_RECORD_GOLDEN=1 the link and the peer run together and write the transcript again; a
// changed transcript is a change of the protocol and of docs/terminal-link.md.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "scripted_expert.h"
#include "support/link_harness.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVeltranoNonce = "fedcba9876543210fedcba9876543210";
constexpr int64_t kServerOffset = 7200;  // the transcript's broker runs on UTC+2
constexpr double kGoldenNoon = 1767787200.0;   // 2026-01-07 12:00:00 UTC

constexpr const char* kScenario = R"({"server": "Veltrano-Demo", "default_symbols": false,
  "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "filling_mode": 3,
               "bars": {"M5": [[1767786900, 99.5, 100.2, 99.4, 99.9, 120], [1767787200, 99.9, 100.1, 99.8, 99.98, 30]]}}],
  "account": {"login": 5001, "password": "demo", "balance": 10000},
  "deals": [{"ticket": 1, "order": 40, "time": 1767783600, "entry": 1, "profit": -5, "magic": 750025,
             "position_id": 40, "symbol": "XAUUSD", "comment": "[sl 99.50]"}],
  "calendar": [{"time": 1767790800, "name": "Nonfarm Payrolls", "currency": "USD", "importance": "high"},
               {"time": 1767790800, "name": "ECB Speech", "currency": "EUR", "importance": "moderate"}]})";

// The text is kept without its direction mark and line end, so whoever sends it adds the "\n"
// again.
struct Line {
  char direction;  // '>' Veltrano to the Expert Advisor, '<' back
  std::string text;
};

std::string golden_path(const std::string& name) { return std::string(VELTRANO_GOLDEN_DIR) + "/" + name; }

// Blank lines and "#" lines are skipped, which lets Record put a heading in the file. The checks
// are EXPECT_ because ASSERT_ needs a function that returns void.
std::vector<Line> read_transcript(const std::string& name) {
  std::ifstream in(golden_path(name));
  EXPECT_TRUE(in) << golden_path(name);
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    EXPECT_TRUE(text.size() >= 2 && (text[0] == '>' || text[0] == '<') && text[1] == ' ') << text;
    lines.push_back({text[0], text.substr(2)});
  }
  return lines;
}

// Used for both order_check and order_send, so changing a field here changes two request lines of
// the transcript. The price is the scenario's ask, with the stop below it and the target above.
mt5::TradeRequest buy_request() {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = "XAUUSD";
  r.volume = 0.1;
  r.type = mt5::ORDER_TYPE_BUY;
  r.price = 100.0;
  r.sl = 99.5;
  r.tp = 101.0;
  r.deviation = 20;
  r.magic = 750024;
  r.comment = "Veltrano manual trade";
  r.type_filling = mt5::ORDER_FILLING_IOC;
  return r;
}

// The calls of the session transcript, in its order, with what each must give back in UTC.
void drive_session(mt5::MT5Terminal& t) {
  mt5::InitializeOptions login;
  login.login = 5001;
  login.password = "never sent";
  login.server = "Veltrano-Demo";
  // A failed ASSERT_ leaves only this function. The calling test goes on, and so still joins its
  // thread or stops its peer.
  ASSERT_TRUE(t.initialize(login)) << t.last_error().text;
  EXPECT_TRUE(t.terminal_info().has_value());
  EXPECT_EQ(t.symbols_get()->size(), 1u);
  EXPECT_TRUE(t.symbol_select("XAUUSD", true));
  EXPECT_EQ(t.symbol_info("XAUUSD")->digits, 2);
  EXPECT_EQ(t.symbol_info_tick("XAUUSD")->ask, 100.0);
  const auto bars = t.copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 2);
  ASSERT_TRUE(bars.has_value());
  ASSERT_EQ(bars->size(), 2u);
  // The bar starts at noon UTC, which a trade server on UTC+2 calls 1767794400; the caller must
  // get the time with those 7200 seconds taken off.
  EXPECT_EQ(bars->back().time, 1767787200);
  // The lower bound, 1767787200 - 3600 = 1767783600, is exactly the deal's time, so this also
  // checks that the bound is inclusive.
  const auto deals = t.history_deals_get(kGoldenNoon - 3600, kGoldenNoon);
  ASSERT_TRUE(deals.has_value());
  ASSERT_EQ(deals->size(), 1u);
  EXPECT_EQ(deals->front().time, 1767783600);
  EXPECT_EQ(t.order_check(buy_request())->retcode, 0);
  const auto sent = t.order_send(buy_request());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE);
  mt5::PositionFilter one;
  // The position is looked up by the ticket of the order that opened it.
  one.ticket = sent->order;
  EXPECT_EQ(t.positions_get(one)->size(), 1u);
  // The failing call comes last, so that last_error below speaks of this one.
  EXPECT_FALSE(t.symbol_info("NOPE").has_value());
  EXPECT_EQ(t.last_error().text, "Terminal: Call failed");
}

// Version 2: the first reads of a connect in one batch, each request with its deadline (the clocks held
// still), an order, the terminal's event for the position it opened, an order read after its
// deadline, refused unexecuted, and the calendar's events of two currencies.
constexpr int64_t kGoldenWallMs = 1767787200000;

void drive_session_v2(mt5::MT5Terminal& t) {
  mt5::InitializeOptions login;
  login.login = 5001;
  login.password = "never sent";
  login.server = "Veltrano-Demo";
  t.begin_reads();
  ASSERT_TRUE(t.initialize(login)) << t.last_error().text;
  EXPECT_TRUE(t.terminal_info()->trade_allowed);
  EXPECT_EQ(t.symbols_get()->size(), 1u);
  EXPECT_EQ(t.account_info()->balance, 10000.0);
  t.end_reads();
  EXPECT_EQ(t.symbol_info_tick("XAUUSD")->ask, 100.0);
  const auto sent = t.order_send(buy_request());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_FALSE(t.order_send(buy_request()).has_value());
  EXPECT_EQ(t.last_error().text, "Request expired");
  EXPECT_EQ(t.last_send_fate(), mt5::SendFate::Expired);
  // The calendar's bounds go out and its times come back through the offset, as the deals' do.
  mt5::CalendarQuery news;
  news.from = static_cast<int64_t>(kGoldenNoon);
  news.to = static_cast<int64_t>(kGoldenNoon) + 86400;
  news.currencies = {"EUR", "USD"};
  news.min_importance = mt5::CALENDAR_IMPORTANCE_HIGH;
  const auto events = t.calendar_events(news);
  ASSERT_TRUE(events.has_value()) << t.last_error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().name, "Nonfarm Payrolls");
  EXPECT_EQ(events->front().time, 1767790800);
  // The strategy map's read: the whole window the first time (no epoch yet), then only what closed
  // after the bar it holds (nothing yet).
  const auto whole = t.copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, std::numeric_limits<int64_t>::min(), 220);
  ASSERT_TRUE(whole.has_value()) << t.last_error().text;
  EXPECT_FALSE(whole->later_only);
  ASSERT_EQ(whole->bars.size(), 1u);
  EXPECT_EQ(whole->bars.front().time, 1767786900);
  const auto later = t.copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, whole->bars.back().time, 220);
  ASSERT_TRUE(later.has_value()) << t.last_error().text;
  EXPECT_TRUE(later->later_only);
  EXPECT_TRUE(later->bars.empty());
  EXPECT_EQ(later->window, 1u);
}

// Version 2's pending orders: one placed with an expiry (in trade-server time on the wire), read, moved
// to another price without expiry, read by its ticket, removed, and found in the history as canceled.
void drive_orders(mt5::MT5Terminal& t) {
  mt5::InitializeOptions login;
  login.login = 5001;
  login.server = "Veltrano-Demo";
  ASSERT_TRUE(t.initialize(login)) << t.last_error().text;
  ASSERT_TRUE(t.supports_orders());
  mt5::TradeRequest limit = buy_request();
  limit.action = mt5::TRADE_ACTION_PENDING;
  limit.type = mt5::ORDER_TYPE_BUY_LIMIT;
  limit.price = 99.0;
  limit.sl = 98.5;
  limit.tp = 0;
  limit.comment = "Veltrano ordre en attente";
  limit.type_time = mt5::ORDER_TIME_SPECIFIED;
  limit.expiration = static_cast<int64_t>(kGoldenNoon) + 3600;
  limit.type_filling = mt5::ORDER_FILLING_RETURN;
  const auto placed = t.order_send(limit);
  ASSERT_TRUE(placed.has_value()) << t.last_error().text;
  const auto pending = t.orders_get();
  ASSERT_TRUE(pending.has_value()) << t.last_error().text;
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().time_expiration, limit.expiration);
  EXPECT_EQ(pending->front().time_setup, static_cast<int64_t>(kGoldenNoon));
  mt5::TradeRequest modify = limit;
  modify.action = mt5::TRADE_ACTION_MODIFY;
  modify.order = placed->order;
  modify.price = 98.9;
  modify.type_time = mt5::ORDER_TIME_GTC;
  modify.expiration = 0;
  ASSERT_EQ(t.order_send(modify)->retcode, mt5::TRADE_RETCODE_DONE);
  const auto moved = t.orders_get(mt5::OrderFilter{std::nullopt, placed->order});
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().price_open, 98.9);
  EXPECT_EQ(moved->front().time_expiration, 0);
  mt5::TradeRequest remove;
  remove.action = mt5::TRADE_ACTION_REMOVE;
  remove.order = placed->order;
  ASSERT_EQ(t.order_send(remove)->retcode, mt5::TRADE_RETCODE_DONE);
  const auto history = t.history_orders_get(kGoldenNoon - 60, kGoldenNoon + 60);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().state, mt5::ORDER_STATE_CANCELED);
  EXPECT_EQ(history->front().time_done, static_cast<int64_t>(kGoldenNoon));
  EXPECT_TRUE(t.orders_get()->empty());
}

struct Transcript {
  const char* file;
  int version;
  void (*drive)(mt5::MT5Terminal&);
  int expire_from;  // the peer's clock a minute on from this request on (0: never)
};
const Transcript kTranscripts[] = {{"session.txt", 1, drive_session, 4},
                                   {"session-v2.txt", 2, drive_session_v2, 4},
                                   {"orders-v2.txt", 2, drive_orders, 0}};

link::LinkListenerOptions golden_listener() {
  link::LinkListenerOptions o;
  o.port = 0;
  o.token = kTestLinkToken;
  o.nonce = [] { return std::string(kVeltranoNonce); };
  o.log = [](const std::string&) {};
  o.wall_ms = [] { return kGoldenWallMs; };
  return o;
}

link::PeerOptions golden_peer(int port, int version, int expire_from) {
  link::PeerOptions o;
  o.port = port;
  o.token = kTestLinkToken;
  o.server_offset = kServerOffset;
  o.nonce = [] { return std::string(kExpertNonce); };
  o.version = version;  // version 1 is the transcript an older Expert Advisor keeps
  // Its clock a second after Veltrano's, then, from request `expire_from` on (the second order of
  // session-v2.txt), a minute.
  auto requests = std::make_shared<int>(0);
  o.now_ms = [requests, expire_from] {
    return kGoldenWallMs + (expire_from > 0 && ++*requests >= expire_from ? 60000 : 1000);
  };
  return o;
}

TEST(GoldenTranscript, TheLinkSendsExactlyTheRequests) {
  if (std::getenv("VELTRANO_RECORD_GOLDEN") != nullptr) GTEST_SKIP() << "recording";
  for (const Transcript& transcript : kTranscripts) {
  SCOPED_TRACE(transcript.file);
  const std::vector<Line> script = read_transcript(transcript.file);
  link::LinkListener listener(golden_listener());
  std::thread expert([&] {
    net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
    RawLines lines(s);
    for (const Line& line : script) {
      if (line.direction == '<') {
        send_line(s, line.text + "\n");
        continue;
      }
      const auto got = lines.next();
      ASSERT_TRUE(got.has_value()) << "expected: " << line.text;
      EXPECT_EQ(*got, line.text);
    }
  });
  link::LinkTerminal terminal(listener, {});
  transcript.drive(terminal);
  expert.join();
  }
}

TEST(GoldenTranscript, ThePeerAnswersExactlyTheAnswers) {
  if (std::getenv("VELTRANO_RECORD_GOLDEN") != nullptr) GTEST_SKIP() << "recording";
  for (const Transcript& transcript : kTranscripts) {
  SCOPED_TRACE(transcript.file);
  const std::vector<Line> script = read_transcript(transcript.file);
  ManualClock clock(kGoldenNoon);
  auto sim = sim::SimulatedTerminal::from_scenario_json(clock, kScenario);
  ASSERT_TRUE(sim->initialize({}));
  net::Listener veltrano = net::Listener::bind_loopback(0);
  link::PeerOptions po = golden_peer(veltrano.port(), transcript.version, transcript.expire_from);
  // The replay sends the next request at once: the event must follow its order's answer, never an
  // idle look of the peer's.
  po.event_poll = std::chrono::hours(1);
  link::LinkPeer peer(*sim, po);
  std::thread serving([&] { (void)peer.serve_once(); });
  net::Socket s = veltrano.accept(net::deadline_in(2s));
  ASSERT_TRUE(s);
  RawLines lines(s);
  for (const Line& line : script) {
    if (line.direction == '>') {
      send_line(s, line.text + "\n");
      continue;
    }
    const auto got = lines.next();
    ASSERT_TRUE(got.has_value()) << "expected: " << line.text;
    EXPECT_EQ(*got, line.text);
  }
  s.close();
  serving.join();
  }
}

TEST(GoldenTranscript, Record) {
  if (std::getenv("VELTRANO_RECORD_GOLDEN") == nullptr) GTEST_SKIP() << "set VELTRANO_RECORD_GOLDEN=1 to record";
  for (const Transcript& transcript : kTranscripts) {
    ManualClock clock(kGoldenNoon);
    auto sim = sim::SimulatedTerminal::from_scenario_json(clock, kScenario);
    ASSERT_TRUE(sim->initialize({}));
    std::ostringstream out;
    std::mutex mutex;
    {
      link::LinkListener listener(golden_listener());
      link::PeerOptions o = golden_peer(listener.port(), transcript.version, transcript.expire_from);
      o.event_poll = std::chrono::hours(1);
      o.tap = [&](char direction, const std::string& line) {
        std::lock_guard guard(mutex);
        // The peer's view: what it receives came from Veltrano.
        out << (direction == '>' ? "> " : "< ") << line << "\n";
      };
      link::LinkPeer peer(*sim, o);
      peer.start();
      link::LinkTerminal terminal(listener, {});
      transcript.drive(terminal);
      peer.stop();
    }
    std::ofstream file(golden_path(transcript.file));
    const bool orders = std::string(transcript.file).starts_with("orders");
    file << "# The " << (orders ? "pending orders" : "session") << " of docs/terminal-link.md (protocol " << transcript.version << "): token " << kTestLinkToken
         << ", Expert Advisor nonce " << kExpertNonce << ",\n# Veltrano nonce " << kVeltranoNonce
         << ", trade server on UTC+2 (offset " << kServerOffset << ")";
    if (transcript.version >= 2) file << ", both clocks at " << kGoldenWallMs << " ms";
    file << ".\n" << out.str();
  }
}

}  // namespace
}  // namespace veltrano::testing
