// snapshot, risk_settings, update_risk_settings and integrations with the fake gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "config/config_store.h"

namespace veltrano::testing {
namespace {

using ::testing::ElementsAre;

class DashboardTest : public ApiFixture {};

TEST_F(DashboardTest, DisconnectedAnswers) {
  EXPECT_EQ(api().snapshot("EURUSD", "H1"), (Json{{"connected", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(api().risk_settings(), (Json{{"ok", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(api().update_risk_settings(Json::object()), (Json{{"ok", false}, {"message", "Compte deconnecte"}}));
}

TEST_F(DashboardTest, SnapshotKeysOrderAndSources) {
  broker->script.positions.push_back(FakePosition{7, "EURUSD", "BUY", 0.2, 1.1, 1.2, 1.0, 1.3, 20.0});
  broker->script.chart = Json::array({Json{{"time", 1}, {"open", 1.0}, {"high", 1.0}, {"low", 1.0},
                                           {"close", 1.0}, {"volume", 3.0}}});
  broker->script.resolve["eur"] = "EURUSD";
  connect_mt5();
  broker->clear_calls();
  const Json snap = api().snapshot("eur", "H1");
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("connected", "symbol", "balance", "equity", "margin_free", "margin_level",
                                "positions", "candles", "performance", "logs", "account", "auto_trade",
                                "auto_protect", "auto_status", "unknown_outcomes", "pending_orders", "managed",
                                "price_alerts", "alert_events"));
  EXPECT_EQ(snap["symbol"], "EURUSD");
  Json position = to_json(PositionView{7, "EURUSD", "BUY", 0.2, 1.1, 1.2, 1.0, 1.3, 20.0});
  position["auto"] = false;  // the fake's positions carry no AUTO magic
  EXPECT_EQ(snap["positions"][0], position);
  EXPECT_EQ(snap["candles"], broker->script.chart);
  EXPECT_EQ(snap["auto_protect"], true);
  const auto chart = broker->calls_of("chart_candles");
  ASSERT_EQ(chart.size(), 1u);
  EXPECT_EQ(chart[0].args, Json::array({"EURUSD", "H1", 120}));
  EXPECT_EQ(broker->calls_of("performance_metrics")[0].args, Json::array({30}));
  // Protection first, with the configured break_even_r on MT5.
  EXPECT_EQ(broker->calls_of("protect_profitable_positions")[0].args, Json::array({1.0}));
  EXPECT_EQ(broker->calls().front().op, "protect_profitable_positions");
}

TEST_F(DashboardTest, EmptySymbolShowsTheDefaultAndProtectionOnMt4HasNoArgument) {
  factory->forced_mt5 = false;
  broker->script.default_symbol = "Step Index";
  connect_mt5(Json{{"platform", "MT4"}});
  EXPECT_EQ(api().snapshot()["symbol"], "Step Index");
  EXPECT_EQ(broker->calls_of("protect_profitable_positions")[0].args, Json::array());
  EXPECT_EQ(broker->count("resolve_symbol"), 0);
}

TEST_F(DashboardTest, ProfitOfMinusZeroReachesThePageAsZero) {
  connect_mt5();
  broker->script.positions.push_back(FakePosition{7, "EURUSD", "BUY", 0.2, 1.1, 1.1, 0.0, 0.0, -0.0});
  const Json position = api().snapshot("EURUSD")["positions"].at(0);
  EXPECT_EQ(position["profit"].dump(), "0.0");
}

TEST_F(DashboardTest, MarginLevel) {
  struct Case {
    double equity, margin_free, expected;
  };
  const Case cases[] = {{1000, 800, 500.0}, {1000, 1000, 0.0}, {1000, 1200, 0.0}, {50, 0, 100.0}, {0, 0, 0.0}};
  connect_mt5();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.equity) + " / " + std::to_string(c.margin_free));
    broker->script.equity = c.equity;
    broker->script.margin_free = c.margin_free;
    EXPECT_DOUBLE_EQ(api().snapshot()["margin_level"].get<double>(), c.expected);
  }
}

TEST_F(DashboardTest, JournalEntriesFollowProtectionMessagesOnce) {
  connect_mt5();
  broker->script.protection = {"Stop d'urgence ajoute sur 7"};
  api()._set_auto_status("WAITING", "aucun marche AUTO eligible");
  EXPECT_THAT(api().snapshot()["logs"],
              ElementsAre("Stop d'urgence ajoute sur 7", "AUTO: aucun marche AUTO eligible"));
  broker->script.protection.clear();
  EXPECT_TRUE(api().snapshot()["logs"].empty());
}

TEST_F(DashboardTest, FailingReadKeepsTheJournalForTheNextRefresh) {
  connect_mt5();
  api()._set_auto_status("WAITING", "en attente");
  broker->fail("snapshot", "Compte MT5 deconnecte");
  EXPECT_THROW(api().snapshot(), Error);
  broker->clear_failures();
  EXPECT_THAT(api().snapshot()["logs"], ElementsAre("AUTO: en attente"));
}

TEST_F(DashboardTest, RiskSettingsWarningAndProfiles) {
  struct Case {
    double equity;
    double risk;
    bool warning;
    const char* profile;
  };
  const Case cases[] = {{5, 0.5, true, "PRUDENT"},     {0, 1.0, false, "EQUILIBRE"},
                        {10, 1.01, false, "DYNAMIQUE"}, {9.99, 0.49, true, "PRUDENT"},
                        {1000, 1.0, false, "EQUILIBRE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.equity) + " " + std::to_string(c.risk));
    broker->script.equity = c.equity;
    connect_mt5(Json{{"platform", "MT5"}, {"max_risk_percent", c.risk}, {"daily_loss_percent", 2.0}});
    const Json result = api().risk_settings();
    ASSERT_TRUE(result["ok"]);
    const Json& s = result["settings"];
    EXPECT_EQ(s.size(), 17u);
    EXPECT_EQ(s["auto_beside_manual"], false);
    EXPECT_EQ(s["auto_tp1_percent"], 0.0);
    EXPECT_DOUBLE_EQ(s["equity"].get<double>(), c.equity);
    EXPECT_EQ(s["currency"], "USD");
    EXPECT_DOUBLE_EQ(s["risk_amount"].get<double>(), c.equity * c.risk / 100);
    EXPECT_DOUBLE_EQ(s["daily_loss_amount"].get<double>(), c.equity * 2.0 / 100);
    EXPECT_EQ(s["capital_warning"].get<std::string>().empty(), !c.warning);
    EXPECT_EQ(s["profile"], c.profile);
  }
  EXPECT_EQ(api().risk_settings()["settings"].begin().key(), "max_risk_percent");
}

TEST_F(DashboardTest, RiskSettingsFallBackWhenTheAccountCannotBeRead) {
  broker->script.account = Json{{"currency", "EUR"}};
  connect_mt5();
  EXPECT_EQ(api().risk_settings()["settings"]["currency"], "EUR");

  broker->fail("snapshot", "Compte MT5 deconnecte");
  Json s = api().risk_settings()["settings"];
  EXPECT_EQ(s["equity"], 0.0);
  EXPECT_EQ(s["currency"], "USD");
  EXPECT_EQ(s["risk_amount"], 0.0);
  EXPECT_EQ(s["daily_loss_amount"], 0.0);
  EXPECT_EQ(s["capital_warning"], "");

  broker->clear_failures();
  broker->script.equity = 5.0;
  broker->fail("account_metadata", "illisible");
  s = api().risk_settings()["settings"];
  EXPECT_EQ(s["equity"], 5.0) << "a value read before the failure stays";
  EXPECT_EQ(s["currency"], "USD");
}

TEST_F(DashboardTest, UpdateRiskSettingsSavesThenAppliesAndJournals) {
  connect_mt5();
  Json payload = api().risk_settings()["settings"];
  payload["max_risk_percent"] = 0.5;
  payload["daily_loss_percent"] = 2.0;
  payload["max_auto_positions"] = 2;
  const Json result = api().update_risk_settings(payload);
  ASSERT_TRUE(result["ok"]) << result.dump();
  const std::string message = "Money Management enregistre: risque 0.5% | stop jour 2% | max 2 positions";
  EXPECT_EQ(result["message"], message);
  EXPECT_EQ(result["settings"]["profile"], "PRUDENT");
  EXPECT_EQ(result["auto_status"]["risk_summary"], "Risque 0.5% | Stop jour 2% | Max 2 positions");
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("ok", "settings", "message", "auto_status"));
  EXPECT_EQ(ConfigStore(settings()).load()->first.max_auto_positions(), 2);
  EXPECT_THAT(api().snapshot()["logs"], ElementsAre(message));
}

TEST_F(DashboardTest, RefusedUpdateChangesNothing) {
  connect_mt5();
  const auto before = ConfigStore(settings()).load()->first.risk_settings();
  Json payload = before;
  payload["max_auto_positions_per_symbol"] = 2;  // above the global limit of 1
  EXPECT_EQ(api().update_risk_settings(payload),
            (Json{{"ok", false}, {"message", "La limite par actif ne peut pas depasser la limite globale"}}));
  EXPECT_EQ(ConfigStore(settings()).load()->first.risk_settings(), before);
  EXPECT_EQ(api().risk_settings()["settings"]["max_auto_positions_per_symbol"], 1);
  EXPECT_TRUE(api().snapshot()["logs"].empty());
}

TEST_F(DashboardTest, FailedWriteChangesNothing) {
  connect_mt5();
  // A folder where broker.tmp should go makes the atomic write fail.
  std::filesystem::create_directories(settings() / "broker.tmp" / "x");
  Json payload = api().risk_settings()["settings"];
  payload["max_risk_percent"] = 2.0;
  const Json result = api().update_risk_settings(payload);
  EXPECT_FALSE(result["ok"]);
  EXPECT_EQ(api().risk_settings()["settings"]["max_risk_percent"], 1.0);
  EXPECT_TRUE(api().snapshot()["logs"].empty());
}

TEST_F(DashboardTest, IntegrationsReadTheEnvironmentAtEachCall) {
  struct Case {
    std::map<std::string, std::string> env;
    bool news, cloud;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"VELTRANO_NEWS_API_URL", "https://n"}, {"VELTRANO_NEWS_API_KEY", ""}}, false, false},
      {{{"VELTRANO_NEWS_API_URL", "https://n"}, {"VELTRANO_NEWS_API_KEY", "k"}}, true, false},
      {{{"VELTRANO_CLOUD_API_URL", "https://c"}, {"VELTRANO_CLOUD_TOKEN", "t"}}, false, true},
      {{{"VELTRANO_CLOUD_TOKEN", "t"}}, false, false},
  };
  for (const Case& c : cases) {
    environment->values = c.env;
    EXPECT_EQ(api().integrations(), (Json{{"news", c.news}, {"cloud", c.cloud}}));
  }
}

TEST_F(DashboardTest, IntegrationsCarryTheTerminalLinkForTheConnectFormsHelp) {
  terminal_link = Json{{"port", 17015}, {"token", "00112233445566778899aabbccddeeff"}};
  EXPECT_EQ(api().integrations(),
            (Json{{"news", false}, {"cloud", false}, {"terminal_link", *terminal_link}}));
}

TEST_F(DashboardTest, IntegrationsSayWhetherTheExpertAdvisorIsPairedAsItStandsNow) {
  terminal_link = Json{{"port", 17015}, {"token", "00112233445566778899aabbccddeeff"}};
  Json expert = Json{{"paired", false}};
  terminal_link_status = [&expert] { return expert; };
  EXPECT_EQ(api().integrations()["terminal_link"]["expert"], (Json{{"paired", false}}));
  expert = Json{{"paired", true}, {"expert_version", 1}, {"protocol", 1}, {"program_version", 2}, {"outdated", true}};
  EXPECT_EQ(api().integrations()["terminal_link"]["expert"], expert);
  EXPECT_EQ(api().integrations()["terminal_link"]["token"], "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace veltrano::testing
