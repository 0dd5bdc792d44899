// place_order, execute_signal, close_position, modify_position, and the two helpers shared with the
// automatic cycle, with the fake gateway and scripted plans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace veltrano::testing {
namespace {

class TradingTest : public ApiFixture {
 protected:
  void connect_with(Json limits = Json::object()) {
    Json payload = Json{{"platform", "MT5"}, {"login", 1}, {"password", "p"}};
    connect_mt5(payload);
    if (!limits.empty()) {
      Json settings = api().risk_settings()["settings"];
      for (auto it = limits.begin(); it != limits.end(); ++it) settings[it.key()] = it.value();
      ASSERT_TRUE(api().update_risk_settings(settings)["ok"]);
    }
    broker->clear_calls();
  }
};

TEST_F(TradingTest, EveryCommandAnswersDisconnected) {
  const Json refused = Json{{"ok", false}, {"message", "Compte deconnecte"}};
  EXPECT_EQ(api().place_order("BUY", "EURUSD", 0.1), refused);
  EXPECT_EQ(api().execute_signal("EURUSD"), refused);
  EXPECT_EQ(api().close_position(1), refused);
  EXPECT_EQ(api().modify_position(1, 0, 0), refused);
  EXPECT_EQ(api()._risk_guard_locked().message, "Compte deconnecte");
  EXPECT_THROW(api()._limited_volume_locked("EURUSD", 1.0), Error);
}

TEST_F(TradingTest, PlaceOrderGoesAsTypedWithoutGuardOrSizing) {
  connect_with();
  broker->script.guard = Outcome{false, "Limite de perte journaliere atteinte"};
  broker->script.order = Outcome{false, "Ordre refuse: 10016 stops invalides"};
  EXPECT_EQ(api().place_order("buy", "EURUSD", 0.37, 0, 0),
            (Json{{"ok", false}, {"message", "Ordre refuse: 10016 stops invalides"}}));
  const auto sent = broker->calls_of("place_market");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args, Json::array({"BUY", "EURUSD", 0.37, 0.0, 0.0}));
  EXPECT_EQ(broker->count("risk_guard"), 0);
  EXPECT_EQ(broker->count("normalize_volume"), 0);
}

TEST_F(TradingTest, CloseAndModifyPassTheGatewaysAnswer) {
  connect_with();
  EXPECT_EQ(api().close_position(77), (Json{{"ok", true}, {"message", "Position fermee"}}));
  EXPECT_EQ(api().modify_position(77, 0, 1.25), (Json{{"ok", true}, {"message", "Position modifiee"}}));
  EXPECT_EQ(broker->calls_of("close_position")[0].args, Json::array({77}));
  EXPECT_EQ(broker->calls_of("modify_position")[0].args, Json::array({77, 0.0, 1.25}));
}

TEST_F(TradingTest, UnconfirmedPlanNamesItsReasons) {
  struct Case {
    PlanView plan;
    std::string message;
  };
  PlanView no_trade;
  no_trade.confidence = 25;
  no_trade.reasons = {"EMA 50/200 H1 non alignees"};
  PlanView two_reasons = no_trade;
  two_reasons.reasons = {"EMA H1 alignees BUY", "BOS M15 absent"};
  PlanView weak = confirmed_buy();
  weak.confidence = 84;
  PlanView no_invalidation = confirmed_buy();
  no_invalidation.invalidation = 0.0;
  PlanView no_entry = confirmed_buy();
  no_entry.entry.reset();
  const std::string prefix = "Strategie systematique non confirmee: ";
  const Case cases[] = {
      {no_trade, prefix + "EMA 50/200 H1 non alignees"},
      {two_reasons, prefix + "EMA H1 alignees BUY; BOS M15 absent"},
      {weak, prefix + "EMA H1 alignees BUY; BOS M15 BUY; RSI M5 ok; Declencheur M1"},
      {no_invalidation, prefix + "EMA H1 alignees BUY; BOS M15 BUY; RSI M5 ok; Declencheur M1"},
      {no_entry, prefix + "EMA H1 alignees BUY; BOS M15 BUY; RSI M5 ok; Declencheur M1"},
  };
  connect_with();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    analysis->plans["Step Index"] = c.plan;
    EXPECT_EQ(api().execute_signal("Step Index"), (Json{{"ok", false}, {"message", c.message}}));
  }
  EXPECT_EQ(broker->count("risk_guard"), 0);
  EXPECT_EQ(broker->count("place_market"), 0);
}

TEST_F(TradingTest, GuardRefusalStopsBeforePreparation) {
  connect_with();
  analysis->plans["Step Index"] = confirmed_buy();
  broker->script.guard = Outcome{false, "Limite de perte journaliere atteinte"};
  EXPECT_EQ(api().execute_signal("Step Index"),
            (Json{{"ok", false}, {"message", "Limite de perte journaliere atteinte"}}));
  EXPECT_EQ(broker->calls_of("risk_guard")[0].args, Json::array({3.0, 3, 5}));
  EXPECT_EQ(broker->count("prepare_market_levels"), 0);
  EXPECT_EQ(broker->count("place_market"), 0);
}

TEST_F(TradingTest, ConfirmedSignalIsPreparedSizedCappedAndSentAsManual) {
  connect_with(Json{{"max_auto_volume", 0.5}, {"max_risk_percent", 0.8}});
  // Second target 2.2 initial risks away from the entry.
  analysis->plans["step"] = confirmed_buy(100.0, 99.0, 102.2);
  broker->script.preparation = FakePreparation{"Step Index", "BUY", 100.1, 99.1, 102.3};
  broker->script.risk_volume = 1.2;
  broker->script.normalize = [](const std::string&, double v) { return std::floor(v * 10 + 1e-9) / 10; };
  const Json result = api().execute_signal("step");
  EXPECT_EQ(result, (Json{{"ok", true}, {"message", "Ordre execute"}, {"volume", 0.5}}));

  const auto prepare = broker->calls_of("prepare_market_levels");
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].args[0], "BUY");
  EXPECT_EQ(prepare[0].args[1], "step") << "the symbol as the page sent it";
  EXPECT_EQ(prepare[0].args[2], 99.0);
  EXPECT_NEAR(prepare[0].args[3].get<double>(), 2.2, 1e-12);
  EXPECT_EQ(broker->calls_of("strategy_candles")[0].args, Json::array({"step", 220}));
  EXPECT_EQ(broker->calls_of("risk_volume")[0].args, Json::array({"Step Index", 100.1, 99.1, 0.8}));
  EXPECT_EQ(broker->calls_of("normalize_volume")[0].args, Json::array({"Step Index", 0.5}));
  EXPECT_EQ(broker->calls_of("place_market")[0].args, Json::array({"BUY", "Step Index", 0.5, 99.1, 102.3}))
      << "five arguments: no is_auto, so the order carries the manual magic";
}

// The signal's confirmation shows the order execute_signal would send, and nothing is sent.
TEST_F(TradingTest, SignalPreviewShowsTheOrderWithoutSendingIt) {
  connect_with(Json{{"max_auto_volume", 0.5}});
  analysis->plans["step"] = confirmed_buy(100.0, 99.0, 102.2);
  broker->script.preparation = FakePreparation{"Step Index", "BUY", 100.1, 99.1, 102.3};
  broker->script.risk_volume = 1.2;
  const Json shown = api().signal_preview("step");
  EXPECT_TRUE(shown["confirmed"]) << shown.dump();
  EXPECT_EQ(shown["side"], "BUY");
  EXPECT_EQ(shown["symbol"], "Step Index");
  EXPECT_EQ(shown["volume"], 0.5);
  EXPECT_EQ(shown["stop_loss"], 99.1);
  EXPECT_EQ(shown["take_profit"], 102.3);
  EXPECT_EQ(broker->count("place_market"), 0);
  // Unconfirmed or refused by the guard: the same words as execute_signal's refusal.
  PlanView waiting;
  waiting.confidence = 40;
  waiting.reasons = {"EMA 50/200 H1 non alignees"};
  analysis->plans["step"] = waiting;
  EXPECT_EQ(api().signal_preview("step"),
            (Json{{"ok", true}, {"confirmed", false},
                  {"message", "Strategie systematique non confirmee: EMA 50/200 H1 non alignees"}}));
  EXPECT_EQ(broker->count("place_market"), 0);
}

TEST_F(TradingTest, RefusedOrderStillReportsTheVolume) {
  connect_with();
  analysis->plans["Step Index"] = confirmed_buy();
  broker->script.risk_volume = 1.2;
  broker->script.order = Outcome{false, "Ordre refuse: 10019 fonds insuffisants"};
  EXPECT_EQ(api().execute_signal("Step Index"),
            (Json{{"ok", false}, {"message", "Ordre refuse: 10019 fonds insuffisants"}, {"volume", 1.2}}))
      << "max_auto_volume 0: the sized volume is only fitted";
}

TEST_F(TradingTest, ZeroInitialRiskUsesMultipleTwo) {
  connect_with();
  analysis->plans["Step Index"] = confirmed_buy(100.0, 100.0, 150.0);
  api().execute_signal("Step Index");
  EXPECT_EQ(broker->calls_of("prepare_market_levels")[0].args[3], 2.0);
}

TEST_F(TradingTest, SizingOrPreparationFailureEndsTheCallWithoutAnOrder) {
  connect_with();
  analysis->plans["Step Index"] = confirmed_buy();
  for (const char* op : {"risk_volume", "prepare_market_levels", "normalize_volume", "strategy_candles"}) {
    SCOPED_TRACE(op);
    broker->clear_failures();
    broker->fail(op, "Le volume minimum du broker depasse le risque autorise");
    try {
      api().execute_signal("Step Index");
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Le volume minimum du broker depasse le risque autorise");
    }
  }
  EXPECT_EQ(broker->count("place_market"), 0);
}

TEST_F(TradingTest, Mt4GatewayGetsTheFallbacks) {
  factory->forced_mt5 = false;
  connect_with();
  analysis->plans["EURUSD"] = confirmed_buy();
  broker->script.guard = Outcome{true, "ok"};
  EXPECT_EQ(api().execute_signal("EURUSD"),
            (Json{{"ok", false}, {"message", "Execution systematique disponible sur MT5 uniquement"}}));
  EXPECT_EQ(broker->count("strategy_candles"), 0);
  EXPECT_EQ(broker->calls_of("analysis_candles")[0].args, Json::array({"EURUSD", 220}));
  EXPECT_EQ(broker->calls_of("risk_guard")[0].args, Json::array({3.0})) << "one argument on MT4";
  EXPECT_EQ(api()._limited_volume_locked("EURUSD", 0.7), 0.7) << "no normalisation offered";
}

TEST_F(TradingTest, LimitedVolumeCapsThenNormalises) {
  struct Case {
    double cap, volume, expected;
  };
  const Case cases[] = {{0.5, 1.2, 0.5}, {0.0, 1.2, 1.2}, {2.0, 1.2, 1.2}, {0.5, 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap));
    connect_with(Json{{"max_auto_volume", c.cap}});
    EXPECT_EQ(api()._limited_volume_locked("Step Index", c.volume), c.expected);
    EXPECT_EQ(broker->calls_of("normalize_volume")[0].args, Json::array({"Step Index", c.expected}));
  }
}

}  // namespace
}  // namespace veltrano::testing
