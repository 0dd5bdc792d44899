// The link's own faults: what a call answers when the Expert Advisor is absent, gone, late, or does not
// speak the protocol, and that neither a wrong pairing nor an impostor listener ever gets anything
// executed. Each Expert Advisor here is the link peer or one played line by line by the test.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <condition_variable>
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "gateways/mt5/mt5_gateway.h"
#include "config/broker_config.h"
#include "scripted_expert.h"
#include "support/link_harness.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kNoon = 1767787200.0;  // 2026-01-07 12:00 UTC

// `extra` is pasted between the account object and the closing brace, so it must be empty or start
// with a comma, as in `, "deals": [...]`. Tests that run two terminals give them different
// balances to see which one answered.
std::unique_ptr<sim::SimulatedTerminal> logged_in_simulator(const Clock& clock, const std::string& extra = "",
                                                            double balance = 10000) {
  auto t = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": )" +
                 std::to_string(balance) + "}" + extra + "}");
  EXPECT_TRUE(t->initialize({}));
  return t;
}

// The listener's log lines, written on its accepting thread.
struct Log {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  std::vector<std::string> copy() {
    std::lock_guard guard(mutex);
    return lines;
  }
  // The lines once one holds `text`, or all of them after `wait`.
  std::vector<std::string> wait_for(const std::string& text, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mutex);
    added.wait_for(lock, wait, [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
    return lines;
  }
};

link::LinkListenerOptions quiet_listener(Log* log = nullptr) {
  link::LinkListenerOptions o;
  o.port = 0;
  o.token = kTestLinkToken;
  o.log = [log](const std::string& line) {
    if (!log) return;
    {
      std::lock_guard guard(log->mutex);
      log->lines.push_back(line);
    }
    log->added.notify_all();
  };
  return o;
}

// call_deadline bounds a single call. pairing_wait is longer, to leave an Expert Advisor started
// on another thread the time to connect and pair.
link::LinkTerminalOptions fast(std::chrono::milliseconds deadline = 300ms) {
  link::LinkTerminalOptions o;
  o.call_deadline = deadline;
  o.pairing_wait = 2s;
  return o;
}

mt5::InitializeOptions demo_login() {
  mt5::InitializeOptions o;
  o.login = 5001;
  // An unmistakable text, so that a search of the received lines for "s3cret" finds any leak.
  o.password = "s3cret-password";
  o.server = "Veltrano-Demo";
  return o;
}

TEST(LinkFaults, NoExpertAdvisorIsNoIpcConnection) {
  link::LinkListener listener(quiet_listener());
  link::LinkTerminalOptions o = fast();
  // Nobody will connect in this test, so the full 2 s wait would only slow it down.
  o.pairing_wait = 50ms;
  link::LinkTerminal terminal(listener, o);
  EXPECT_FALSE(terminal.initialize({}));
  EXPECT_EQ(terminal.last_error().code, mt5::RES_E_INTERNAL_FAIL_CONNECT);
  EXPECT_EQ(terminal.last_error().text, "No IPC connection");
  EXPECT_FALSE(terminal.account_info().has_value());
  EXPECT_EQ(terminal.last_error().text, "No IPC connection");

  // Through the gateway, the existing refusal applies unchanged.
  ManualClock clock(kNoon);
  // Chosen to tell one wait from two under the 550 ms limit below: one takes about 300 ms, two
  // would take 600 ms.
  o.pairing_wait = 300ms;
  MT5Gateway gateway(std::make_unique<link::LinkTerminal>(listener, o), clock);
  BrokerConfigFields f;
  f.platform = "MT5";
  f.login = 5001;
  f.server = "Veltrano-Demo";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(gateway.connect(BrokerConfig(f), "demo").message, "Connexion refusee: No IPC connection");
  // The session attempt and the log-in attempt wait once between them, not twice.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
}

TEST(LinkFaults, GoneInTheMiddleOfACallThenTakenBackWithoutRestarting) {
  link::LinkListener listener(quiet_listener());
  link::LinkTerminal terminal(listener, fast());
  std::thread expert([&] {
    net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
    RawLines lines(s);
    ASSERT_TRUE(pair_as_expert(s, lines, kTestLinkToken));
    ASSERT_TRUE(lines.next().has_value());  // initialize's account_info
    // The login and server are those of demo_login, so initialize accepts the account. There is no
    // balance in it, which matters at the end of the test.
    send_line(s, R"({"id":1,"ok":true,"result":{"login":5001,"server":"Veltrano-Demo"}})" "\n");
    // Reading the request first makes sure the call is under way. The lambda then returns and its
    // socket goes with it, so the caller loses the connection while it waits.
    ASSERT_TRUE(lines.next().has_value());  // the next request: closed without an answer
  });
  ASSERT_TRUE(terminal.initialize(demo_login()));
  EXPECT_FALSE(terminal.terminal_info().has_value());
  EXPECT_EQ(terminal.last_error().text, "No IPC connection");
  expert.join();

  ManualClock clock(kNoon);
  auto sim = logged_in_simulator(clock);
  LinkHarness unused(*sim);  // a peer of its own listener, to show listeners do not mix
  link::PeerOptions o;
  o.port = listener.port();
  o.token = kTestLinkToken;
  link::LinkPeer peer(*sim, o);
  peer.start();
  // The same LinkTerminal object is used again: a new initialize is enough to take up the new
  // connection.
  ASSERT_TRUE(terminal.initialize(demo_login())) << terminal.last_error().text;
  const auto account = terminal.account_info();
  ASSERT_TRUE(account.has_value());
  // Only the simulator knows this balance, so the answer came over the second connection.
  EXPECT_EQ(account->balance, 10000.0);
}

// Opens and closes a gate on the peer's thread from the test's.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard guard(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(LinkFaults, ALateAnswerSettlesItsOwnCallAndIsNeverGivenToTheNextOne) {
  ManualClock clock(kNoon);
  auto sim = logged_in_simulator(clock);
  Gate gate;
  link::PeerOptions o;
  // The first account_info after initialize's is answered only once the test opens the gate.
  int asked = 0;
  o.before_answer = [&](const std::string& request) {
    if (request.find("\taccount_info") != std::string::npos && asked++ == 1) gate.wait();
  };
  LinkHarness link(*sim, 0ms, o);
  auto terminal = link.terminal(fast(150ms));
  ASSERT_TRUE(terminal->initialize({}));
  link::CallTrace trace;
  const link::CallResult late = link.listener().call("account_info", {}, 150ms, &trace);
  ASSERT_TRUE(std::holds_alternative<mt5::LastError>(late));
  EXPECT_EQ(std::get<mt5::LastError>(late).text, "IPC timeout");
  EXPECT_TRUE(trace.sent);
  EXPECT_EQ(link.listener().late_answer(trace.id, nullptr), link::LateState::Waiting);
  gate.release();
  ASSERT_EQ(link.listener().wait_late(trace.id, 5s), link::LateState::Answered);
  link::Answer answer;
  ASSERT_EQ(link.listener().late_answer(trace.id, &answer), link::LateState::Answered);
  EXPECT_EQ(answer.result["login"], 5001);
  // The next call gets its own answer.
  const auto symbol = terminal->symbol_info("XAUUSD");
  ASSERT_TRUE(symbol.has_value()) << terminal->last_error().text;
  EXPECT_EQ(symbol->name, "XAUUSD");
  EXPECT_EQ(symbol->digits, 2);
}

// An order that never left is not sent; one that left before the connection closed may have executed.
TEST(LinkFaults, AnOrderCutOffByAClosedConnectionIsOfUnknownOutcome) {
  mt5::TradeRequest buy;
  buy.symbol = "XAUUSD";
  buy.volume = 0.1;
  buy.price = 100.0;
  {
    link::LinkListener listener(quiet_listener());
    link::LinkTerminal terminal(listener, fast());
    std::thread expert([&] {
      net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
      RawLines lines(s);
      ASSERT_TRUE(pair_as_expert(s, lines, kTestLinkToken));
      ASSERT_TRUE(lines.next().has_value());  // initialize's account_info
      send_line(s, R"({"id":1,"ok":true,"result":{"login":5001,"server":"Veltrano-Demo"}})" "\n");
      const auto order = lines.next();  // the order, then the connection closes without an answer
      ASSERT_TRUE(order.has_value());
      EXPECT_NE(order->find("\torder_send\t"), std::string::npos);
    });
    ASSERT_TRUE(terminal.initialize({}));
    EXPECT_FALSE(terminal.order_send(buy).has_value());
    EXPECT_EQ(terminal.last_error().text, "No IPC connection");
    EXPECT_EQ(terminal.last_send_fate(), mt5::SendFate::Unknown);
    EXPECT_EQ(terminal.late_send(terminal.last_send_token()).state, mt5::LateSend::State::Lost);
    expert.join();
    // With no Expert Advisor left, the next order never leaves.
    EXPECT_FALSE(terminal.order_send(buy).has_value());
    EXPECT_EQ(terminal.last_send_fate(), mt5::SendFate::NotSent);
  }
}

// An Expert Advisor that pairs, answers initialize, then sends `reply` to the next request.
void misbehave(link::LinkListener& listener, const std::string& reply, bool& connection_closed) {
  // connection_closed is written on the thread that runs this, so the caller must join it before
  // reading the flag.
  net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
  RawLines lines(s);
  ASSERT_TRUE(pair_as_expert(s, lines, kTestLinkToken));
  ASSERT_TRUE(lines.next().has_value());
  send_line(s, R"({"id":1,"ok":true,"result":{"login":5001,"server":"Veltrano-Demo"}})" "\n");
  ASSERT_TRUE(lines.next().has_value());
  // Sent in pieces, as a large answer would be.
  for (size_t at = 0; at < reply.size(); at += 1 << 20) {
    const auto part = std::string_view(reply).substr(at, 1 << 20);
    // A failed write is expected for the overlong line: the link may drop the connection before
    // the last piece is out.
    if (net::write_all(s, part, net::deadline_in(5s)).status != net::IoStatus::ok) break;
  }
  // Still connected: the next request arrives, and gets a proper answer.
  const auto next = lines.next(2s);
  // Silence for 2 s also counts as closed, so a caller that expects the connection to survive must
  // send its next request within that time.
  connection_closed = !next.has_value();
  if (next) send_line(s, R"({"id":)" + split(*next)[0] + R"(,"ok":true,"result":{"build":4000}})" "\n");
}

TEST(LinkFaults, ALineOverTheLimitOrGarbageDropsTheConnection) {
  // initialize uses id 1 and terminal_info id 2, so the replies with id 2 match the waiting call
  // and fail on their content alone, while 99 was never asked. The overlong line has no line end,
  // so the limit must act before one is found. The deep one is balanced JSON: only its 100 levels
  // are wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over 16 MiB", std::string(link::kMaxLineBytes + 10, 'x')},
      {"not JSON", "garbage\n"},
      {"no ok", R"({"id":2,"result":{}})" "\n"},
      {"an id from the future", R"({"id":99,"ok":true,"result":{}})" "\n"},
      {"a record of the wrong shape", R"({"id":2,"ok":true,"result":[1,2]})" "\n"},
      {"too deep", R"({"id":2,"ok":true,"result":)" + std::string(100, '[') + std::string(100, ']') + "}\n"},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    link::LinkListener listener(quiet_listener());
    // The long deadline keeps a timeout from hiding the receive error that is expected below.
    link::LinkTerminal terminal(listener, fast(3000ms));
    bool closed = false;
    std::thread expert([&] { misbehave(listener, reply, closed); });
    ASSERT_TRUE(terminal.initialize({}));
    EXPECT_FALSE(terminal.terminal_info().has_value());
    EXPECT_EQ(terminal.last_error().code, mt5::RES_E_INTERNAL_FAIL_RECEIVE);
    // A malformed record refuses the call alone; a line that breaks the protocol ends the connection.
    const bool a_shape_error = name == "a record of the wrong shape";
    if (a_shape_error) {
      // Must come before the join: misbehave is waiting for this request and answers it with build
      // 4000.
      EXPECT_EQ(terminal.terminal_info()->build, 4000);
    }
    expert.join();
    EXPECT_EQ(closed, !a_shape_error);
  }
}

TEST(LinkFaults, AWrongPairingIsRefusedOnBothSidesAndLoggedWithoutTheToken) {
  Log log;
  link::LinkListener listener(quiet_listener(&log));
  ManualClock clock(kNoon);
  auto sim = logged_in_simulator(clock);

  // The peer knows another token: Veltrano's proof fails at the peer, which executes nothing.
  link::PeerOptions o;
  o.port = listener.port();
  o.token = "ffffffffffffffffffffffffffffffff";
  link::LinkPeer peer(*sim, o);
  EXPECT_EQ(peer.serve_once(), link::LinkPeer::End::RefusedVeltrano);
  EXPECT_EQ(peer.executed(), 0);

  // An Expert Advisor that checks nothing but gives a wrong proof: Veltrano refuses it.
  {
    net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
    RawLines lines(s);
    EXPECT_FALSE(pair_as_expert(s, lines, "ffffffffffffffffffffffffffffffff", kDemoAccount, kExpertNonce, false));
  }
  EXPECT_FALSE(listener.wait_paired(0ms).has_value());
  bool refused_logged = false;
  const std::vector<std::string> lines = log.wait_for("preuve de l'Expert Advisor invalide");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kTestLinkToken), std::string::npos) << line;
    EXPECT_EQ(line.find("ffffffffffffffffffffffffffffffff"), std::string::npos) << line;
    refused_logged |= line.find("preuve de l'Expert Advisor invalide") != std::string::npos;
  }
  EXPECT_TRUE(refused_logged);
}

TEST(LinkFaults, AnImpostorListenerNeverGetsAnOrderExecuted) {
  ManualClock clock(kNoon);
  auto sim = logged_in_simulator(clock);
  net::Listener impostor = net::Listener::bind_loopback(0);
  link::PeerOptions o;
  o.port = impostor.port();
  o.token = kTestLinkToken;
  link::LinkPeer peer(*sim, o);
  // The peer serves on a thread of its own because the test itself must accept the connection and
  // play the listener.
  std::thread serving([&] { EXPECT_EQ(peer.serve_once(), link::LinkPeer::End::RefusedVeltrano); });
  net::Socket s = impostor.accept(net::deadline_in(2s));
  ASSERT_TRUE(s);
  RawLines lines(s);
  ASSERT_TRUE(lines.next().has_value());  // the hello
  // It cannot prove itself, and sends an order straight after.
  send_line(s, "0\tpair\t1\tfedcba9876543210fedcba9876543210\t" + std::string(64, '0') + "\n");
  // Sent without waiting for a verdict on the pairing, so the order may already have reached the
  // peer when it refuses. It must be discarded even then.
  send_line(s, "1\torder_send\t1\tXAUUSD\t1\t0\t100\t0\t0\t20\t750024\tx\t0\t1\t0\n");
  serving.join();
  EXPECT_EQ(peer.executed(), 0);
  // The peer's count and the terminal's own positions are checked separately, so an order that
  // slipped past the count would still be seen.
  EXPECT_TRUE(sim->positions_get()->empty());
}

TEST(LinkFaults, ASecondExpertAdvisorReplacesTheFirstWhichStopsRetrying) {
  ManualClock clock(kNoon);
  auto first_terminal = logged_in_simulator(clock, "", 1111);
  auto second_terminal = logged_in_simulator(clock, "", 2222);
  link::LinkListener listener(quiet_listener());
  link::PeerOptions o;
  o.port = listener.port();
  o.token = kTestLinkToken;
  o.retry = 20ms;
  link::LinkPeer first(*first_terminal, o);
  // Starts with a value other than the expected one, so the check below passes only if run()
  // really returned Replaced.
  link::LinkPeer::End first_end = link::LinkPeer::End::Closed;
  // run() is used here, not serve_once(), because the point is that the peer stops by itself. If
  // it went on retrying every 20 ms, the join below would not return.
  std::thread first_thread([&] { first_end = first.run(); });
  link::LinkTerminal terminal(listener, fast(2000ms));
  // The second peer is created only after this succeeds, so the first one is surely paired by
  // then.
  ASSERT_TRUE(terminal.initialize({}));
  EXPECT_EQ(terminal.account_info()->balance, 1111.0);

  link::LinkPeer second(*second_terminal, o);
  second.start();
  first_thread.join();  // the first one ends by itself, told it was replaced
  EXPECT_EQ(first_end, link::LinkPeer::End::Replaced);
  // No new initialize is needed: both terminals have login 5001 on the same server, so the call
  // simply goes to the second one.
  EXPECT_EQ(terminal.account_info()->balance, 2222.0);
}

TEST(LinkFaults, AnotherAccountAfterReconnectingIsRefused) {
  auto listener = std::make_unique<link::LinkListener>(quiet_listener());
  auto terminal = std::make_unique<link::LinkTerminal>(*listener, fast(2000ms));
  const int port = listener->port();
  auto expert = [port](const std::string& account) {
    net::Socket s = net::connect_loopback(port, net::deadline_in(2s));
    RawLines lines(s);
    EXPECT_TRUE(pair_as_expert(s, lines, kTestLinkToken, account));
    while (auto line = lines.next()) {
      const auto f = split(*line);
      if (f[0] == "0") break;
      send_line(s, R"({"id":)" + f[0] + R"(,"ok":true,"result":{)" + account + "}}\n");
    }
  };
  std::thread first(expert, R"("login":5001,"server":"Veltrano-Demo","trade_mode":0)");
  ASSERT_TRUE(terminal->initialize(demo_login()));
  std::thread second(expert, R"("login":7007,"server":"Veltrano-Demo","trade_mode":0)");
  first.join();  // told it was replaced
  EXPECT_FALSE(terminal->account_info().has_value());
  EXPECT_EQ(terminal->last_error().text, "Terminal: Authorization failed");
  terminal.reset();
  listener.reset();  // ends the second one's connection
  second.join();
}

TEST(LinkFaults, LoginServerAndRealAccountChecksNeverSendThePassword) {
  struct Case {
    std::string name;
    std::string account;
    bool allow_real;
    bool accepted;
    std::string error;
  };
  // Each refused case differs from the first in one field only: the login, the server or
  // trade_mode. The last case repeats the real account with allow_real set, so the option alone
  // decides.
  const std::vector<Case> cases = {
      {"same account", R"("login":5001,"server":"Veltrano-Demo","trade_mode":0)", false, true, "Success"},
      {"other login", R"("login":5002,"server":"Veltrano-Demo","trade_mode":0)", false, false,
       "Terminal: Authorization failed"},
      {"other server", R"("login":5001,"server":"Other","trade_mode":0)", false, false, "Terminal: Authorization failed"},
      {"real account", R"("login":5001,"server":"Veltrano-Demo","trade_mode":2)", false, false, link::kRealAccountRefused},
      {"real account allowed", R"("login":5001,"server":"Veltrano-Demo","trade_mode":2)", true, true, "Success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link::LinkListener listener(quiet_listener());
    std::vector<std::string> received;
    std::thread expert([&] {
      net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
      RawLines lines(s);
      ASSERT_TRUE(pair_as_expert(s, lines, kTestLinkToken, c.account));
      // Ends once no request has come for 200 ms, which is what lets the join below return.
      while (auto line = lines.next(200ms)) {
        received.push_back(*line);
        send_line(s, R"({"id":)" + split(*line)[0] + R"(,"ok":true,"result":{)" + c.account + "}}\n");
      }
    });
    link::LinkTerminalOptions o = fast();
    o.allow_real = c.allow_real;
    link::LinkTerminal terminal(listener, o);
    EXPECT_EQ(terminal.initialize(demo_login()), c.accepted);
    EXPECT_EQ(terminal.last_error().text, c.error);
    expert.join();
    // Read only after the join, since the other thread fills the list. Searching for the first
    // part of the password also catches one that was cut short.
    for (const std::string& line : received) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(LinkFaults, TenThousandDealsCrossInOneAnswer) {
  ManualClock clock(kNoon);
  std::string deals;
  for (int i = 1; i <= 10000; ++i) {
    deals += (i > 1 ? "," : "") + std::string(R"({"ticket": )") + std::to_string(i) +
             R"(, "time": )" + std::to_string(static_cast<int64_t>(kNoon) - 20000 + i) +
             R"(, "entry": 1, "profit": -0.5, "magic": 750025, "position_id": )" + std::to_string(i) + "}";
  }
  auto sim = logged_in_simulator(clock, R"(, "deals": [)" + deals + "]");
  LinkHarness link(*sim);
  // A deadline that only a stuck answer reaches: the sanitizer builds encode 10,000 deals slowly.
  auto terminal = link.terminal(fast(60000ms));
  ASSERT_TRUE(terminal->initialize({}));
  const auto history = terminal->history_deals_get(kNoon - 30000, kNoon);
  ASSERT_TRUE(history.has_value()) << terminal->last_error().text;
  const auto direct = sim->history_deals_get(kNoon - 30000, kNoon);
  ASSERT_EQ(history->size(), direct->size());
  EXPECT_GE(history->size(), 10000u);
  EXPECT_EQ(history->back().ticket, direct->back().ticket);
  EXPECT_EQ(history->back().time, direct->back().time);
}

TEST(LinkFaults, TradeServerTimeBecomesUtcAndTheHistoryBoundsStayRight) {
  ManualClock clock(kNoon);
  // The deals lie on either side of 11:00:00 UTC: the first exactly on it, the second at 10:59:59.
  auto sim = logged_in_simulator(clock, R"(, "deals": [{"ticket": 1, "time": 1767783600, "entry": 1, "profit": -5},
                                                       {"ticket": 2, "time": 1767783599, "entry": 1, "profit": -7}])");
  link::PeerOptions o;
  o.server_offset = 7200;  // a broker on UTC+2
  LinkHarness link(*sim, 0ms, o);
  auto terminal = link.terminal(fast(3000ms));
  ASSERT_TRUE(terminal->initialize({}));
  const auto rates = terminal->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 3);
  // The simulator asked directly gives the UTC times that the link must arrive at after taking off
  // the offset.
  const auto direct = sim->copy_rates_from_pos("XAUUSD", mt5::TIMEFRAME_M5, 0, 3);
  ASSERT_TRUE(rates && direct);
  ASSERT_EQ(rates->size(), direct->size());
  EXPECT_EQ(rates->back().time, direct->back().time);
  // From 11:00 UTC on: deal 2, one second earlier, stays out.
  const auto deals = terminal->history_deals_get(1767783600, kNoon);
  ASSERT_TRUE(deals.has_value());
  ASSERT_EQ(deals->size(), 1u);
  EXPECT_EQ(deals->front().ticket, 1);
  EXPECT_EQ(deals->front().time, 1767783600);
}

}  // namespace
}  // namespace veltrano::testing
