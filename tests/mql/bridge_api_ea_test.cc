// The MT4 mode through the desktop API with the MQL4 Expert Advisor's own code keeping the bridge files:
// connect, the dashboard's figures and positions, a close from the page executed by the Expert Advisor,
// and the MT4 refusals.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ea/VeltranoBridge.h"
#include "gateways/mt4/mt4_api_fixture.h"
#include "runtime/mql4.h"
#include "support/temp_folder.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

class BridgeApiExpert : public MT4ApiFixture {
 protected:
  BridgeApiExpert() {
    chart.ea().PriceCount = 20;
    EXPECT_EQ(chart.init(), mql::INIT_SUCCEEDED);
  }
  std::unique_ptr<sim::SimulatedTerminal> market = sim::SimulatedTerminal::from_scenario_json(clock, R"({
    "account": {"login": 7001, "password": "pw", "balance": 5000},
    "connected": true,
    "positions": [
      {"ticket": 123, "symbol": "Volatility 75 Index", "type": "BUY", "volume": 0.01, "price_open": 412000.0},
      {"ticket": 124, "symbol": "Volatility 75 Index", "type": "SELL", "volume": 0.01, "price_open": 412400.0}
    ]})");
  TempFolder scratch{"veltrano-mql"};
  // The terminals' common folder is the bridge folder's parent (FILE_COMMON, subfolder VeltranoAI).
  mql::mql4::Terminal terminal{*market, {.clock = &clock, .files = scratch.path() / "Files",
                                         .common = bridge_folder().parent_path(),
                                         .chart_symbol = "Volatility 75 Index"}};
  mql::mql4::Chart<mql::mql4::VeltranoBridge> chart{terminal};
};

TEST_F(BridgeApiExpert, ConnectSeeCloseAndTheRefusals) {
  const Json connected = connect_mt4(7001);
  ASSERT_EQ(connected["connected"], true) << connected.dump();
  EXPECT_EQ(connected["symbols"], Json::array({"Volatility 75 Index"}));

  clock.advance(1.0);
  ASSERT_TRUE(chart.timer());
  const Json dash = api().snapshot();
  EXPECT_EQ(dash["balance"], 5000.0);
  ASSERT_EQ(dash["positions"].size(), 2u);
  EXPECT_EQ(dash["positions"][0]["ticket"], 123);

  EXPECT_EQ(api().close_position(123)["ok"], true);
  clock.advance(0.2);
  ASSERT_TRUE(chart.timer());
  EXPECT_EQ(terminal.journal_count("position 123 fermee"), 1);
  const Json after = api().snapshot();
  ASSERT_EQ(after["positions"].size(), 1u);
  EXPECT_EQ(after["positions"][0]["ticket"], 124);
  EXPECT_NE(after["balance"], 5000.0);  // the closed position's result is booked

  EXPECT_EQ(api().place_order("BUY", "Volatility 75 Index", 0.01)["ok"], false);
  EXPECT_EQ(api().toggle_auto_trade(true)["message"], "AUTO TRADE securise disponible sur MT5 uniquement");
  // The bridge tells no trading sessions and no events: the ticket's quote is refused (never "open"),
  // and the page keeps polling, without waiting.
  EXPECT_EQ(api().symbol_quote("Volatility 75 Index"),
            (Json{{"ok", false}, {"message", "Disponible sur MT5 uniquement"}}));
  EXPECT_EQ(api().terminal_events(0, 60000), (Json{{"events", false}, {"seq", 0}, {"trades", 0}, {"ticks", 0}}));
  EXPECT_EQ(market->positions_get()->size(), 1u);  // nothing else reached the terminal
}

}  // namespace
}  // namespace veltrano::testing
