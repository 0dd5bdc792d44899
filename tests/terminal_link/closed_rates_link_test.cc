// The gateway's strategy map through the link: kept and extended with the bars closed since, from the
// link peer's copy_closed_rates_after on a broker at UTC+2, it equals the simulator's whole read at every
// step; an Expert Advisor that does not offer the method is never asked it and gives the same map.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "net/socket.h"
#include "scripted_expert.h"
#include "support/link_harness.h"
#include "support/replay_walk.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

constexpr int64_t kFirstBar = 1767571200 - 10 * 86400;  // 10 days before 2026-01-05 00:00 UTC
constexpr const char* kSymbol = "Volatility 75 Index";

sim::ReplayBars replay_bars(int days) { return testing::replay_walk(kFirstBar, days); }

void expect_whole_read(const MarketMap& kept, sim::SimulatedTerminal& terminal) {
  const std::pair<const char*, int> frames[] = {{"D1", mt5::TIMEFRAME_D1}, {"H1", mt5::TIMEFRAME_H1},
                                                {"M15", mt5::TIMEFRAME_M15}, {"M5", mt5::TIMEFRAME_M5},
                                                {"M1", mt5::TIMEFRAME_M1}};
  ASSERT_EQ(kept.size(), std::size(frames));
  for (const auto& [code, timeframe] : frames) {
    SCOPED_TRACE(code);
    const auto rates = terminal.copy_rates_from_pos(kSymbol, timeframe, 1, 220);
    ASSERT_TRUE(rates.has_value());
    ASSERT_TRUE(kept.contains(code));
    const CandleSeries& mine = kept.at(code);
    ASSERT_EQ(mine.size(), rates->size());
    for (size_t i = 0; i < rates->size(); ++i) {
      const mt5::Rate& r = (*rates)[i];
      EXPECT_EQ(mine[i].timestamp(), r.time);
      EXPECT_EQ(mine[i].open(), r.open);
      EXPECT_EQ(mine[i].close(), r.close);
      EXPECT_EQ(mine[i].high(), r.high);
      EXPECT_EQ(mine[i].low(), r.low);
      EXPECT_EQ(mine[i].volume(), static_cast<double>(r.tick_volume));
    }
  }
}

TEST(ClosedRatesThroughTheLink, TheKeptStrategyMapEqualsTheWholeReadWithOrWithoutTheMethod) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    ManualClock clock(static_cast<double>(kFirstBar + 10 * 86400), 0);
    auto sim = sim::SimulatedTerminal::from_scenario_json(
        clock, R"({"server": "Veltrano-Demo", "default_symbols": false, "symbols": [{"name": "Volatility 75 Index"}],
                   "account": {"login": 5001, "password": "demo", "balance": 10000}})");
    sim->replay_history(kSymbol, replay_bars(10 + 6));
    ASSERT_TRUE(sim->initialize({}));
    std::atomic<int> asked{0}, whole_rates{0}, later_only{0};
    // Occurrences, not lines: a batch carries several requests, and its answer several bar lists.
    auto count_in = [](const std::string& line, const char* what) {
      int n = 0;
      for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at + 1)) ++n;
      return n;
    };
    link::PeerOptions peer;
    peer.closed_rates = offered;
    peer.server_offset = 7200;
    peer.tap = [&](char direction, const std::string& line) {
      if (direction == '<') later_only += count_in(line, "\"later_only\":true");
      if (direction != '>') return;
      asked += count_in(line, "copy_closed_rates_after");
      whole_rates += count_in(line, "copy_rates_from_pos");
    };
    testing::LinkHarness harness(*sim, std::chrono::milliseconds(0), peer);
    link::LinkTerminalOptions options;
    options.call_deadline = std::chrono::seconds(3);
    options.pairing_wait = std::chrono::seconds(3);
    MT5Gateway gateway(harness.terminal(options), clock);
    BrokerConfigFields fields;
    fields.platform = "MT5";
    fields.login = 5001;
    fields.server = "Veltrano-Demo";
    ASSERT_TRUE(gateway.connect(BrokerConfig(fields), "demo").connected);

    // No new bar, one, several, and more than a window of M1 bars at once.
    const int64_t steps[] = {0, 1, 60, 59, 61, 300, 900, 3600, 7 * 3600, 86400, 30, 120};
    for (const int64_t step : steps) {
      SCOPED_TRACE(step);
      clock.advance(static_cast<double>(step));
      const int lines = harness.peer().lines_received();
      expect_whole_read(*gateway.strategy_market(kSymbol, 220).map, *sim);
      if (::testing::Test::HasFailure()) return;
      // The symbol list, then the selection and the five reads in one batch; one by one without the method.
      EXPECT_EQ(harness.peer().lines_received() - lines, offered ? 2 : 7);
    }
    if (offered) {
      EXPECT_EQ(asked.load(), 5 * static_cast<int>(std::size(steps)));
      EXPECT_EQ(whole_rates.load(), 0);
      // Whole reads: the first of each timeframe, and those whose held bars fell out of the window (M1
      // after 7 hours, M1 and M5 after a day); every other read carries the later bars alone, so the
      // offset and the epoch went through right.
      EXPECT_EQ(later_only.load(), 5 * static_cast<int>(std::size(steps) - 1) - 3);
    } else {
      EXPECT_EQ(asked.load(), 0);
      EXPECT_EQ(whole_rates.load(), 5 * static_cast<int>(std::size(steps)));
    }
  }
}

// What LinkTerminal asks and what it refuses, against an Expert Advisor played line by line: the caller
// holding nothing goes as -1 with no epoch, then the epoch of the last answer goes back; later bars of
// another epoch than the one asked are refused; an `offers` that is not a list refuses the pairing.
TEST(ClosedRatesThroughTheLink, TheEpochHeldGoesBackAndLaterBarsOfAnotherAreRefused) {
  link::LinkListenerOptions lo;
  lo.port = 0;
  lo.token = testing::kTestLinkToken;
  lo.log = [](const std::string&) {};
  link::LinkListener listener(lo);
  link::LinkTerminalOptions options;
  options.call_deadline = std::chrono::seconds(3);
  options.pairing_wait = std::chrono::seconds(3);
  link::LinkTerminal terminal(listener, options);
  const std::string offered = std::string(testing::kDemoAccount) + R"(,"offers":["copy_closed_rates_after","later"])";
  const char* const results[] = {R"({"bars":[[3600,1,2,0.5,1.5,9]],"later_only":false,"window":1,"epoch":4})",
                                 R"({"bars":[],"later_only":true,"window":1,"epoch":4})",
                                 R"({"bars":[],"later_only":true,"window":1,"epoch":5})"};
  std::vector<std::vector<std::string>> asked;
  std::thread expert([&] {
    {
      net::Socket bad = net::connect_loopback(listener.port(), net::deadline_in(std::chrono::seconds(2)));
      testing::RawLines lines(bad);
      EXPECT_FALSE(testing::pair_as_expert(bad, lines, testing::kTestLinkToken,
                                           std::string(testing::kDemoAccount) + R"(,"offers":"copy_closed_rates_after")",
                                           testing::kExpertNonce, true, 2));
    }
    net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(std::chrono::seconds(2)));
    testing::RawLines lines(s);
    ASSERT_TRUE(testing::pair_as_expert(s, lines, testing::kTestLinkToken, offered, testing::kExpertNonce, true, 2));
    const auto login = lines.next();  // initialize's account_info
    ASSERT_TRUE(login.has_value());
    testing::send_line(s, "{\"id\":" + testing::split(*login)[0] +
                              R"(,"ok":true,"result":{"login":5001,"server":"Veltrano-Demo"}})" "\n");
    for (const char* result : results) {
      const auto request = lines.next();
      ASSERT_TRUE(request.has_value());
      std::vector<std::string> f = testing::split(*request);
      testing::send_line(s, "{\"id\":" + f[0] + R"(,"ok":true,"offset":0,"result":)" + result + "}\n");
      asked.emplace_back(f.begin() + 2, f.end());  // without the id and the deadline
    }
  });
  ASSERT_TRUE(terminal.initialize({})) << terminal.last_error().text;
  const auto whole = terminal.copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, std::numeric_limits<int64_t>::min(), 220);
  ASSERT_TRUE(whole.has_value()) << terminal.last_error().text;
  EXPECT_EQ(whole->bars.size(), 1u);
  const auto later = terminal.copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, 3600, 220);
  ASSERT_TRUE(later.has_value()) << terminal.last_error().text;
  EXPECT_TRUE(later->later_only);
  EXPECT_FALSE(terminal.copy_closed_rates_after("XAUUSD", mt5::TIMEFRAME_M5, 3600, 220).has_value());
  EXPECT_EQ(terminal.last_error().text, "IPC recv failed");
  expert.join();
  using Fields = std::vector<std::string>;
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (Fields{"copy_closed_rates_after", "XAUUSD", "5", "-1", "220", "0"}));
  EXPECT_EQ(asked[1], (Fields{"copy_closed_rates_after", "XAUUSD", "5", "3600", "220", "4"}));
  EXPECT_EQ(asked[2], (Fields{"copy_closed_rates_after", "XAUUSD", "5", "3600", "220", "4"}));
}

// Named in a read-ahead, the five reads of a refresh cross the link as one batch and answer as they do
// one by one.
TEST(ClosedRatesThroughTheLink, ReadAheadCarriesTheReadsInOneBatch) {
  ManualClock clock(static_cast<double>(kFirstBar + 10 * 86400), 0);
  auto sim = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false, "symbols": [{"name": "Volatility 75 Index"}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  sim->replay_history(kSymbol, replay_bars(10 + 1));
  ASSERT_TRUE(sim->initialize({}));
  link::PeerOptions peer;
  peer.server_offset = 7200;
  testing::LinkHarness harness(*sim, std::chrono::milliseconds(0), peer);
  link::LinkTerminalOptions options;
  options.call_deadline = std::chrono::seconds(3);
  options.pairing_wait = std::chrono::seconds(3);
  auto terminal = harness.terminal(options);
  ASSERT_TRUE(terminal->initialize({})) << terminal->last_error().text;
  const int frames[] = {mt5::TIMEFRAME_D1, mt5::TIMEFRAME_H1, mt5::TIMEFRAME_M15, mt5::TIMEFRAME_M5, mt5::TIMEFRAME_M1};
  std::vector<int64_t> newest;
  for (const int tf : frames) {
    const auto whole = terminal->copy_closed_rates_after(kSymbol, tf, std::numeric_limits<int64_t>::min(), 220);
    ASSERT_TRUE(whole.has_value() && !whole->bars.empty()) << terminal->last_error().text;
    newest.push_back(whole->bars.back().time);
  }
  clock.advance(300);
  mt5::ReadAhead reads;
  for (size_t i = 0; i < std::size(frames); ++i) reads.closed_rates.push_back({kSymbol, frames[i], newest[i], 220});
  const int before = harness.peer().lines_received();
  terminal->begin_reads();
  terminal->read_ahead(reads);
  for (size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(frames[i]);
    const auto got = terminal->copy_closed_rates_after(kSymbol, frames[i], newest[i], 220);
    ASSERT_TRUE(got.has_value()) << terminal->last_error().text;
    const auto want = sim->copy_closed_rates_after(kSymbol, frames[i], newest[i], 220);
    EXPECT_EQ(got->later_only, want->later_only);
    EXPECT_EQ(got->window, want->window);
    ASSERT_EQ(got->bars.size(), want->bars.size());
    for (size_t b = 0; b < got->bars.size(); ++b) EXPECT_EQ(got->bars[b].time, want->bars[b].time);
  }
  terminal->end_reads();
  EXPECT_EQ(harness.peer().lines_received() - before, 1);
}

}  // namespace
}  // namespace veltrano
