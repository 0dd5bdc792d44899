// analyze and scan with the fake gateway and scripted engine reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace veltrano::testing {
namespace {

class AnalysisTest : public ApiFixture {
 protected:
  std::vector<std::string> scanned_symbols(const Json& rows) {
    std::vector<std::string> names;
    for (const Json& row : rows) names.push_back(row["symbol"]);
    return names;
  }
};

TEST_F(AnalysisTest, DisconnectedAnswers) {
  EXPECT_EQ(api().analyze("EURUSD"), (Json{{"ok", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(api().scan("vol"), Json::array());
}

TEST_F(AnalysisTest, AnalyzeReportsUnderTheResolvedName) {
  broker->script.resolve["v75"] = "Volatility 75 Index";
  analysis->confidence["Volatility 75 Index"] = 72;
  connect_mt5();
  const Json report = api().analyze("v75");
  EXPECT_EQ(report["symbol"], "Volatility 75 Index");
  EXPECT_EQ(report["confidence"], 72);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["formatted"], "RAPPORT Volatility 75 Index");
  EXPECT_EQ(report.size(), 12u);
  EXPECT_EQ(std::prev(report.end()).key(), "formatted");
  EXPECT_EQ(broker->calls_of("analysis_candles")[0].args, Json::array({"Volatility 75 Index", 220}));
}

TEST_F(AnalysisTest, AnalyzePassesFailuresOn) {
  analysis->failing["EURUSD"] = "moteur en panne";
  connect_mt5();
  EXPECT_THROW(api().analyze("EURUSD"), Error);
}

TEST_F(AnalysisTest, ScanMatchesCaseFoldedContainment) {
  broker->script.symbols = {"Volatility 75 Index", "EURUSD", "VOLATILITY 10 INDEX", "Step Index", "Evolve"};
  connect_mt5();
  EXPECT_THAT(scanned_symbols(api().scan("vol")),
              ::testing::ElementsAre("Volatility 75 Index", "VOLATILITY 10 INDEX", "Evolve"));
  EXPECT_EQ(api().scan("").size(), 5u);
}

TEST_F(AnalysisTest, ScanEvaluatesTheFirst15AndSkipsFailuresSilently) {
  for (int i = 0; i < 20; ++i) broker->script.symbols.push_back("Volatility " + std::to_string(i));
  broker->fail("analysis_candles", "pas d'historique", "Volatility 3");
  connect_mt5();
  broker->clear_calls();
  const Json rows = api().scan("volatility");
  EXPECT_EQ(rows.size(), 14u);
  EXPECT_EQ(broker->count("analysis_candles"), 15);
  for (const Json& row : rows) EXPECT_NE(row["symbol"], "Volatility 15");

  analysis->failing["Volatility 4"] = "moteur";
  EXPECT_EQ(api().scan("volatility").size(), 13u);
}

TEST_F(AnalysisTest, ScanRanksStablyAndRatesByConfidenceAlone) {
  broker->script.symbols = {"A", "B", "C", "D", "E", "F"};
  analysis->confidence = {{"A", 80}, {"B", 69}, {"C", 80}, {"D", 90}, {"E", 85}, {"F", 70}};
  analysis->direction = {{"E", "ATTENDRE"}, {"D", "BUY"}};
  connect_mt5();
  const Json rows = api().scan();
  EXPECT_THAT(scanned_symbols(rows), ::testing::ElementsAre("D", "E", "A", "C", "F", "B"));
  Json first = rows[0];
  first.erase("strategy");
  EXPECT_EQ(first, (Json{{"symbol", "D"}, {"direction", "BUY"}, {"confidence", 90}, {"quality", "PREMIUM"}}));
  EXPECT_EQ(rows[1]["quality"], "PREMIUM") << "ATTENDRE at 85 is still PREMIUM";
  EXPECT_EQ(rows[2]["quality"], "STANDARD");
  EXPECT_EQ(rows[4]["quality"], "STANDARD");
  EXPECT_EQ(rows[5]["quality"], "ATTENDRE");
  analysis->confidence["A"] = 84;
  EXPECT_EQ(api().scan("A")[0]["quality"], "STANDARD");
}

TEST_F(AnalysisTest, ScanFailsWhenTheSymbolsCannotBeListed) {
  connect_mt5();
  broker->fail("available_symbols", "terminal muet");
  EXPECT_THROW(api().scan(), Error);
}

// The engine runs outside the lock, so the session can end between two symbols: a disconnect, or a
// reconnect to another account, ends the scan without any row of the account that was left.
TEST_F(AnalysisTest, ScanWhoseSessionEndsBetweenTwoSymbolsAnswersNoRows) {
  broker->script.symbols = {"A", "B", "C"};
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "reconnect" : "disconnect");
    connect_mt5();
    analysis->on_engine = [&](const std::string& symbol) {
      if (symbol != "A") return;
      if (reconnect) {
        connect_mt5();
      } else {
        api().disconnect(false);
      }
    };
    broker->clear_calls();
    EXPECT_EQ(api().scan(), Json::array());
    EXPECT_EQ(broker->count("analysis_candles"), 1) << "no candles read after the session changed";
    analysis->on_engine = nullptr;
  }
}

// Each row says what the systematic strategy concludes on the candles the scan read: no other call.
TEST_F(AnalysisTest, ScanRowsCarryTheStrategysVerdictWithoutAnotherRead) {
  broker->script.symbols = {"A", "B"};
  analysis->confidence = {{"A", 90}, {"B", 50}};
  analysis->plans["A"] = confirmed_buy();
  PlanView waiting;
  waiting.signal = "AUCUN TRADE";
  waiting.reasons = {"EMA 50/200 H1 non alignees", "RSI M5 hors zone"};
  analysis->plans["B"] = waiting;
  connect_mt5();
  broker->clear_calls();
  const Json rows = api().scan();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["strategy"]["confirmed"], true);
  EXPECT_EQ(rows[0]["strategy"]["signal"], "BUY");
  EXPECT_EQ(rows[1]["strategy"], (Json{{"confirmed", false}, {"signal", "AUCUN TRADE"}, {"confidence", 0},
                                       {"reason", "EMA 50/200 H1 non alignees; RSI M5 hors zone"}}));
  EXPECT_EQ(broker->count("analysis_candles"), 2);
  EXPECT_EQ(broker->count("strategy_candles"), 0);
}

}  // namespace
}  // namespace veltrano::testing
