// The Expert Advisor's own code against the golden transcript of docs/terminal-link.md: given the
// transcript's requests, it answers exactly the transcript's answers, byte for byte, as the link peer
// does. Two lines differ by design: the pairing, since the Expert Advisor's nonce comes from its hashed
// clocks (the test, playing Veltrano, proves itself over that nonce and expects the proof that goes with
// it), and the error answer, where the peer passes the terminal interface's pair through and the Expert
// Advisor can only give the MQL5 error number, 4301, which section 7 maps to the same pair.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "expert_harness.h"
#include "net/socket.h"
#include "terminal_link/pairing.h"
#include "terminal_link/scripted_expert.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVeltranoNonce = "fedcba9876543210fedcba9876543210";
constexpr double kGoldenNoon = 1767787200.0;  // 2026-01-07 12:00:00 UTC
// The scenario of tests/terminal_link/golden_test.cc.
constexpr const char* kScenario = R"({"server": "Veltrano-Demo", "default_symbols": false,
  "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "filling_mode": 3,
               "bars": {"M5": [[1767786900, 99.5, 100.2, 99.4, 99.9, 120], [1767787200, 99.9, 100.1, 99.8, 99.98, 30]]}}],
  "account": {"login": 5001, "password": "demo", "balance": 10000},
  "deals": [{"ticket": 1, "order": 40, "time": 1767783600, "entry": 1, "profit": -5, "magic": 750025,
             "position_id": 40, "symbol": "XAUUSD", "comment": "[sl 99.50]"}],
  "calendar": [{"time": 1767790800, "name": "Nonfarm Payrolls", "currency": "USD", "importance": "high"},
               {"time": 1767790800, "name": "ECB Speech", "currency": "EUR", "importance": "moderate"}]})";

struct Line {
  char direction;
  std::string text;
};

std::vector<Line> transcript(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text[0] != '#') lines.push_back({text[0], text.substr(2)});
  }
  return lines;
}

// Plays Veltrano of `version` against the Expert Advisor (which announces 2) through the transcript; the
// request line starting with `expired` (when given) is read a minute after its deadline.
void replay(const char* path, int version, const char* expired = nullptr) {
  const std::vector<Line> script = transcript(path);
  ASSERT_GT(script.size(), 6u);
  ManualClock clock(kGoldenNoon);
  auto sim = sim::SimulatedTerminal::from_scenario_json(clock, kScenario);
  ASSERT_TRUE(sim->initialize({}));
  TempFolder folder{"veltrano-mql"};
  mql::mql5::TerminalOptions o;
  o.clock = &clock;
  o.files = folder.path() / "Files";
  o.common = folder.path() / "Common";
  o.server_offset = [](int64_t) { return 7200; };  // the transcript's broker on UTC+2
  mql::mql5::Terminal terminal(*sim, o);
  net::Listener veltrano = net::Listener::bind_loopback(0);
  mql::mql5::Chart<mql::mql5::VeltranoLink> chart(terminal);
  chart.ea().PairingToken = mql::String::from_utf8(kTestLinkToken);
  chart.ea().Port = veltrano.port();
  ASSERT_EQ(chart.init(), mql::INIT_SUCCEEDED);
  chart.start();

  net::Socket s;
  ASSERT_TRUE(eventually([&] { return (s = veltrano.accept(net::deadline_in(50ms))).valid(); }));
  RawLines lines(s);
  const auto hello = lines.next();
  ASSERT_TRUE(hello.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*hello, m, std::regex(R"re(\{"id":0,"hello":"VeltranoLink","version":2,"nonce":"([0-9a-f]{32})"\})re")))
      << *hello;
  const std::string nonce = m[1];
  send_line(s, "0\tpair\t" + std::to_string(version) + "\t" + kVeltranoNonce + "\t" + link::veltrano_proof(kTestLinkToken, nonce, kVeltranoNonce) + "\n");
  std::string expected_pairing = script[2].text;
  const std::string golden_proof = link::expert_proof(kTestLinkToken, kVeltranoNonce, kExpertNonce);
  expected_pairing.replace(expected_pairing.find(golden_proof), golden_proof.size(),
                           link::expert_proof(kTestLinkToken, kVeltranoNonce, nonce));
  EXPECT_EQ(lines.next(), expected_pairing);

  for (size_t i = 3; i < script.size(); ++i) {
    const Line& line = script[i];
    if (line.direction == '>') {
      if (expired != nullptr && line.text.rfind(expired, 0) == 0) clock.advance(60.0);
      send_line(s, line.text + "\n");
      continue;
    }
    const auto got = lines.next();
    ASSERT_TRUE(got.has_value()) << "expected: " << line.text;
    const bool error_pair = line.text.find(R"("error":[-1,"Terminal: Call failed"])") != std::string::npos;
    EXPECT_EQ(*got, error_pair ? std::regex_replace(line.text, std::regex(R"re("error":\[.*\])re"), R"("error":4301)")
                               : line.text);
  }
  s.close();
  chart.stop();
}

TEST(GoldenExpert, TheExpertAdvisorAnswersExactlyTheTranscriptsAnswers) { replay(VELTRANO_GOLDEN_SESSION, 1); }

// Version 2: the batch, the deadlines, the trade event of the position the order opened (the terminal's
// OnTradeTransaction, between two timer calls) and the order refused after its deadline.
TEST(GoldenExpert, TheExpertAdvisorAnswersExactlyTheVersion2TranscriptsAnswers) {
  // Its fourth request is an order read after its deadline: the terminal's clock a minute on.
  replay(VELTRANO_GOLDEN_SESSION_V2, 2, "4\t");
}

// Version 2's pending orders: placed with an expiry, read, modified, read by ticket, removed, and read
// from the history (OrdersTotal, OrderGetTicket, OrderSelect, OrderGet*, HistoryOrder*).
TEST(GoldenExpert, TheExpertAdvisorAnswersExactlyThePendingOrdersTranscript) {
  replay(VELTRANO_GOLDEN_ORDERS_V2, 2);
}

}  // namespace
}  // namespace veltrano::testing
