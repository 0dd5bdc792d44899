// The terminal's events and trading sessions through the link: a partial close told as one (and this
// program's own as its echo), symbol_session's answer (the week's sessions day by day, in trade-server
// time) read into "open now, next opening" in UTC, and the link peer telling the simulator's sessions as
// the Expert Advisor does.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "support/link_harness.h"
#include "terminal_link/protocol.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;
// 2026-01-04 00:00 UTC, a Sunday: the week's origin in these rows.
constexpr int64_t kSunday = 1767484800;

// Rows in trade-server time with the offset of the answer: the week's days cut at midnight as the
// terminal tells them, so a session past midnight is two pieces that make one span.
TEST(LinkSessions, TheWeeksPiecesGiveTheMarketsStateAndItsNextOpening) {
  const json forex = json::array({json::array({0, 79200, 86400}), json::array({1, 0, 86400}),
                                  json::array({2, 0, 86400}), json::array({3, 0, 86400}),
                                  json::array({4, 0, 86400}), json::array({5, 0, 79200})});
  const json with_break = json::array({json::array({1, 0, 79200}), json::array({1, 82800, 86400}),
                                       json::array({2, 0, 86400})});
  struct Row {
    const char* name;
    json sessions;
    int64_t server_time;
    int64_t offset;
    bool open;
    int64_t next_open_utc;  // the reopening while closed; the time itself while open
  };
  const Row rows[] = {
      {"Saturday, closed till Sunday 22:00", forex, kSunday + 6 * kDay + 43200, 0, false, kSunday + 7 * kDay + 79200},
      {"Sunday 21:59:59", forex, kSunday + 79199, 0, false, kSunday + 79200},
      {"Sunday 22:00 opens", forex, kSunday + 79200, 0, true, kSunday + 79200},
      {"Monday midnight inside the span", forex, kSunday + kDay, 0, true, kSunday + kDay},
      {"Friday 22:00 closes", forex, kSunday + 5 * kDay + 79200, 0, false, kSunday + 7 * kDay + 79200},
      {"a broker on UTC+2", forex, kSunday + 6 * kDay + 43200, 7200, false, kSunday + 7 * kDay + 79200 - 7200},
      {"the daily break", with_break, kSunday + kDay + 80000, 0, false, kSunday + kDay + 82800},
      {"after the break, open through midnight", with_break, kSunday + 2 * kDay + 100, 0, true, kSunday + 2 * kDay + 100},
      {"past the last session of the week, Monday's first", with_break, kSunday + 3 * kDay, 0, false,
       kSunday + 8 * kDay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto session = link::session_from_json(json{{"time", row.server_time}, {"sessions", row.sessions}}, row.offset);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->open, row.open);
    EXPECT_EQ(session->next_open, row.open ? row.server_time - row.offset : row.next_open_utc);
  }
  // The answer of docs/terminal-link.md: a broker on UTC+2 on a Saturday reopens on Sunday 22:00 UTC.
  const link::Answer documented = link::parse_answer(
      R"({"id":13,"ok":true,"offset":7200,"result":{"time":1768053600,"sessions":[[1,0,86400],[2,0,86400],[3,0,86400],[4,0,86400],[5,0,86400]]}})");
  ASSERT_TRUE(documented.server_offset.has_value());
  const auto saturday = link::session_from_json(documented.result, *documented.server_offset);
  ASSERT_TRUE(saturday.has_value());
  EXPECT_FALSE(saturday->open);
  EXPECT_EQ(saturday->next_open, 1768168800);
  // No session in the whole week: nothing tells a reopening, so the state stays unknown.
  EXPECT_FALSE(link::session_from_json(json{{"time", kSunday}, {"sessions", json::array()}}, 0).has_value());
  for (const json& bad : {json{{"sessions", forex}}, json{{"time", kSunday}, {"sessions", json::array({json::array({7, 0, 1})})}},
                          json{{"time", kSunday}, {"sessions", json::array({json::array({1, 500, 400})})}},
                          json{{"time", 1.5}, {"sessions", forex}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW((void)link::session_from_json(bad, 0), Error);
  }
}

// The partial close's event of docs/terminal-link.md: the remaining position and the closing deal, both
// in UTC once read; a `what` this program does not know breaks the protocol as before.
TEST(LinkEvents, APartialCloseCarriesItsDealAndTheRemainingPosition) {
  const link::Event e = link::parse_event(
      R"({"event":"trade","offset":7200,"result":{"what":"partial","ticket":5000003,"position":{"ticket":5000003,"time":1767794400,"type":0,"magic":0,"identifier":5000003,"reason":0,"volume":0.3,"price_open":100.0,"sl":99.0,"tp":0.0,"price_current":99.98,"swap":0.0,"profit":-0.6,"symbol":"XAUUSD","comment":""},"deal":{"ticket":3000006,"order":5000004,"time":1767794460,"type":1,"entry":1,"magic":0,"position_id":5000003,"reason":0,"volume":0.2,"price":99.98,"commission":0.0,"swap":0.0,"profit":-0.4,"fee":0.0,"symbol":"XAUUSD","comment":""}}})");
  EXPECT_EQ(e.what, "partial");
  EXPECT_EQ(e.ticket, 5000003);
  ASSERT_TRUE(e.position.has_value() && e.deal.has_value());
  EXPECT_EQ(e.position->volume, 0.3);
  EXPECT_EQ(e.deal->volume, 0.2);
  EXPECT_EQ(e.deal->profit, -0.4);
  EXPECT_EQ(e.deal->time, 1767794460 - 7200);
  EXPECT_EQ(link::parse_event(R"({"event":"trade","result":{"what":"reversed","ticket":7}})").what, "reversed");
  EXPECT_THROW((void)link::parse_event(R"({"event":"trade","result":{"what":"grown","ticket":7}})"), Error);
}

// A partial close this program sends comes back as its echo: no news. One made in the terminal is news,
// with its volume and result.
TEST(LinkEvents, OnlyAPartialCloseMadeOutsideThisProgramIsNews) {
  ManualClock clock(static_cast<double>(kSunday + kDay + 43200));  // Monday noon UTC
  auto sim = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000, "currency": "USD"}})");
  ASSERT_TRUE(sim->initialize({}));
  LinkHarness harness(*sim);
  link::LinkTerminalOptions fast;
  fast.call_deadline = 3s;
  fast.pairing_wait = 3s;
  auto terminal = harness.terminal(fast);
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const auto events = terminal->events();
  ASSERT_TRUE(events && events->counts().live);
  // Until the link has told `n` more trades than `seen`.
  auto told = [&](uint64_t seen, uint64_t n) {
    auto counts = events->counts();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (counts.trades < seen + n && std::chrono::steady_clock::now() < give_up) {
      counts = events->wait_for_change(counts.seq(), 1s);
    }
    return counts.trades >= seen + n;
  };
  mt5::TradeRequest open;
  open.symbol = "XAUUSD";
  open.volume = 0.5;
  open.type = mt5::ORDER_TYPE_BUY;
  open.price = 100.0;
  open.sl = 99.0;
  open.deviation = 20;
  open.type_filling = mt5::ORDER_FILLING_IOC;
  uint64_t seen = events->counts().trades;
  const auto opened = sim->order_send(open);
  ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
  ASSERT_TRUE(told(seen, 1));
  (void)terminal->take_notices();
  mt5::TradeRequest part = open;
  part.type = mt5::ORDER_TYPE_SELL;
  part.volume = 0.2;
  part.sl = 0;
  part.price = 99.98;
  part.position = static_cast<int64_t>(opened->order);
  seen = events->counts().trades;
  const auto own = terminal->order_send(part);
  ASSERT_TRUE(own && own->retcode == mt5::TRADE_RETCODE_DONE) << terminal->last_error().text;
  ASSERT_TRUE(told(seen, 1));
  EXPECT_TRUE(terminal->take_notices().empty());
  seen = events->counts().trades;
  ASSERT_EQ(sim->order_send(part)->retcode, mt5::TRADE_RETCODE_DONE);
  ASSERT_TRUE(told(seen, 1));
  const auto news = terminal->take_notices();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news.front().rfind("Terminal: fermeture partielle de la position #" + std::to_string(opened->order) +
                                   " dans le terminal (0.2 lot, resultat ",
                               0),
            0u)
      << news.front();
  EXPECT_NE(news.front().find(" USD; reste 0.1 lot)"), std::string::npos) << news.front();
  terminal.reset();
}

// The link peer tells the simulator's sessions in its trade-server time; an Expert Advisor of version 1
// is not asked (one round trip less, and it would not know the method): the state is unknown.
TEST(LinkSessions, ThePeerTellsTheSimulatorsSessionsAndVersionOneStaysUnknown) {
  ManualClock clock(static_cast<double>(kSunday + 6 * kDay + 43200));  // Saturday noon UTC
  auto sim = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "EURUSD", "bid": 1.1, "ask": 1.1002, "digits": 5, "session": "forex"},
                             {"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "session": "metals"}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  ASSERT_TRUE(sim->initialize({}));
  link::LinkTerminalOptions fast;
  fast.call_deadline = 3s;
  fast.pairing_wait = 3s;
  for (const int version : {2, 1}) {
    SCOPED_TRACE("version " + std::to_string(version));
    link::PeerOptions peer;
    peer.server_offset = 7200;
    peer.version = version;
    LinkHarness harness(*sim, 0ms, peer);
    auto terminal = harness.terminal(fast);
    ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
    const int before = harness.peer().lines_received();
    for (const char* name : {"EURUSD", "XAUUSD"}) {
      const auto told = terminal->symbol_session(name);
      if (version == 1) {
        EXPECT_FALSE(told.has_value());
        continue;
      }
      const auto truth = sim->symbol_session(name);
      ASSERT_TRUE(told.has_value() && truth.has_value()) << terminal->last_error().text;
      EXPECT_FALSE(told->open);
      EXPECT_EQ(told->next_open, truth->next_open);
    }
    if (version == 1) {
      EXPECT_EQ(harness.peer().lines_received(), before);
    }
    terminal.reset();
  }
}

}  // namespace
}  // namespace veltrano::testing
