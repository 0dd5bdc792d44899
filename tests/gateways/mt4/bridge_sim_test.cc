// The simulated Expert Advisor against the real simulator and the real MT4 gateway: what one writes the
// other must read, and a close command handed over by the gateway is executed exactly once.
#include "terminal_sim/bridge/bridge_sim.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt4/mt4_gateway.h"
#include "gateways/mt4/temp_bridge.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kWednesdayNoon = 1767787200.0;  // forex open
constexpr const char* kSymbol = "Volatility 75 Index";

const char* kScenario = R"({
  "account": {"login": 7001, "password": "pw", "balance": 10000, "server": "Demo \"MT4\";1"},
  "connected": true,
  "positions": [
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

class BridgeSimTest : public ::testing::Test {
 protected:
  explicit BridgeSimTest(const char* scenario = kScenario)
      : terminal(sim::SimulatedTerminal::from_scenario_json(clock, scenario)),
        bridge(*terminal, clock, {.folder = files.folder(), .symbol = kSymbol, .market_prices = 5}),
        gateway(files.folder(), clock) {}

  ManualClock clock{kWednesdayNoon};
  testing::TempBridge files;
  std::unique_ptr<sim::SimulatedTerminal> terminal;
  sim::BridgeSim bridge;
  MT4Gateway gateway;
};

TEST_F(BridgeSimTest, TheGatewayReadsWhatTheBridgeWrites) {
  const sim::BridgeStep first = bridge.step();
  ASSERT_TRUE(first.files_written) << first.report;

  const ConnectionStatus status = gateway.connect(login(7001), "");
  ASSERT_TRUE(status.connected) << status.message;
  EXPECT_EQ(status.server, "Demo \"MT4\";1");  // quoted on the way out, read back as written
  EXPECT_EQ(status.balance, 10000.0);
  EXPECT_FALSE(gateway.connect(login(7002), "").connected);

  const LiveSnapshot snap = gateway.snapshot();
  EXPECT_EQ(snap.balance, 10000.0);
  ASSERT_THAT(tickets(snap), ElementsAre(123, 124));
  EXPECT_EQ(snap.positions[0].symbol, "EURUSD");
  EXPECT_EQ(snap.positions[0].side, "BUY");
  EXPECT_EQ(snap.positions[0].stop_loss, 1.07);
  EXPECT_EQ(snap.positions[1].side, "SELL");
  const auto sim_positions = terminal->positions_get();
  ASSERT_TRUE(sim_positions);
  EXPECT_DOUBLE_EQ(snap.positions[1].profit, sim_positions->at(1).profit);

  EXPECT_THAT(gateway.available_symbols(), ElementsAre(kSymbol));
  const auto rates = terminal->copy_rates_from_pos(kSymbol, mt5::TIMEFRAME_M1, 0, 5);
  ASSERT_TRUE(rates && rates->size() == 5u);
  const auto prices = gateway.market_series(kSymbol, 100);
  ASSERT_EQ(prices.size(), 5u);
  EXPECT_NEAR(prices.back(), rates->back().close, 0.01);  // written with the symbol's digits

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files.folder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("market.csv", "positions.csv", "status.csv"));  // no side file left
}

TEST_F(BridgeSimTest, StatusIsRewrittenEverySecondAndGoesStaleWhenTheBridgeStops) {
  clock.advance(0.4);
  ASSERT_TRUE(bridge.step().files_written);
  EXPECT_EQ(files.read(mt4::kStatusFile).substr(0, 10), "1767787200");
  clock.advance(0.5);
  EXPECT_FALSE(bridge.step().files_written);  // not due yet
  clock.advance(0.5);
  ASSERT_TRUE(bridge.step().files_written);
  EXPECT_EQ(files.read(mt4::kStatusFile).substr(0, 10), "1767787201");

  clock.advance(16.0);  // the Expert Advisor stopped: the last figures stay readable, connect refuses
  EXPECT_EQ(gateway.connect(login(7001), "").message, "Passerelle MT4 detectee mais inactive");
  EXPECT_THAT(tickets(gateway.snapshot()), ElementsAre(123, 124));
  ASSERT_TRUE(bridge.step().files_written);
  EXPECT_TRUE(gateway.connect(login(7001), "").connected);
}

TEST_F(BridgeSimTest, ACloseCommandIsExecutedOnce) {
  ASSERT_TRUE(bridge.step().files_written);
  ASSERT_TRUE(gateway.close_position(123).ok);
  const std::string command = files.read(mt4::kCommandFile);

  clock.advance(0.1);  // well before the next rewrite: a command rewrites the files at once
  const sim::BridgeStep handled = bridge.step();
  ASSERT_EQ(handled.command, command);
  EXPECT_EQ(handled.report, "position 123 fermee");
  EXPECT_TRUE(handled.files_written);
  EXPECT_EQ(bridge.handled_command(), command);
  EXPECT_THAT(tickets(gateway.snapshot()), ElementsAre(124));

  EXPECT_FALSE(files.has(mt4::kCommandFile));  // taken: deleted
  files.write(mt4::kCommandFile, command);
  clock.advance(5.0);
  EXPECT_FALSE(bridge.step().command);  // the same command is not acted on again
  EXPECT_EQ(terminal->positions_get()->size(), 1u);

  struct Case {
    std::string command;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"CLOSE;999;1767787300", "position 999 introuvable"},
      {"CLOSE;124", "commande ignoree: CLOSE;124"},
      {"OPEN;124;1767787300", "commande ignoree: OPEN;124;1767787300"},
      {"CLOSE;12x;1767787300", "commande ignoree: CLOSE;12x;1767787300"},
      {"CLOSE;124;1767787301\r\n", "position 124 fermee"},  // a line end from another writer is tolerated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    files.write(mt4::kCommandFile, c.command);
    const sim::BridgeStep step = bridge.step();
    EXPECT_EQ(step.command, c.command);
    EXPECT_EQ(step.report, c.report);
    EXPECT_FALSE(bridge.step().command);
  }
  EXPECT_TRUE(gateway.snapshot().positions.empty());
}

// The command rules of the document, end to end: the gateway hands a close over, the simulated Expert
// Advisor takes it (deleting the file) or, when too old, ignores it.
TEST_F(BridgeSimTest, CommandsFollowTheDocumentedRules) {
  // A bridge of version 1: the single command, refused while another waits.
  sim::BridgeSim old(*terminal, clock, {.folder = files.folder(), .symbol = kSymbol, .market_prices = 5, .version = 1});
  ASSERT_TRUE(old.step().files_written);
  ASSERT_TRUE(gateway.connect(login(7001), "").connected);

  // Two closes within one poll interval: the second is told the first is waiting, and nothing is lost.
  ASSERT_TRUE(gateway.close_position(123).ok);
  const Outcome second = gateway.close_position(124);
  EXPECT_FALSE(second.ok);
  EXPECT_THAT(second.message, StartsWith("Une fermeture attend deja MT4 (ticket 123)"));
  clock.advance(0.5);
  EXPECT_EQ(old.step().report, "position 123 fermee");
  EXPECT_FALSE(files.has(mt4::kCommandFile));
  ASSERT_TRUE(gateway.close_position(124).ok);  // the first was taken: the second goes

  // A command older than 30 s when the Expert Advisor reads it (a terminal that was stopped) is ignored.
  clock.advance(31.0);
  const sim::BridgeStep late = old.step();
  EXPECT_EQ(late.report, "commande trop ancienne ignoree: CLOSE;124;1767787200");
  EXPECT_FALSE(files.has(mt4::kCommandFile));
  EXPECT_THAT(tickets(gateway.snapshot()), ElementsAre(124));
  // Within 30 s it is still taken.
  ASSERT_TRUE(gateway.close_position(124).ok);
  clock.advance(29.0);
  EXPECT_EQ(old.step().report, "position 124 fermee");
}

// A bridge of version 2 gets several closes one after the other and a part of a position, fitted to
// the symbol's step; a rest below the minimum closes all.
TEST_F(BridgeSimTest, QueuedClosesAndAPartGoOneAtATime) {
  ASSERT_TRUE(bridge.step().files_written);
  ASSERT_TRUE(gateway.connect(login(7001), "").connected);
  EXPECT_EQ(gateway.bridge_version(), 2);
  EXPECT_TRUE(gateway.close_partial(123, 0.037).ok);
  EXPECT_THAT(gateway.close_position(124).message, HasSubstr("en file d'attente"));
  clock.advance(0.5);
  EXPECT_EQ(bridge.step().report, "position 123: 0.03 lot ferme(s) sur 0.1");
  const LiveSnapshot after = gateway.snapshot();  // shows 123 reduced: 124's close goes
  EXPECT_EQ(gateway.queued_closes(), 0u);
  ASSERT_THAT(tickets(after), ElementsAre(123, 124));
  EXPECT_NEAR(after.positions[0].volume, 0.07, 1e-9);
  clock.advance(0.5);
  EXPECT_EQ(bridge.step().report, "position 124 fermee");
  (void)gateway.snapshot();
  EXPECT_TRUE(gateway.close_partial(123, 0.065).ok);  // 0.06 would leave 0.01: at the minimum, kept
  clock.advance(0.5);
  EXPECT_EQ(bridge.step().report, "position 123: 0.06 lot ferme(s) sur 0.07");
  (void)gateway.snapshot();
  EXPECT_TRUE(gateway.close_partial(123, 0.005).ok);  // up to the minimum 0.01: nothing would stay open
  clock.advance(0.5);
  EXPECT_EQ(bridge.step().report, "position 123 fermee");
  EXPECT_TRUE(gateway.snapshot().positions.empty());
}

TEST_F(BridgeSimTest, DemoPositionsOnlyOnAnEmptyAccount) {
  EXPECT_EQ(bridge.open_demo_positions(2), 0);
  ASSERT_TRUE(gateway.close_position(123).ok);
  bridge.step();
  ASSERT_TRUE(gateway.close_position(124).ok);
  bridge.step();
  ASSERT_TRUE(terminal->positions_get()->empty());
  EXPECT_EQ(bridge.open_demo_positions(2), 2);
  bridge.step();
  const LiveSnapshot snap = gateway.snapshot();
  ASSERT_EQ(snap.positions.size(), 2u);
  EXPECT_EQ(snap.positions[0].side, "BUY");
  EXPECT_EQ(snap.positions[1].side, "SELL");
  EXPECT_EQ(snap.positions[0].symbol, kSymbol);
}

class DisconnectedBridgeSimTest : public BridgeSimTest {
 protected:
  DisconnectedBridgeSimTest() : BridgeSimTest(R"({"account": {"login": 7001, "password": "pw"}})") {}
};

TEST_F(DisconnectedBridgeSimTest, NoAccountNoFiles) {
  const sim::BridgeStep step = bridge.step();
  EXPECT_FALSE(step.files_written);
  EXPECT_THAT(step.report, StartsWith("compte indisponible: "));
  EXPECT_FALSE(files.has(mt4::kStatusFile));
  EXPECT_EQ(gateway.connect(login(7001), "").message, "Installer VeltranoBridge sur MT4 et activer AutoTrading");
}

}  // namespace
}  // namespace veltrano
