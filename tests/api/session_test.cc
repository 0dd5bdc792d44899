// The status record and journal rule, _timestamp, and the session: bootstrap, connect, disconnect,
// shutdown, with the fake gateway and a real settings folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include <fstream>

#include "config/config_store.h"
#include "support/trading_api_peer.h"

namespace veltrano::testing {
namespace {

using ::testing::ElementsAre;

class SessionTest : public ApiFixture {
 protected:
  // Drains the journal through snapshot (the only reader), while connected.
  Json drain() { return api().snapshot()["logs"]; }
};

TEST_F(SessionTest, JournalRuleWritesOnlyChangesOfStateMessageOrSymbol) {
  connect_mt5();
  TradingApi& a = api();
  a._set_auto_status("MONITORING", "actif");
  a._set_auto_status("MONITORING", "actif", "", 40);             // confidence alone: nothing
  a._set_auto_status("MONITORING", "actif");                     // same outcome again: nothing
  a._set_auto_status("WAITING_SIGNAL", "BOS M15 absent", "Step Index", 25, true);
  a._set_auto_status("WAITING_SIGNAL", "BOS M15 absent", "Step Index", 50, true);
  a._set_auto_status("WAITING_SIGNAL", "BOS M15 absent", "Boom 500 Index", 50, true);
  a._set_auto_status("ERROR", "panne", "", 0, false, /*journal=*/false);
  EXPECT_THAT(drain(), ElementsAre("AUTO: actif", "AUTO Step Index: BOS M15 absent",
                                   "AUTO Boom 500 Index: BOS M15 absent"));
  // The record itself follows every call.
  const Json status = a._auto_status();
  EXPECT_EQ(status["state"], "ERROR");
  EXPECT_EQ(status["message"], "panne");
  EXPECT_EQ(status["confidence"], 0);
}

TEST_F(SessionTest, StatusRecordKeysAndRiskSummary) {
  Json before = api()._auto_status();
  EXPECT_EQ(before, (Json{{"enabled", false},
                          {"operational", false},
                          {"state", "OFF"},
                          {"message", "AUTO TRADE desactive - activation requise a chaque ouverture"},
                          {"symbol", ""},
                          {"confidence", 0},
                          {"last_check_at", ""},
                          {"watchlist_count", 0}}));
  connect_mt5(Json{{"platform", "MT5"}, {"max_risk_percent", 0.5}, {"daily_loss_percent", "2.5"}});
  api()._set_auto_status("WAITING", "attente", "", 77.9);
  const Json after = api()._auto_status();
  EXPECT_EQ(after["confidence"], 77);  // truncated toward zero
  EXPECT_EQ(after["risk_summary"], "Risque 0.5% | Stop jour 2.5% | Max 1 positions");
  EXPECT_EQ(after.size(), 9u);
}

TEST_F(SessionTest, JournalKeepsTheNewest100) {
  connect_mt5();
  for (int i = 0; i < 101; ++i) api()._set_auto_status("WAITING", "raison " + std::to_string(i));
  const Json logs = drain();
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(logs.front(), "AUTO: raison 1");
  EXPECT_EQ(logs.back(), "AUTO: raison 100");
  EXPECT_TRUE(drain().empty());
}

TEST_F(SessionTest, TimestampIsUtcIsoWithMicrosecondsOrNone) {
  struct Case {
    double wall;
    const char* expected;
  };
  const Case cases[] = {
      {1767225600.0, "2026-01-01T00:00:00Z"},
      {1767225600.5, "2026-01-01T00:00:00.500000Z"},
      {951782400.25, "2000-02-29T00:00:00.250000Z"},
      {0.000001, "1970-01-01T00:00:00.000001Z"},
      {1709251199.0, "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    clock.set_wall(c.wall);
    EXPECT_EQ(api()._timestamp(), c.expected);
  }
}

TEST_F(SessionTest, BootstrapWithNothingStoredAsksForLogin) {
  EXPECT_EQ(api().bootstrap(), (Json{{"connected", false},
                                     {"needs_login", true},
                                     {"message", "Configurez votre connexion MT5 / MT4."}}));
  EXPECT_EQ(broker->gateways_built(), 0);
}

TEST_F(SessionTest, ConnectResultAndSavedAccount) {
  broker->script.symbols = {"EURUSD", "Step Index"};
  const Json result = connect_mt5();
  EXPECT_EQ(result, (Json{{"connected", true},
                          {"message", "Connexion MT5 reussie"},
                          {"platform", "MT5"},
                          {"account", broker->script.account},
                          {"symbols", {"EURUSD", "Step Index"}},
                          {"auto_status", api()._auto_status()}}));
  EXPECT_EQ(result["auto_status"]["state"], "OFF");
  EXPECT_EQ(result["auto_status"]["message"], "AUTO TRADE desactive - cliquez sur ACTIVER");
  EXPECT_TRUE(drain().empty()) << "the connect status writes no journal line";

  auto stored = ConfigStore(settings()).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first.login(), 123456);
  EXPECT_EQ(stored->second, "secret");
}

TEST_F(SessionTest, ThePlatformsNoticesAtConnectionGoToTheJournal) {
  broker->script.connect_notices = {"Simulateur: le compte 5001 ... remis a \"demo\"", "second"};
  ASSERT_EQ(connect_mt5()["connected"], true);
  EXPECT_THAT(drain(), ElementsAre("Simulateur: le compte 5001 ... remis a \"demo\"", "second"));
}

TEST_F(SessionTest, ConnectPayloadConversion) {
  struct Case {
    const char* name;
    Json payload;
    GatewayKind kind;
    int64_t login;
    double risk;
  };
  const Case cases[] = {
      {"defaults", Json::object(), GatewayKind::MT5, 0, 1.0},
      {"lower-case mt5 is another platform", Json{{"platform", "mt5"}}, GatewayKind::MT4, 0, 1.0},
      {"MT4", Json{{"platform", "MT4"}, {"login", 42}}, GatewayKind::MT4, 42, 1.0},
      {"login truncated toward zero", Json{{"login", -12.9}}, GatewayKind::MT5, -12, 1.0},
      {"login and risk as texts", Json{{"login", " 77 "}, {"max_risk_percent", "0.75"}}, GatewayKind::MT5, 77,
       0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory->kinds.clear();
    const Json result = api().connect(c.payload);
    EXPECT_TRUE(result["connected"]) << result.dump();
    ASSERT_EQ(factory->kinds.size(), 1u);
    EXPECT_EQ(factory->kinds[0], c.kind);
    auto stored = ConfigStore(settings()).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first.login(), c.login);
    EXPECT_EQ(stored->first.max_risk_percent(), c.risk);
  }
}

TEST_F(SessionTest, ConnectResetsTheSevenLimitsToTheirDefaults) {
  connect_mt5();
  const Json changed = api().update_risk_settings(Json{{"max_risk_percent", 2.0},
                                              {"daily_loss_percent", 4.0},
                                              {"max_auto_positions", 3},
                                              {"max_auto_positions_per_symbol", 2},
                                              {"max_daily_auto_trades", 9},
                                              {"auto_cooldown_minutes", 11},
                                              {"max_auto_volume", 0.4},
                                              {"break_even_r", 1.5},
                                              {"max_consecutive_losses", 4}});
  ASSERT_TRUE(changed["ok"]) << changed.dump();
  connect_mt5();
  const BrokerConfig stored = ConfigStore(settings()).load()->first;
  EXPECT_EQ(stored.max_auto_positions(), 1);
  EXPECT_EQ(stored.max_auto_positions_per_symbol(), 1);
  EXPECT_EQ(stored.max_daily_auto_trades(), 5);
  EXPECT_EQ(stored.auto_cooldown_minutes(), 5);
  EXPECT_EQ(stored.max_auto_volume(), 0.0);
  EXPECT_EQ(stored.break_even_r(), 1.0);
  EXPECT_EQ(stored.max_consecutive_losses(), 3);
}

TEST_F(SessionTest, UnreadableLoginIsRefusedBeforeTouchingTheConnection) {
  connect_mt5();
  const std::string stored_before = ConfigStore(settings()).load()->first.server();
  broker->clear_calls();
  for (const Json& login : {Json("abc"), Json("12.5"), Json(true), Json::array()}) {
    SCOPED_TRACE(login.dump());
    const Json result = api().connect(Json{{"platform", "MT5"}, {"login", login}, {"server", "Autre"}});
    EXPECT_EQ(result.size(), 2u);
    EXPECT_FALSE(result["connected"]);
    EXPECT_FALSE(result["message"].get<std::string>().empty());
  }
  EXPECT_TRUE(broker->calls().empty()) << "the held gateway was not touched";
  EXPECT_TRUE(api().snapshot()["connected"]);
  EXPECT_EQ(ConfigStore(settings()).load()->first.server(), stored_before);
}

// AUTO TRADE sizes orders from these two: a connect refuses a percentage that is not finite, not above
// 0 or above 100, naming the field, before touching the connection or the stored account; inside those
// bounds the value is kept as typed.
TEST_F(SessionTest, ConnectRefusesMoneyManagementPercentagesOutOfBounds) {
  connect_mt5();
  const BrokerConfig before = ConfigStore(settings()).load()->first;
  broker->clear_calls();
  const std::string risk = "Risque par trade invalide (max_risk_percent): un pourcentage superieur a 0 et d'au plus 100 est attendu";
  const std::string daily =
      "Perte journaliere invalide (daily_loss_percent): un pourcentage superieur a 0 et d'au plus 100 est attendu";
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"max_risk_percent", 1e308}}, risk},       {Json{{"max_risk_percent", 1e5}}, risk},
      {Json{{"max_risk_percent", -1}}, risk},          {Json{{"max_risk_percent", 0}}, risk},
      {Json{{"max_risk_percent", "100.5"}}, risk},     {Json{{"daily_loss_percent", 1e308}}, daily},
      {Json{{"daily_loss_percent", -1e308}}, daily},   {Json{{"daily_loss_percent", "-0"}}, daily},
  };
  for (const auto& [payload, message] : refused) {
    SCOPED_TRACE(payload.dump());
    Json full = payload;
    full["platform"] = "MT5";
    full["login"] = 5;
    EXPECT_EQ(api().connect(full), (Json{{"connected", false}, {"message", message}}));
  }
  EXPECT_TRUE(broker->calls().empty()) << "the held gateway was not touched";
  EXPECT_EQ(ConfigStore(settings()).load()->first.risk_settings(), before.risk_settings());
  // The bounds themselves, and a risk of 5 % that the panel's range would refuse, are stored as typed.
  for (const auto& [risk_in, daily_in] : std::vector<std::pair<double, double>>{{5.0, 100.0}, {100.0, 1e-9}}) {
    ASSERT_TRUE(api().connect(Json{{"platform", "MT5"}, {"max_risk_percent", risk_in},
                                   {"daily_loss_percent", daily_in}})["connected"]);
    const BrokerConfig stored = ConfigStore(settings()).load()->first;
    EXPECT_EQ(stored.max_risk_percent(), risk_in);
    EXPECT_EQ(stored.daily_loss_percent(), daily_in);
  }
}

TEST_F(SessionTest, SecondConnectShutsTheFirstDownAndARefusalLeavesDisconnected) {
  connect_mt5();
  broker->script.connect_ok = false;
  broker->script.connect_message = "Connexion MT5 refusee: authorization failed";
  const Json result = api().connect(Json{{"platform", "MT5"}, {"login", 9}});
  EXPECT_EQ(result, (Json{{"connected", false}, {"message", "Connexion MT5 refusee: authorization failed"}}));
  const auto shutdowns = broker->calls_of("shutdown");
  ASSERT_EQ(shutdowns.size(), 2u);
  EXPECT_EQ(shutdowns[0].gateway_id, 1);  // the first, before the second tried
  EXPECT_EQ(shutdowns[1].gateway_id, 2);  // the refused one
  EXPECT_EQ(api().snapshot(), (Json{{"connected", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(api().risk_settings()["message"], "Compte deconnecte");
  // The refused account was not saved: the store still holds the first.
  EXPECT_EQ(ConfigStore(settings()).load()->first.login(), 123456);
}

TEST_F(SessionTest, FailedSaveClosesTheNewSessionAndKeepsTheStoredPair) {
  connect_mt5();
  ASSERT_TRUE(api().toggle_auto_trade(true)["enabled"]);
  TradingApiTestPeer::set_cooldown(api(), "Step Index", 1767225600.0);
  TradingApiTestPeer::set_next_due(api(), 4242.5);
  // A folder (not empty) where broker.tmp should be written makes the save fail after the gateway
  // accepted.
  std::filesystem::create_directories(settings() / "broker.tmp" / "inside");
  const Json result = api().connect(Json{{"platform", "MT5"}, {"login", 5}, {"password", "p"}});
  EXPECT_EQ(result.size(), 2u);
  EXPECT_FALSE(result["connected"]);
  EXPECT_FALSE(result["message"].get<std::string>().empty());
  // The answer and the state agree: nothing is connected, AUTO TRADE is off, no order goes out.
  EXPECT_EQ(api().snapshot(), (Json{{"connected", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(api().place_order("BUY", "EURUSD", 0.01)["message"], "Compte deconnecte");
  EXPECT_FALSE(api()._auto_status()["enabled"]);
  EXPECT_EQ(broker->calls_of("shutdown").back().gateway_id, 2);  // the new session was shut down
  // A connect resets neither the cooldowns nor the next-due time, and neither does the failed one.
  EXPECT_EQ(TradingApiTestPeer::cooldowns(api()), (std::map<std::string, double>{{"Step Index", 1767225600.0}}));
  EXPECT_EQ(TradingApiTestPeer::next_due(api()), 4242.5);
  std::filesystem::remove_all(settings() / "broker.tmp");
  const auto stored = ConfigStore(settings()).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first.login(), 123456);  // the pair of the first connect, whole
  EXPECT_EQ(stored->second, "secret");
}

TEST_F(SessionTest, FailedFirstReadAfterConnectStillShowsAutoTradeOff) {
  ASSERT_TRUE(api().connect(Json{{"platform", "MT5"}, {"login", 5}, {"password", "p"}})["connected"]);
  ASSERT_TRUE(api().toggle_auto_trade(true)["enabled"]);
  broker->fail("default_symbol", "market.csv illisible");
  EXPECT_FALSE(api().connect(Json{{"platform", "MT5"}, {"login", 5}, {"password", "p"}})["connected"]);
  const Json status = api().snapshot("EURUSD")["auto_status"];
  EXPECT_EQ(status["state"], "OFF");
  EXPECT_FALSE(status["enabled"]);
}

TEST_F(SessionTest, GatewayThatCannotBeBuiltLeavesDisconnected) {
  factory->build_failure = "Terminal MT5 introuvable";
  EXPECT_EQ(api().connect(Json{{"platform", "MT5"}}),
            (Json{{"connected", false}, {"message", "Terminal MT5 introuvable"}}));
  EXPECT_FALSE(api().snapshot()["connected"]);
  EXPECT_FALSE(ConfigStore(settings()).load());
}

TEST_F(SessionTest, BootstrapReconnectsWithTheStoredAccountAndKeepsItWhenRefused) {
  connect_mt5();
  api().disconnect(false);
  EXPECT_TRUE(ConfigStore(settings()).load()) << "disconnect(false) keeps the account";
  EXPECT_TRUE(api().bootstrap()["connected"]);

  broker->script.connect_ok = false;
  broker->script.connect_message = "Connexion MT5 refusee";
  const auto config_bytes = std::filesystem::file_size(ConfigStore(settings()).config_path());
  EXPECT_EQ(api().bootstrap(), (Json{{"connected", false}, {"message", "Connexion MT5 refusee"}}));
  EXPECT_TRUE(ConfigStore(settings()).load());
  EXPECT_EQ(std::filesystem::file_size(ConfigStore(settings()).config_path()), config_bytes);
}

TEST_F(SessionTest, DisconnectForgetsTheAccountAndResetsTheAutoState) {
  connect_mt5();
  api()._set_auto_status("MONITORING", "actif");
  EXPECT_EQ(api().disconnect(), (Json{{"ok", true}}));
  EXPECT_FALSE(ConfigStore(settings()).load());
  EXPECT_FALSE(std::filesystem::exists(ConfigStore(settings()).credentials_path()));
  const Json status = api()._auto_status();
  EXPECT_EQ(status["state"], "OFF");
  EXPECT_EQ(status["message"], "AUTO TRADE desactive");
  EXPECT_FALSE(status.contains("risk_summary")) << "no configuration any more";
  EXPECT_EQ(api().disconnect(), (Json{{"ok", true}})) << "disconnect while disconnected";
  EXPECT_EQ(api().bootstrap()["needs_login"], true);
}

TEST_F(SessionTest, FailingGatewayShutdownStillResetsThenReports) {
  connect_mt5();
  broker->fail("shutdown", "terminal bloque");
  EXPECT_THROW(api().disconnect(false), Error);
  EXPECT_FALSE(api().snapshot()["connected"]);
  broker->clear_failures();

  connect_mt5();
  broker->fail("shutdown", "terminal bloque");
  EXPECT_THROW(api().shutdown(), Error);
  EXPECT_FALSE(api().snapshot()["connected"]);
  EXPECT_TRUE(ConfigStore(settings()).load()) << "shutdown keeps the stored account";
}

TEST_F(SessionTest, ShutdownKeepsConfigurationAndStatus) {
  connect_mt5();
  api()._set_auto_status("MONITORING", "actif", "", 0, true);
  api().shutdown();
  EXPECT_EQ(broker->count("shutdown"), 1);
  EXPECT_FALSE(api().snapshot()["connected"]);
  const Json status = api()._auto_status();
  EXPECT_EQ(status["state"], "MONITORING");
  EXPECT_TRUE(status.contains("risk_summary")) << "the configuration outlives the gateway";
  EXPECT_TRUE(api().risk_settings()["ok"]);
}

}  // namespace
}  // namespace veltrano::testing
