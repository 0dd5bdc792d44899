// AUTO TRADE supervisor: switching on and off, and the automatic cycle's outcomes, against the fake
// broker with scripted plans on a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/auto_fixture.h"

namespace veltrano::testing {
namespace {

const std::string kDailyLoss = "Limite de perte journaliere atteinte";
const std::string kUnsupported = "AUTO TRADE securise disponible sur MT5 uniquement";
const std::string kAlgoOff = "Activez le bouton Algo Trading dans MT5";

class AutoSupervisor : public AutoTradeFixture {};

// ---- switching on ----

TEST_F(AutoSupervisor, SwitchingOnWhileDisconnectedTouchesNothing) {
  make_api();
  const Json before = status();
  clock.advance(5);
  const Json answer = api->toggle_auto_trade(true);
  EXPECT_EQ(answer, (Json{{"ok", false}, {"enabled", false}, {"message", "Compte deconnecte"}, {"auto_status", before}}));
  EXPECT_EQ(status(), before);  // same record, same time stamp: no journal line either
  EXPECT_FALSE(api->tick_worker_once());
}

TEST_F(AutoSupervisor, SwitchingOnIsRefusedOffMt5) {
  struct Case {
    const char* label;
    std::string platform;
    std::optional<bool> forced_mt5;
  };
  for (const Case& c : {Case{"mt4_account", "MT4", std::nullopt}, Case{"mt5_text_other_gateway", "MT5", false},
                        Case{"lower_case_platform", "mt5", true}}) {
    SCOPED_TRACE(c.label);
    broker = std::make_shared<FakeBroker>();
    factory = std::make_shared<FakeFactoryLog>();
    factory->forced_mt5 = c.forced_mt5;
    api.reset();
    make_api();
    BrokerConfigFields fields;
    fields.platform = c.platform;
    ASSERT_TRUE(connect(fields)["connected"].get<bool>());
    const Json answer = api->toggle_auto_trade(true);
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_FALSE(answer["enabled"].get<bool>());
    EXPECT_EQ(answer["message"], kUnsupported);
    EXPECT_EQ(state(), "UNSUPPORTED");
    EXPECT_EQ(journal(), std::vector<std::string>{"AUTO: " + kUnsupported});
    EXPECT_EQ(broker->count("execution_status"), 0);
    EXPECT_FALSE(cycle());
  }
}

TEST_F(AutoSupervisor, SwitchingOnWithAlgoTradingOffIsBlocked) {
  connect();
  broker->script.execution = {false, kAlgoOff};
  const Json answer = api->toggle_auto_trade(true);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["message"], kAlgoOff);
  EXPECT_EQ(state(), "MT5_BLOCKED");
  EXPECT_EQ(journal(), std::vector<std::string>{"AUTO: " + kAlgoOff});
  EXPECT_FALSE(cycle());  // AUTO TRADE stayed off
}

TEST_F(AutoSupervisor, MonitoringMessagePrintsWholeNumbers) {
  broker->script.symbols = {"Volatility 75 Index", "Volatility 25 Index", "Crash 500 Index", "Boom 500 Index",
                            "Step Index", "EURUSD"};
  connect();  // defaults: max_risk_percent 1.0, max_auto_positions 1
  const Json answer = api->toggle_auto_trade(true);
  const std::string expected = "AUTO TRADE actif - 5 marches | risque 1% | max 1 positions";
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(answer["message"], expected);
  const Json s = answer["auto_status"];
  EXPECT_EQ(s["state"], "MONITORING");
  EXPECT_EQ(s["operational"], true);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["watchlist_count"], 5);
  EXPECT_EQ(s["risk_summary"], "Risque 1% | Stop jour 3% | Max 1 positions");

  BrokerConfigFields fields;
  fields.max_risk_percent = 0.25;
  fields.max_auto_positions = 3;
  connect(fields);
  EXPECT_EQ(api->toggle_auto_trade(true)["message"], "AUTO TRADE actif - 5 marches | risque 0.25% | max 3 positions");
}

// The daily-loss suffix depends on where the guard refuses; other refusals never get one, and the same
// refusal repeated writes one journal line.
TEST_F(AutoSupervisor, RiskGuardRefusalsCarryTheirPlaceSuffix) {
  struct Case {
    std::string guard;
    std::string on_switch;
    std::string in_cycle;
  };
  const std::string consecutive = "3 pertes consecutives: AUTO TRADE suspendu";
  for (const Case& c : {Case{kDailyLoss, kDailyLoss + " - AUTO en pause jusqu'au prochain jour de trading",
                             kDailyLoss + " - reprise automatique au prochain jour de trading"},
                        Case{"Limite de perte journaliere invalide",
                             "Limite de perte journaliere invalide - AUTO en pause jusqu'au prochain jour de trading",
                             "Limite de perte journaliere invalide - reprise automatique au prochain jour de trading"},
                        // The word is found whatever its case, in plain ASCII and beside accents.
                        Case{"Perte JOURNALIERE", "Perte JOURNALIERE - AUTO en pause jusqu'au prochain jour de trading",
                             "Perte JOURNALIERE - reprise automatique au prochain jour de trading"},
                        Case{"Perte Journaliere dépassée",
                             "Perte Journaliere dépassée - AUTO en pause jusqu'au prochain jour de trading",
                             "Perte Journaliere dépassée - reprise automatique au prochain jour de trading"},
                        Case{"Journalier: été", "Journalier: été", "Journalier: été"},
                        Case{consecutive, consecutive, consecutive}}) {
    SCOPED_TRACE(c.guard);
    connect();
    journal();
    broker->script.guard = {false, c.guard};
    const Json answer = api->toggle_auto_trade(true);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["enabled"], true);
    EXPECT_EQ(answer["message"], c.on_switch);
    EXPECT_EQ(state(), "RISK_PAUSED");

    ASSERT_TRUE(cycle());
    EXPECT_EQ(state(), "RISK_PAUSED");
    EXPECT_EQ(message(), c.in_cycle);
    ASSERT_TRUE(cycle());
    ASSERT_TRUE(cycle());
    std::vector<std::string> expected = {"AUTO: " + c.on_switch};
    if (c.in_cycle != c.on_switch) expected.push_back("AUTO: " + c.in_cycle);
    EXPECT_EQ(journal(), expected);
    EXPECT_EQ(broker->count("place_market"), 0);
    EXPECT_TRUE(evaluated.empty());
    broker->script.guard = {true, "Risque autorise"};
  }
}

TEST_F(AutoSupervisor, SwitchingOffWritesOffAndStopsCycles) {
  connect();
  api->toggle_auto_trade(true);
  const Json answer = api->toggle_auto_trade(false);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["message"], "AUTO TRADE desactive");
  EXPECT_EQ(state(), "OFF");
  EXPECT_FALSE(cycle());
}

// ---- the cycle ----

TEST_F(AutoSupervisor, AFirstCycleRunsAtOnceAndThenEveryInterval) {
  api.reset();
  make_api(0.1);
  EXPECT_EQ(api->auto_interval_seconds(), 0.25);
  connect();
  api->toggle_auto_trade(true);
  EXPECT_TRUE(api->tick_worker_once());  // due time 0.0 after switching on
  clock.advance(0.2);
  EXPECT_FALSE(api->tick_worker_once());
  clock.advance(0.05);
  EXPECT_TRUE(api->tick_worker_once());
}

TEST_F(AutoSupervisor, NewMoneyManagementMakesTheNextCycleDueAtOnce) {
  connect();
  api->toggle_auto_trade(true);
  ASSERT_TRUE(api->tick_worker_once());
  EXPECT_FALSE(api->tick_worker_once());  // not due for another interval
  ASSERT_TRUE(api->update_risk_settings(Json{{"max_auto_positions", 2}})["ok"].get<bool>());
  EXPECT_TRUE(api->tick_worker_once());
}

TEST_F(AutoSupervisor, WaitingSignalShowsThePlansLastReason) {
  connect();
  api->toggle_auto_trade(true);
  journal();
  plan = no_trade_plan(25, {"EMA H1 alignees BUY", "BOS M15 absent"});
  ASSERT_TRUE(cycle());
  const Json s = status();
  EXPECT_EQ(s["state"], "WAITING_SIGNAL");
  EXPECT_EQ(s["message"], "BOS M15 absent");
  EXPECT_EQ(s["symbol"], "Volatility 75 Index");
  EXPECT_EQ(s["confidence"], 25);
  EXPECT_EQ(s["operational"], true);
  EXPECT_EQ(journal(), std::vector<std::string>{"AUTO Volatility 75 Index: BOS M15 absent"});
  // The strategy got the gateway's strategy candles, not the analysis map.
  EXPECT_EQ(broker->count("strategy_candles"), 1);
  EXPECT_EQ(broker->count("analysis_candles"), 0);

  plan = no_trade_plan(0, {});
  ASSERT_TRUE(cycle());
  EXPECT_EQ(message(), "confirmations insuffisantes");
}

TEST_F(AutoSupervisor, PlansThatMayNotTradeSendNothing) {
  struct Case {
    const char* label;
    PlanView plan;
  };
  std::vector<Case> cases;
  PlanView p = buy_plan();
  p.take_profits = {101.0};
  cases.push_back({"one_target_only", p});
  cases.push_back({"confidence_84", buy_plan(84)});
  p = buy_plan();
  p.entry = 0.0;
  cases.push_back({"entry_zero", p});
  p = buy_plan();
  p.invalidation.reset();
  cases.push_back({"no_invalidation", p});
  p = buy_plan();
  p.signal = "AUCUN TRADE";
  cases.push_back({"no_trade_signal_at_100", p});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    connect();
    api->toggle_auto_trade(true);
    plan = c.plan;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(state(), "WAITING_SIGNAL");
    EXPECT_EQ(status()["confidence"], c.plan.confidence);
    EXPECT_EQ(broker->count("prepare_market_levels"), 0);
    EXPECT_EQ(broker->count("place_market"), 0);
  }
}

TEST_F(AutoSupervisor, ConfirmedPlanSendsOneRiskSizedAutoOrder) {
  BrokerConfigFields fields;
  fields.max_risk_percent = 0.5;
  fields.break_even_r = 1.5;
  fields.max_auto_volume = 0.3;
  connect(fields);
  broker->script.preparation = FakePreparation{"Volatility 75 Index", "BUY", 100.5, 99.4, 102.92};
  broker->script.risk_volume = 1.2;
  broker->script.normalize = [](const std::string&, double volume) { return volume == 0.3 ? 0.25 : -1.0; };
  broker->script.order = {true, "Ordre AUTO execute #42"};
  api->toggle_auto_trade(true);
  broker->clear_calls();
  plan = buy_plan();
  ASSERT_TRUE(cycle());

  const Json s = status();
  EXPECT_EQ(s["state"], "ORDER_EXECUTED");
  EXPECT_EQ(s["message"], "Ordre AUTO execute #42");
  EXPECT_EQ(s["symbol"], "Volatility 75 Index");
  EXPECT_EQ(s["confidence"], 100);
  EXPECT_EQ(s["operational"], true);

  EXPECT_EQ(broker->calls_of("protect_profitable_positions").at(0).args, Json::array({1.5}));
  const Json prepare = broker->calls_of("prepare_market_levels").at(0).args;
  EXPECT_EQ(prepare[0], "BUY");
  EXPECT_EQ(prepare[1], "Volatility 75 Index");
  EXPECT_EQ(prepare[2], 99.0);
  EXPECT_NEAR(prepare[3].get<double>(), 2.2, 1e-12);
  EXPECT_EQ(broker->calls_of("risk_volume").at(0).args, Json::array({"Volatility 75 Index", 100.5, 99.4, 0.5}));
  EXPECT_EQ(broker->calls_of("place_market").at(0).args,
            Json::array({"BUY", "Volatility 75 Index", 0.25, 99.4, 102.92, true}));
  // The guard is asked with the MT5 arguments, before the symbol and again before the order.
  const auto guards = broker->calls_of("risk_guard");
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(guards[1].args, Json::array({3.0, 3, 5}));
}

TEST_F(AutoSupervisor, EntryOnTheInvalidationUsesTheDefaultMultiple) {
  connect();
  api->toggle_auto_trade(true);
  plan = buy_plan();
  plan.invalidation = 100.0;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(broker->calls_of("prepare_market_levels").at(0).args[3], 2.0);
}

TEST_F(AutoSupervisor, RefusedOrderStampsNoCooldown) {
  broker->script.symbols = {"Volatility 75 Index"};
  connect();
  broker->script.order = {false, "Ordre refuse: Invalid stops"};
  api->toggle_auto_trade(true);
  plan = buy_plan();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "ORDER_REFUSED");
  EXPECT_EQ(message(), "Ordre refuse: Invalid stops");
  EXPECT_EQ(status()["symbol"], "Volatility 75 Index");
  EXPECT_EQ(status()["operational"], false);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(broker->count("place_market"), 2);  // tried again: no cooldown after a refusal
}

TEST_F(AutoSupervisor, AnOrderOfUnknownOutcomeIsNeverSentAgain) {
  broker->script.symbols = {"Volatility 75 Index"};
  connect();
  broker->script.order = {false, kUnknownOutcome, true};
  api->toggle_auto_trade(true);
  plan = buy_plan();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "ORDER_UNKNOWN");
  EXPECT_EQ(message(), "Resultat inconnu: verifiez vos positions avant de renvoyer l'ordre");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(broker->count("place_market"), 1);  // the symbol cools down as after a trade
}

TEST_F(AutoSupervisor, FailuresInsideTheOrderStageBlockTheOrder) {
  struct Case {
    const char* op;
    std::string message;
  };
  for (const Case& c : {Case{"prepare_market_levels", "Niveau d'invalidation absent"},
                        Case{"prepare_market_levels", "Ratio risque/rendement invalide"},
                        Case{"risk_volume", "Le volume minimum du broker depasse le risque autorise"},
                        Case{"normalize_volume", "Le plafond de volume est inferieur au volume minimum du broker"},
                        Case{"strategy_candles", "historique illisible"}, Case{"place_market", "terminal perdu"}}) {
    SCOPED_TRACE(c.op);
    broker->clear_failures();
    connect();
    api->toggle_auto_trade(true);
    plan = buy_plan();
    broker->fail(c.op, c.message);
    ASSERT_TRUE(cycle());
    const Json s = status();
    EXPECT_EQ(s["state"], "ORDER_BLOCKED");
    EXPECT_EQ(s["message"], c.message);
    EXPECT_EQ(s["symbol"], "Volatility 75 Index");
    EXPECT_EQ(s["confidence"], 0);
    EXPECT_TRUE(api->_auto_status()["enabled"].get<bool>());
    // Nothing was stamped: the symbol is picked again once the rotation comes back to it.
    broker->clear_failures();
    plan = no_trade_plan(0, {});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle());
    EXPECT_EQ(status()["symbol"], "Volatility 75 Index");
  }
}

TEST_F(AutoSupervisor, FailuresOutsideTheOrderStageBecomeEngineErrors) {
  for (const char* op : {"execution_status", "auto_position_count", "risk_guard", "available_symbols"}) {
    SCOPED_TRACE(op);
    broker->clear_failures();
    connect();
    api->toggle_auto_trade(true);
    broker->fail(op, "IPC timeout");
    ASSERT_TRUE(cycle());
    EXPECT_EQ(state(), "ERROR");
    EXPECT_EQ(message(), "erreur du moteur: IPC timeout");
    EXPECT_TRUE(status()["enabled"].get<bool>());
    EXPECT_EQ(broker->count("place_market"), 0);
    broker->clear_failures();
    ASSERT_TRUE(cycle());  // retried at the next due time
    EXPECT_EQ(state(), "WAITING_SIGNAL");
  }
}

TEST_F(AutoSupervisor, ProtectionRunsFirstAndItsFailureDoesNotStopTheCycle) {
  connect();
  api->toggle_auto_trade(true);
  journal();
  broker->clear_calls();
  broker->script.protection = {"SL d'urgence ajoute sur 7", "Break-even 1R sur 8"};
  ASSERT_TRUE(cycle());
  const auto calls = broker->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "execution_status");
  EXPECT_EQ(calls[1].op, "protect_profitable_positions");
  broker->script.protection.clear();  // so that the refresh's own pass adds nothing
  EXPECT_EQ(journal(), (std::vector<std::string>{"SL d'urgence ajoute sur 7", "Break-even 1R sur 8",
                                                 "AUTO Volatility 75 Index: EMA 50/200 H1 non alignees"}));

  broker->fail("protect_profitable_positions", "Compte MT5 deconnecte");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "WAITING_SIGNAL");
  broker->clear_failures();
  const auto lines = journal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Protection AUTO en attente: Compte MT5 deconnecte");
}

TEST_F(AutoSupervisor, PositionLimitsStopBeforeAndAfterPreparation) {
  BrokerConfigFields fields;
  fields.max_auto_positions = 2;
  connect(fields);
  api->toggle_auto_trade(true);
  plan = buy_plan();

  broker->script.auto_counts = {{"", 2}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "POSITION_LIMIT");
  EXPECT_EQ(message(), "limite globale de 2 positions AUTO atteinte");
  EXPECT_TRUE(evaluated.empty());

  // The prepared symbol differs from the rotation's name and already holds its share.
  broker->script.auto_counts = {{"", 1}, {"Volatility 75 Index.r", 1}};
  broker->script.preparation.symbol = "Volatility 75 Index.r";
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "POSITION_LIMIT");
  EXPECT_EQ(message(), "limite de 1 position(s) sur Volatility 75 Index.r");
  EXPECT_EQ(status()["symbol"], "");

  // The global count moved while the levels were prepared.
  broker->script.auto_counts = {{"", 1}};
  broker->on_call = [this](const std::string& op) {
    if (op == "prepare_market_levels") broker->script.auto_counts = {{"", 2}};
  };
  ASSERT_TRUE(cycle());
  EXPECT_EQ(message(), "limite globale de 2 positions AUTO atteinte");
  EXPECT_EQ(broker->count("place_market"), 0);
  broker->on_call = nullptr;
}

TEST_F(AutoSupervisor, SecondRiskGuardRefusalHasNoSuffix) {
  connect();
  api->toggle_auto_trade(true);
  plan = buy_plan();
  broker->on_call = [this](const std::string& op) {
    if (op == "prepare_market_levels") broker->script.guard = {false, kDailyLoss};
  };
  ASSERT_TRUE(cycle());
  broker->on_call = nullptr;
  EXPECT_EQ(state(), "RISK_PAUSED");
  EXPECT_EQ(message(), kDailyLoss);
  EXPECT_EQ(broker->count("risk_volume"), 0);
  EXPECT_EQ(broker->count("place_market"), 0);
}

TEST_F(AutoSupervisor, TerminalRefusalInACycleKeepsAutoTradeOn) {
  connect();
  api->toggle_auto_trade(true);
  broker->script.execution = {false, kAlgoOff};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "MT5_BLOCKED");
  EXPECT_EQ(message(), kAlgoOff);
  EXPECT_EQ(broker->count("protect_profitable_positions"), 0);
  broker->script.execution = {true, "Execution autorisee"};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "WAITING_SIGNAL");
}

TEST_F(AutoSupervisor, RefusedReconnectLeavesTheNextCycleDisconnected) {
  connect();
  api->toggle_auto_trade(true);
  broker->script.connect_ok = false;
  broker->script.connect_message = "Connexion MT5 refusee";
  EXPECT_FALSE(connect()["connected"].get<bool>());
  EXPECT_TRUE(status()["enabled"].get<bool>());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "DISCONNECTED");
  EXPECT_EQ(message(), "compte deconnecte");
  EXPECT_FALSE(status()["enabled"].get<bool>());
  EXPECT_FALSE(cycle());
  EXPECT_EQ(state(), "DISCONNECTED");
}

TEST_F(AutoSupervisor, WaitingSaysWhyNoSymbolIsAvailable) {
  broker->script.symbols = {"EURUSD", "XAUUSD"};
  connect();
  api->toggle_auto_trade(true);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "WAITING");
  EXPECT_EQ(message(), "aucun marche AUTO eligible");
  EXPECT_EQ(status()["operational"], false);
}

}  // namespace
}  // namespace veltrano::testing
