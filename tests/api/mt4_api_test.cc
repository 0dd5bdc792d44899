// The desktop API on a MetaTrader 4 account, end to end: the real gateway factory builds the MT4 file
// bridge, whose files are real files in a temporary folder. Shows the kind tests and fallbacks (one
// argument for the risk guard, none for protection, analysis candles for the strategy, no automatic
// position count) and the MT4 answers of the analysis, trading and AUTO TRADE commands.
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "gateways/mt4/mt4_api_fixture.h"
#include "support/trading_api_peer.h"

namespace veltrano::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kSymbol = "Volatility 75 Index";

class MT4ApiTest : public MT4ApiFixture {
 protected:
  MT4ApiTest() {
    write("status.csv", "1767787200;5001;Demo-MT4;1000.00;1010.00;900.00\r\n");
    write("positions.csv",
          "123;Volatility 75 Index;BUY;0.01;412000.5;412100.5;0;0;10.00\r\n"
          "124;EURUSD;SELL;0.10;1.08500;1.08400;1.09000;1.07000;10.00\r\n");
    write("market.csv", "Volatility 75 Index;412000.5\r\nVolatility 75 Index;412100.5\r\nEURUSD;1.084\r\n");
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream out(bridge_folder() / name, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string read(const std::string& name) {
    std::ifstream in(bridge_folder() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void connected() {
    const Json result = connect_mt4(5001);
    ASSERT_TRUE(result["connected"]) << result.dump();
  }
};

TEST_F(MT4ApiTest, EveryPlatformButMT5ConnectsThroughTheBridge) {
  for (const std::string platform : {"MT4", "mt5", "", "MetaTrader 4"}) {
    SCOPED_TRACE(platform);
    const Json result = connect_mt4(5001, platform);
    EXPECT_EQ(result["connected"], true) << result.dump();
    EXPECT_EQ(result["message"], "Connexion MT4 validee");
    EXPECT_EQ(result["platform"], platform);
    EXPECT_EQ(result["account"], Json::object());
    EXPECT_EQ(result["symbols"], Json::array({kSymbol}));
    EXPECT_EQ(result["auto_status"]["state"], "OFF");
  }
  EXPECT_EQ(connect_mt4(5002),
            (Json{{"connected", false}, {"message", "Le compte MT4 ouvert ne correspond pas a l'identifiant saisi"}}));
  clock.advance(15.5);
  EXPECT_EQ(connect_mt4(5001), (Json{{"connected", false}, {"message", "Passerelle MT4 detectee mais inactive"}}));
  std::filesystem::remove(bridge_folder() / "status.csv");
  EXPECT_EQ(connect_mt4(5001),
            (Json{{"connected", false}, {"message", "Installer VeltranoBridge sur MT4 et activer AutoTrading"}}));
}

TEST_F(MT4ApiTest, DashboardShowsTheBridgeFiguresAndPositions) {
  connected();
  EXPECT_FALSE(api().snapshot().contains("notice"));  // live figures
  clock.advance(3600.0);  // an old state is still shown, with its age
  const Json dash = api().snapshot();
  EXPECT_EQ(dash["notice"], "Etat du terminal MT4 vieux de 1 h 00 min: la passerelle ne met plus status.csv a jour, "
                            "chiffres et positions peuvent etre perimes");
  EXPECT_EQ(dash["connected"], true);
  EXPECT_EQ(dash["symbol"], kSymbol);
  EXPECT_EQ(dash["balance"], 1000.0);
  EXPECT_EQ(dash["equity"], 1010.0);
  EXPECT_EQ(dash["margin_free"], 900.0);
  EXPECT_DOUBLE_EQ(dash["margin_level"].get<double>(), 1010.0 / 110.0 * 100.0);
  ASSERT_EQ(dash["positions"].size(), 2u);
  EXPECT_EQ(dash["positions"][1].dump(),
            R"({"ticket":124,"symbol":"EURUSD","side":"SELL","volume":0.1,"entry":1.085,"current":1.084,)"
            R"("stop_loss":1.09,"take_profit":1.07,"profit":10.0,"auto":null})");
  EXPECT_EQ(dash["candles"], Json::array());
  EXPECT_EQ(dash["performance"]["trades"], 0.0);
  EXPECT_EQ(dash["logs"], Json::array());  // protection without argument: no message, no failure
  EXPECT_EQ(dash["account"], Json::object());
  EXPECT_EQ(api().snapshot("EURUSD")["symbol"], "EURUSD");  // resolved as typed

  const Json money = api().risk_settings();
  EXPECT_EQ(money["settings"]["equity"], 1010.0);
  EXPECT_EQ(money["settings"]["currency"], "USD");

  std::filesystem::remove(bridge_folder() / "status.csv");
  try {
    api().snapshot();
    ADD_FAILURE() << "snapshot answered without status.csv";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Etat MT4 illisible: status.csv introuvable");
  }
}

TEST_F(MT4ApiTest, AnalysisWaitsForCandlesThatMT4DoesNotServe) {
  connected();
  const Json report = api().analyze("Volatility 75 Index");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["symbol"], kSymbol);
  EXPECT_EQ(report["direction"], "ATTENDRE");
  EXPECT_EQ(report["confidence"], 0);
  EXPECT_EQ(report["details"], Json::array({"Timeframes obligatoires manquants: D1, H4, H1, M30, M15, M5, M1"}));
  EXPECT_EQ(api().scan(""), Json::array({Json{{"symbol", kSymbol},
                                              {"direction", "ATTENDRE"},
                                              {"confidence", 0},
                                              {"quality", "ATTENDRE"},
                                              {"strategy", Json{{"confirmed", false},
                                                                {"signal", "AUCUN TRADE"},
                                                                {"confidence", 0},
                                                                {"reason", "historique multi-timeframes insuffisant"}}}}}));
  EXPECT_EQ(api().scan("eur"), Json::array());
}

TEST_F(MT4ApiTest, TradingCommandsGetTheMT4Answers) {
  connected();
  struct Case {
    const char* name;
    Json result;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"order", api().place_order("buy", kSymbol, 0.01, 0, 0),
       {{"ok", false}, {"message", "Les ordres du Centre de commande ne sont pas encore disponibles sur MT4"}}},
      {"systematic signal", api().execute_signal(kSymbol),
       {{"ok", false}, {"message", "Strategie systematique non confirmee: historique multi-timeframes insuffisant"}}},
      {"modify", api().modify_position(123, 0, 0),
       {{"ok", false}, {"message", "La modification SL / TP depuis Veltrano est disponible sur MT5 uniquement"}}},
      {"close", api().close_position(123), {{"ok", true}, {"message", "Commande de fermeture transmise a MT4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected);
  }
  EXPECT_EQ(read("command.csv"), "CLOSE;123;1767787200");

  const Outcome guard = api()._risk_guard_locked();  // asked with the daily loss alone
  EXPECT_FALSE(guard.ok);
  EXPECT_EQ(guard.message, "Garde-fous AUTO disponibles sur MT5 uniquement");
  EXPECT_EQ(api()._limited_volume_locked(kSymbol, 1.2), 1.2);  // no normalize_volume on MT4
  Json limits = api().risk_settings()["settings"];
  limits["max_auto_volume"] = 0.5;
  ASSERT_EQ(api().update_risk_settings(limits)["ok"], true);
  EXPECT_EQ(api()._limited_volume_locked(kSymbol, 1.2), 0.5);
}

TEST_F(MT4ApiTest, AutoTradeIsRefusedAndTheRotationCountsNoPosition) {
  connected();
  const Json toggled = api().toggle_auto_trade(true);
  EXPECT_EQ(toggled["ok"], false);
  EXPECT_EQ(toggled["enabled"], false);
  EXPECT_EQ(toggled["message"], "AUTO TRADE securise disponible sur MT5 uniquement");
  EXPECT_EQ(toggled["auto_status"]["state"], "UNSUPPORTED");
  EXPECT_THAT(api().snapshot()["logs"], ElementsAre("AUTO: AUTO TRADE securise disponible sur MT5 uniquement"));

  // A cycle that finds AUTO TRADE on (as after a reconnect) switches it off again.
  TradingApiTestPeer::set_auto_trade(api(), true);
  api()._auto_cycle_locked();
  EXPECT_FALSE(TradingApiTestPeer::auto_trade(api()));
  EXPECT_EQ(api()._auto_status()["state"], "UNSUPPORTED");

  // An open position on the bridge symbol does not count as automatic: the rotation still offers it.
  EXPECT_EQ(api()._next_auto_symbol_locked(), (std::pair<std::string, std::string>{kSymbol, ""}));
}

}  // namespace
}  // namespace veltrano::testing
