// The MT4 mode of the demo as a new user meets it: the simulated Expert Advisor keeps the bridge files
// of a simulated account, and the desktop API connects to it, shows its figures and positions, closes
// one, and refuses what MetaTrader 4 cannot do.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateways/mt4/mt4_api_fixture.h"
#include "terminal_sim/bridge/bridge_sim.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

class BridgeDemoTest : public MT4ApiFixture {
 protected:
  std::unique_ptr<sim::SimulatedTerminal> terminal = sim::SimulatedTerminal::from_scenario_json(clock, R"({
    "account": {"login": 7001, "password": "pw", "balance": 5000},
    "connected": true,
    "positions": [
      {"ticket": 123, "symbol": "Volatility 75 Index", "type": "BUY", "volume": 0.01, "price_open": 412000.0},
      {"ticket": 124, "symbol": "Volatility 75 Index", "type": "SELL", "volume": 0.01, "price_open": 412400.0}
    ]})");
  sim::BridgeSim bridge{*terminal, clock, {.folder = bridge_folder(), .symbol = "Volatility 75 Index"}};
};

TEST_F(BridgeDemoTest, ConnectSeeCloseAndTheRefusals) {
  ASSERT_TRUE(bridge.step().files_written);
  const Json connected = connect_mt4(7001);
  ASSERT_EQ(connected["connected"], true) << connected.dump();
  EXPECT_EQ(connected["symbols"], Json::array({"Volatility 75 Index"}));

  clock.advance(1.0);
  bridge.step();
  const Json dash = api().snapshot();
  EXPECT_EQ(dash["balance"], 5000.0);
  ASSERT_EQ(dash["positions"].size(), 2u);
  EXPECT_EQ(dash["positions"][0]["ticket"], 123);

  EXPECT_EQ(api().close_position(123)["ok"], true);
  clock.advance(0.2);
  EXPECT_EQ(bridge.step().report, "position 123 fermee");
  const Json after = api().snapshot();
  ASSERT_EQ(after["positions"].size(), 1u);
  EXPECT_EQ(after["positions"][0]["ticket"], 124);
  EXPECT_NE(after["balance"], 5000.0);  // the closed position's result is booked

  EXPECT_EQ(api().place_order("BUY", "Volatility 75 Index", 0.01)["ok"], false);
  EXPECT_EQ(api().toggle_auto_trade(true)["message"], "AUTO TRADE securise disponible sur MT5 uniquement");
  EXPECT_EQ(terminal->positions_get()->size(), 1u);  // nothing else reached the terminal
}

}  // namespace
}  // namespace veltrano::testing
