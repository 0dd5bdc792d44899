// The MQL4 Expert Advisor's own code (mql4/VeltranoBridge.mq4, translated) against the real MT4 gateway
// through real files: what the Expert Advisor writes the gateway reads, a close request is executed once,
// and the faults of a real terminal (a busy server, a file held open, fine lot steps, a huge ticket).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "ea/VeltranoBridge.h"
#include "expert_harness.h"
#include "gateways/mt4/mt4_gateway.h"
#include "gateways/mt4/temp_bridge.h"
#include "runtime/mql4.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kWednesdayNoon = 1767787200.0;
constexpr const char* kChartSymbol = "Volatility 75 Index";

const char* kScenario = R"({
  "account": {"login": 7001, "password": "pw", "balance": 10000, "server": "Demo \"MT4\";1"},
  "connected": true,
  "symbols": [{"name": "MICRO", "bid": 1.2, "ask": 1.2002, "digits": 4, "volume_min": 0.001, "volume_step": 0.001},
              {"name": "MINLOT", "bid": 1.1, "ask": 1.1001, "digits": 5, "volume_min": 0.1, "volume_step": 0.01}],
  "positions": [
    {"ticket": 1, "symbol": "MICRO", "type": "BUY", "volume": 0.015, "price_open": 1.19},
    {"ticket": 123, "symbol": "EURUSD", "type": "BUY", "volume": 0.1, "price_open": 1.08, "sl": 1.07},
    {"ticket": 124, "symbol": "Volatility 75 Index", "type": "SELL", "volume": 0.01, "price_open": 412000.0}
  ]
})";

BrokerConfig login(int64_t value) {
  BrokerConfigFields fields;
  fields.platform = "MT4";
  fields.login = value;
  return BrokerConfig(fields);
}

std::vector<int64_t> tickets(const LiveSnapshot& snap) {
  std::vector<int64_t> out;
  for (const auto& p : snap.positions) out.push_back(p.ticket);
  return out;
}

class BridgeExpert : public ::testing::Test {
 protected:
  BridgeExpert()
      : market(sim::SimulatedTerminal::from_scenario_json(clock, kScenario)),
        terminal(*market, {.clock = &clock, .files = scratch.path() / "MQL4" / "Files", .common = files.root(),
                           .chart_symbol = kChartSymbol}),
        chart(terminal),
        gateway(files.folder(), clock) {
    chart.ea().PriceCount = 5;
    EXPECT_EQ(chart.init(), mql::INIT_SUCCEEDED);
  }
  bool open(int64_t ticket) {
    mt5::PositionFilter f;
    f.ticket = ticket;
    return !market->positions_get(f)->empty();
  }
  void command(const std::string& text) { files.write(mt4::kCommandFile, text); }
  std::string now() const { return std::to_string(static_cast<int64_t>(clock.now())); }

  ManualClock clock{kWednesdayNoon};
  testing::TempFolder scratch{"veltrano-mql"};
  testing::TempBridge files;
  std::unique_ptr<sim::SimulatedTerminal> market;
  mql::mql4::Terminal terminal;
  mql::mql4::Chart<mql::mql4::VeltranoBridge> chart;
  MT4Gateway gateway;
};

TEST_F(BridgeExpert, TheGatewayReadsWhatTheExpertAdvisorWrites) {
  const ConnectionStatus status = gateway.connect(login(7001), "");
  ASSERT_TRUE(status.connected) << status.message;
  EXPECT_EQ(status.server, "Demo \"MT4\";1");
  EXPECT_EQ(status.balance, 10000.0);
  EXPECT_FALSE(gateway.connect(login(7002), "").connected);

  const LiveSnapshot snap = gateway.snapshot();
  ASSERT_THAT(tickets(snap), ElementsAre(1, 123, 124));
  EXPECT_EQ(snap.positions[1].side, "BUY");
  EXPECT_EQ(snap.positions[1].stop_loss, 1.07);
  EXPECT_EQ(snap.positions[2].side, "SELL");
  EXPECT_THAT(gateway.available_symbols(), ElementsAre(kChartSymbol));
  const auto rates = market->copy_rates_from_pos(kChartSymbol, mt5::TIMEFRAME_M1, 0, 5);
  const auto prices = gateway.market_series(kChartSymbol, 100);
  ASSERT_EQ(prices.size(), 5u);
  EXPECT_NEAR(prices.back(), rates->back().close, 0.01);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files.folder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("market.csv", "positions.csv", "status.csv"));  // no side file left
}

TEST_F(BridgeExpert, EachTimerRewritesTheStatusWithTimeGmt) {
  EXPECT_EQ(files.read(mt4::kStatusFile).substr(0, 10), "1767787200");
  clock.advance(1.0);
  ASSERT_TRUE(chart.timer());
  EXPECT_EQ(files.read(mt4::kStatusFile).substr(0, 10), "1767787201");
}

// Lots are written with the decimals of the symbol's volume step: 0.015 lots on a 0.001 step.
TEST_F(BridgeExpert, LotsKeepTheDecimalsOfTheVolumeStep) {
  const std::string positions = files.read(mt4::kPositionsFile);
  EXPECT_THAT(positions, HasSubstr("1;MICRO;BUY;0.015;"));
  EXPECT_THAT(positions, HasSubstr("123;EURUSD;BUY;0.10;"));
  EXPECT_EQ(gateway.snapshot().positions.front().volume, 0.015);
}

TEST_F(BridgeExpert, ACloseRequestIsExecutedOnceAndOthersAreLogged) {
  ASSERT_TRUE(gateway.close_position(123).ok);
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(123));
  EXPECT_THAT(tickets(gateway.snapshot()), ElementsAre(1, 124));
  EXPECT_FALSE(files.has(mt4::kCommandFile));
  EXPECT_FALSE(files.has(std::string(mt4::kCommandFile) + ".taken"));
  EXPECT_EQ(terminal.journal_count("position 123 fermee"), 1);

  struct Case {
    std::string command;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"CLOSE;999;" + now(), "position 999 introuvable"},
      {"CLOSE;124", "commande ignoree (format inconnu): CLOSE;124"},
      {"OPEN;124;" + now(), "commande ignoree (format inconnu): OPEN;124;"},
      {"CLOSE;12x;" + now(), "commande ignoree (ticket hors limites): CLOSE;12x;"},
      {"CLOSE;124;" + std::to_string(static_cast<int64_t>(kWednesdayNoon) - 40), "trop ancienne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    command(c.command);
    ASSERT_TRUE(chart.timer());
    EXPECT_EQ(terminal.journal_count(c.logged), 1);
    EXPECT_FALSE(files.has(std::string(mt4::kCommandFile) + ".taken"));
  }
  EXPECT_TRUE(open(124));
  command("CLOSE;124;" + now() + "\r\n");  // a line end from another writer is tolerated
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(124));
}

// The ticket of a request is an MQL4 int: 4294967297 is refused, never taken for ticket 1.
TEST_F(BridgeExpert, ATicketBeyondAnIntIsRefusedNotWrapped) {
  command("CLOSE;4294967297;" + now());
  ASSERT_TRUE(chart.timer());
  EXPECT_TRUE(open(1));
  EXPECT_EQ(terminal.journal_count("ticket hors limites"), 1);
}

// A busy trade server ("trade context busy", a requote) says "not now": the request is kept and tried
// again at the next pass, not deleted with the position left open.
TEST_F(BridgeExpert, ATransientCloseRefusalIsTriedAgain) {
  terminal.fail_closes({mql::mql4::ERR_TRADE_CONTEXT_BUSY, mql::mql4::ERR_REQUOTE});
  ASSERT_TRUE(gateway.close_position(124).ok);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(chart.timer());
    EXPECT_TRUE(open(124));
  }
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(124));
  EXPECT_EQ(terminal.journal_count("nouvel essai"), 2);

  // A refusal for good is said once and the request dropped.
  terminal.fail_closes({mql::mql4::ERR_TRADE_DISABLED});
  ASSERT_TRUE(gateway.close_position(123).ok);
  ASSERT_TRUE(chart.timer());
  ASSERT_TRUE(chart.timer());
  EXPECT_TRUE(open(123));
  EXPECT_EQ(terminal.journal_count("fermeture de 123 refusee, erreur 133"), 1);
  EXPECT_FALSE(files.has(std::string(mt4::kCommandFile) + ".taken"));

  // A new request replaces one still being tried again, and the journal says so (a program whose
  // bridge is of version 1 writes over a waiting request; the queue of version 2 never does).
  clock.advance(1.0);
  terminal.fail_closes({mql::mql4::ERR_TRADE_CONTEXT_BUSY});
  command("CLOSE;123;" + now());
  ASSERT_TRUE(chart.timer());
  command("CLOSE;1;" + now());
  ASSERT_TRUE(chart.timer());
  EXPECT_EQ(terminal.journal_count("la demande en attente est remplacee"), 1);
  EXPECT_FALSE(open(1));
  EXPECT_TRUE(open(123));
}

// The bridge says it reads the queued commands: the gateway hands it one close per pass, each once
// positions.csv shows the one before done, a part of a position fitted to the symbol's step, and a
// close the server refuses for good never holds up the next.
TEST_F(BridgeExpert, SeveralClosesAndAPartOfAPositionGoOnePerPass) {
  ASSERT_TRUE(gateway.connect(login(7001), "").connected);
  EXPECT_EQ(gateway.bridge_version(), 2);
  terminal.fail_closes({mql::mql4::ERR_TRADE_DISABLED});
  EXPECT_THAT(gateway.close_position(124).message, HasSubstr("transmise a MT4"));
  EXPECT_THAT(gateway.close_partial(1, 0.0074).message, HasSubstr("en file d'attente"));
  EXPECT_THAT(gateway.close_position(123).message, HasSubstr("en file d'attente"));
  ASSERT_TRUE(chart.timer());  // 124 refused for good
  EXPECT_EQ(terminal.journal_count("fermeture de 124 refusee, erreur 133"), 1);
  (void)gateway.snapshot();
  EXPECT_EQ(gateway.queued_closes(), 2u) << "a state of the same second as the command proves no refusal yet";
  clock.advance(1.0);
  ASSERT_TRUE(chart.timer());
  (void)gateway.snapshot();
  EXPECT_EQ(gateway.queued_closes(), 1u);
  ASSERT_TRUE(chart.timer());  // 0.007 of MICRO's 0.015 lots (step 0.001)
  EXPECT_EQ(terminal.journal_count("position 1: 0.007 lot ferme(s) sur 0.015"), 1);
  EXPECT_TRUE(open(123));
  (void)gateway.snapshot();
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(123));
  const LiveSnapshot snap = gateway.snapshot();
  ASSERT_THAT(tickets(snap), ElementsAre(1, 124));
  EXPECT_NEAR(snap.positions[0].volume, 0.008, 1e-9);
  EXPECT_FALSE(files.has(mt4::kCommandFile));

  // What would stay open below the minimum (0.1 lot) closes the whole position, and the journal says so.
  mt5::TradeRequest r;
  r.symbol = "MINLOT";
  r.volume = 0.15;
  r.type_filling = mt5::ORDER_FILLING_IOC;
  const int64_t ticket = market->order_send(r)->order;
  ASSERT_TRUE(chart.timer());
  EXPECT_TRUE(gateway.close_partial(ticket, 0.1).ok);
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(ticket));
  EXPECT_EQ(terminal.journal_count("le reste serait sous le minimum, fermeture de toute la position"), 1);

  // Lots the bridge cannot read as plain decimals are refused, never guessed.
  command("CLOSE;1;" + now() + ";1e-3;9");
  ASSERT_TRUE(chart.timer());
  EXPECT_EQ(terminal.journal_count("volume ou numero invalide"), 1);
  EXPECT_NEAR(gateway.snapshot().positions[0].volume, 0.008, 1e-9);
}

// A request file held open elsewhere cannot be read: the journal says so once, and it is executed once
// it can be read.
TEST_F(BridgeExpert, AnUnreadableRequestIsLoggedAndReadAgain) {
  terminal.refuse_reading("VeltranoAI\\command.csv.taken", true);
  ASSERT_TRUE(gateway.close_position(124).ok);
  ASSERT_TRUE(chart.timer());
  ASSERT_TRUE(chart.timer());
  EXPECT_TRUE(open(124));
  EXPECT_EQ(terminal.journal_count("commande illisible"), 1);
  terminal.refuse_reading("VeltranoAI\\command.csv.taken", false);
  ASSERT_TRUE(chart.timer());
  EXPECT_FALSE(open(124));
}

}  // namespace
}  // namespace veltrano
