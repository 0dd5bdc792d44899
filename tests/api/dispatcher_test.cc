// The call dispatcher: defaults, conversions and every kind of failed call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "api/dispatcher.h"

namespace veltrano::testing {
namespace {

class DispatcherTest : public ApiFixture {
 protected:
  Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_ = std::make_unique<Dispatcher>(api());
    return *dispatcher_;
  }
  Json call(const std::string& name, Json args = Json::array()) { return dispatcher().call(name, args); }
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, EveryPageOperationIsRegistered) {
  EXPECT_THAT(dispatcher().operations(),
              ::testing::UnorderedElementsAre("bootstrap", "connect", "disconnect", "snapshot", "risk_settings",
                                              "update_risk_settings", "integrations", "terminal_status",
                                              "set_terminal", "analyze", "scan",
                                              "place_order", "execute_signal", "close_position",
                                              "modify_position", "toggle_auto_trade", "symbol_quote",
                                              "order_preview", "chart_history", "journal", "day_budget",
                                              "trade_history", "account_state", "signal_preview", "saved_account",
                                              "news_blackout", "update_news_blackout",
                                              "guard", "set_guard_rules", "choose_guard_preset", "resume_guard",
                                              "disable_guard", "terminal_events"));
}

TEST_F(DispatcherTest, ResultsComeInTheOkEnvelope) {
  EXPECT_EQ(call("bootstrap"), (Json{{"ok", true},
                                     {"result",
                                      {{"connected", false},
                                       {"needs_login", true},
                                       {"message", "Configurez votre connexion MT5 / MT4."}}}}));
  EXPECT_EQ(call("scan"), (Json{{"ok", true}, {"result", Json::array()}}));
}

TEST_F(DispatcherTest, MissingTrailingArgumentsTakeTheirDefaults) {
  broker->script.default_symbol = "Step Index";
  connect_mt5();
  EXPECT_EQ(call("snapshot")["result"]["symbol"], "Step Index");
  EXPECT_EQ(broker->calls_of("chart_candles").back().args, Json::array({"Step Index", "M5", 120}));
  call("snapshot", Json::array({nullptr, "H4"}));
  EXPECT_EQ(broker->calls_of("chart_candles").back().args, Json::array({"Step Index", "H4", 120}));

  EXPECT_TRUE(call("place_order", Json::array({"sell", "EURUSD", "0.25"}))["ok"]);
  EXPECT_EQ(broker->calls_of("place_market").back().args, Json::array({"SELL", "EURUSD", 0.25, 0.0, 0.0}));
  EXPECT_TRUE(call("close_position", Json::array({"123"}))["ok"]);
  EXPECT_EQ(broker->calls_of("close_position").back().args, Json::array({123}));

  EXPECT_TRUE(call("disconnect", Json::array({false}))["result"]["ok"]);
  EXPECT_TRUE(call("bootstrap")["result"]["connected"]) << "disconnect(false) kept the account";
  EXPECT_TRUE(call("disconnect")["result"]["ok"]);
  EXPECT_TRUE(call("bootstrap")["result"]["needs_login"]) << "disconnect() forgot it";
}

TEST_F(DispatcherTest, FailedCalls) {
  connect_mt5();
  broker->fail("snapshot", "Compte MT5 deconnecte");
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"sauter", Json::array(), "Operation inconnue: sauter"},
      {"shutdown", Json::array(), "Operation inconnue: shutdown"},
      {"analyze", Json::array(), "Argument 'symbol' manquant pour analyze"},
      {"analyze", Json::array({12}), "Argument 'symbol' de analyze invalide: un texte est attendu"},
      {"place_order", Json::array({"BUY", "EURUSD", "beaucoup"}),
       "Argument 'volume' de place_order invalide: 'beaucoup' n'est pas un nombre"},
      {"place_order", Json::array({"BUY", "EURUSD", true}),
       "Argument 'volume' de place_order invalide: un nombre est attendu"},
      {"close_position", Json::array({"12.5"}),
       "Argument 'ticket' de close_position invalide: '12.5' n'est pas un nombre entier"},
      {"toggle_auto_trade", Json::array({"oui"}),
       "Argument 'enabled' de toggle_auto_trade invalide: un booleen (true ou false) est attendu"},
      {"scan", Json::array({"a", "b"}), "Trop d'arguments pour scan: 1 au plus, 2 recus"},
      {"scan", Json{{"query", "a"}}, "Arguments invalides pour scan: une liste est attendue"},
      {"snapshot", Json::array(), "Compte MT5 deconnecte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const Json answer = call(c.op, c.args);
    EXPECT_FALSE(answer["ok"]);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.value("error", ""), c.error);
  }
}

// The operations' own first tests come before the dispatcher's conversions: a trading command without a
// connection answers "Compte deconnecte" whatever its arguments, and connect / update_risk_settings
// answer a payload that is not an object themselves.
TEST_F(DispatcherTest, OperationsAnswerBeforeTheArgumentsAreConverted) {
  const Json disconnected = {{"ok", true}, {"result", {{"ok", false}, {"message", "Compte deconnecte"}}}};
  const std::pair<const char*, Json> malformed[] = {
      {"place_order", Json::array({"BUY", "EURUSD", "beaucoup"})},
      {"place_order", Json::array({"BUY", 5, 0.01})},
      {"execute_signal", Json::array({12})},
      {"close_position", Json::array({"12.5"})},
      {"modify_position", Json::array({1, "haut", 0})},
  };
  for (const auto& [op, args] : malformed) {
    SCOPED_TRACE(std::string(op) + " " + args.dump());
    EXPECT_EQ(call(op, args), disconnected);
  }
  EXPECT_EQ(call("update_risk_settings", Json::array({Json::array({1})})), disconnected);
  for (const Json& payload : {Json("login=1"), Json::array({1}), Json(5)}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(call("connect", Json::array({payload})),
              (Json{{"ok", true},
                    {"result", {{"connected", false}, {"message", "Configuration invalide: un objet JSON est attendu"}}}}));
  }

  // Connected, the argument's own error is the answer, and a connection stays as it was.
  connect_mt5();
  EXPECT_EQ(call("close_position", Json::array({"12.5"}))["error"],
            "Argument 'ticket' de close_position invalide: '12.5' n'est pas un nombre entier");
  EXPECT_EQ(call("update_risk_settings", Json::array({"max_risk_percent=2"}))["result"],
            (Json{{"ok", false}, {"message", "Les reglages de gestion du risque doivent etre un objet JSON"}}));
  EXPECT_FALSE(call("connect", Json::array({Json::array()}))["result"]["connected"]);
  EXPECT_TRUE(call("snapshot")["result"]["connected"]);
}

TEST_F(DispatcherTest, NumberTextsOfFormFields) {
  connect_mt5();
  struct Case {
    Json volume;
    std::optional<double> sent;  // nullopt: refused
  };
  const Case cases[] = {{"0.25", 0.25}, {" 2 ", 2.0},      {"+1.5", 1.5},        {".5", 0.5},
                        {"1e-2", 0.01}, {"1,5", std::nullopt}, {"inf", std::nullopt}, {"", std::nullopt},
                        {"nan", std::nullopt}, {"0x10", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume.dump());
    broker->clear_calls();
    const Json answer = call("place_order", Json::array({"BUY", "EURUSD", c.volume}));
    EXPECT_EQ(answer["ok"].get<bool>(), c.sent.has_value()) << answer.dump();
    if (c.sent) {
      EXPECT_EQ(broker->calls_of("place_market").at(0).args[2], *c.sent);
    } else {
      EXPECT_EQ(broker->count("place_market"), 0);
    }
  }
}

TEST_F(DispatcherTest, NonErrorExceptionsAreFailedCallsToo) {
  connect_mt5();
  // The fake throws std::logic_error for an MT5-only operation it does not offer.
  factory->offered = std::set<Mt5Operation>{};
  connect_mt5();
  analysis->plans["X"] = confirmed_buy();
  broker->script.guard = Outcome{true, "ok"};
  const Json answer = call("execute_signal", Json::array({"X"}));
  EXPECT_FALSE(answer["ok"]);
  EXPECT_THAT(answer["error"].get<std::string>(), ::testing::HasSubstr("prepare_market_levels"));
}

}  // namespace
}  // namespace veltrano::testing
