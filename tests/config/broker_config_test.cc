#include "config/broker_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace veltrano {
namespace {

BrokerConfigFields account() {
  BrokerConfigFields f;
  f.platform = "MT5";
  f.broker = "Deriv";
  f.server = "Deriv-Demo";
  f.login = 40123456;
  f.terminal_path = "C:\\MT5\\terminal64.exe";
  f.account_mode = "reel";
  return f;
}

std::string refusal(const BrokerConfig& config, const Json& payload) {
  try {
    config.with_risk_settings(payload);
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(BrokerConfigRiskSettings, NineKeysInLimitOrder) {
  BrokerConfigFields f = account();
  f.max_auto_volume = 0.5;
  EXPECT_EQ(BrokerConfig(f).risk_settings().dump(),
            R"({"max_risk_percent":1.0,"daily_loss_percent":3.0,"max_auto_positions":1,)"
            R"("max_auto_positions_per_symbol":1,"max_daily_auto_trades":5,"auto_cooldown_minutes":5,)"
            R"("max_auto_volume":0.5,"break_even_r":1.0,"max_consecutive_losses":3})");
}

TEST(BrokerConfigRiskSettings, RefusedValuesGiveTheFirstRulesMessage) {
  struct Case {
    const char* why;
    Json payload;
    const char* message;
  };
  const Case cases[] = {
      {"boolean true", {{"break_even_r", true}}, "Valeur invalide pour break_even_r"},
      {"boolean false", {{"max_auto_positions", false}}, "Valeur invalide pour max_auto_positions"},
      {"null", {{"max_risk_percent", nullptr}}, "Valeur invalide pour max_risk_percent"},
      {"list", {{"daily_loss_percent", Json::array({1})}}, "Valeur invalide pour daily_loss_percent"},
      {"object", {{"auto_cooldown_minutes", Json::object()}}, "Valeur invalide pour auto_cooldown_minutes"},
      {"word", {{"max_risk_percent", "un"}}, "Valeur invalide pour max_risk_percent"},
      {"empty text", {{"max_risk_percent", ""}}, "Valeur invalide pour max_risk_percent"},
      {"blanks only", {{"max_risk_percent", "  "}}, "Valeur invalide pour max_risk_percent"},
      {"decimal comma", {{"max_risk_percent", "1,5"}}, "Valeur invalide pour max_risk_percent"},
      {"trailing junk", {{"max_risk_percent", "1.5%"}}, "Valeur invalide pour max_risk_percent"},
      {"bare exponent", {{"max_risk_percent", "1e"}}, "Valeur invalide pour max_risk_percent"},
      {"hexadecimal", {{"max_risk_percent", "0x1"}}, "Valeur invalide pour max_risk_percent"},
      {"text nan", {{"max_risk_percent", "nan"}}, "max_risk_percent doit etre compris entre 0.1 et 2"},
      {"text inf", {{"break_even_r", "inf"}}, "break_even_r doit etre compris entre 0.5 et 2"},
      {"text -Infinity", {{"daily_loss_percent", " -Infinity "}}, "daily_loss_percent doit etre compris entre 0.5 et 5"},
      {"text overflow", {{"max_auto_volume", "1e400"}}, "max_auto_volume doit etre compris entre 0 et 100"},
      {"above volume cap", {{"max_auto_volume", 100.5}}, "max_auto_volume doit etre compris entre 0 et 100"},
      {"negative volume", {{"max_auto_volume", -0.01}}, "max_auto_volume doit etre compris entre 0 et 100"},
      {"fraction", {{"max_auto_positions", 2.5}}, "max_auto_positions doit etre un nombre entier"},
      {"fraction as text", {{"max_daily_auto_trades", "2.5"}}, "max_daily_auto_trades doit etre un nombre entier"},
      {"range before whole", {{"max_auto_positions", 3.5}}, "max_auto_positions doit etre compris entre 1 et 3"},
      {"per-symbol above global",
       {{"max_auto_positions", 1}, {"max_auto_positions_per_symbol", 2}, {"max_risk_percent", 9}},
       "La limite par actif ne peut pas depasser la limite globale"},
      {"global first", {{"max_auto_positions", 0}, {"max_auto_positions_per_symbol", "x"}},
       "max_auto_positions doit etre compris entre 1 et 3"},
      {"per-symbol before others", {{"max_auto_positions_per_symbol", true}, {"max_risk_percent", 9}},
       "Valeur invalide pour max_auto_positions_per_symbol"},
      {"risk before loss", {{"max_risk_percent", 9}, {"daily_loss_percent", 9}},
       "max_risk_percent doit etre compris entre 0.1 et 2"},
      {"loss before trades", {{"daily_loss_percent", 0.4}, {"max_daily_auto_trades", 0}},
       "daily_loss_percent doit etre compris entre 0.5 et 5"},
      {"trades before cooldown", {{"max_daily_auto_trades", 21}, {"auto_cooldown_minutes", 0}},
       "max_daily_auto_trades doit etre compris entre 1 et 20"},
      {"cooldown before volume", {{"auto_cooldown_minutes", 61}, {"max_auto_volume", 101}},
       "auto_cooldown_minutes doit etre compris entre 1 et 60"},
      {"volume before break-even", {{"max_auto_volume", 101}, {"break_even_r", 0}},
       "max_auto_volume doit etre compris entre 0 et 100"},
      {"break-even before losses", {{"break_even_r", 2.1}, {"max_consecutive_losses", 0}},
       "break_even_r doit etre compris entre 0.5 et 2"},
      {"losses", {{"max_consecutive_losses", 6}}, "max_consecutive_losses doit etre compris entre 1 et 5"},
      {"not an object", Json::array(), "Les reglages de gestion du risque doivent etre un objet JSON"},
  };
  const BrokerConfig config(account());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(refusal(config, c.payload), c.message);
  }
}

TEST(BrokerConfigRiskSettings, AcceptedValuesAreConverted) {
  struct Case {
    const char* key;
    Json value;
    double expected;  // read back through risk_settings
  };
  const Case cases[] = {
      {"max_risk_percent", "1.5", 1.5},
      {"max_risk_percent", " \t2\n", 2.0},
      {"max_risk_percent", "+.5", 0.5},
      {"max_risk_percent", "5E-1", 0.5},
      {"daily_loss_percent", 5, 5.0},
      {"max_auto_volume", 0, 0.0},
      {"max_auto_volume", 100, 100.0},
      {"max_auto_volume", "1e-400", 0.0},  // too small to hold: reads as zero
      {"max_auto_positions", "3", 3},
      {"max_auto_positions", 2.0, 2},
      {"max_daily_auto_trades", " 20 ", 20},
      {"auto_cooldown_minutes", 60.0, 60},
      {"max_consecutive_losses", "1", 1},
      {"break_even_r", 0.5, 0.5},
  };
  const BrokerConfig config(account());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    const BrokerConfig next = config.with_risk_settings(Json{{c.key, c.value}});
    EXPECT_EQ(next.risk_settings()[c.key].get<double>(), c.expected);
    const bool whole = next.risk_settings()[c.key].is_number_integer();
    EXPECT_EQ(whole, config.risk_settings()[c.key].is_number_integer()) << "the field keeps its type";
  }
}

TEST(BrokerConfigRiskSettings, CopiesConnectionFieldsAndRevalidatesAbsentKeys) {
  const BrokerConfig config(account());
  const BrokerConfig next = config.with_risk_settings(
      {{"max_auto_positions", 3}, {"max_auto_positions_per_symbol", 2}, {"break_even_r", "1.25"}, {"login", 1}});
  EXPECT_EQ(next.platform(), "MT5");
  EXPECT_EQ(next.broker(), "Deriv");
  EXPECT_EQ(next.server(), "Deriv-Demo");
  EXPECT_EQ(next.login(), 40123456) << "keys other than the nine are ignored";
  EXPECT_EQ(next.terminal_path(), "C:\\MT5\\terminal64.exe");
  EXPECT_EQ(next.account_mode(), "reel");
  EXPECT_EQ(next.max_auto_positions(), 3);
  EXPECT_EQ(next.max_auto_positions_per_symbol(), 2);
  EXPECT_EQ(next.break_even_r(), 1.25);
  EXPECT_EQ(next.max_risk_percent(), 1.0);
  EXPECT_EQ(config.max_auto_positions(), 1) << "the record asked about is unchanged";

  // An empty payload validates the current values again: a connect form may have stored any value.
  EXPECT_EQ(config.with_risk_settings(Json::object()).risk_settings(), config.risk_settings());
  BrokerConfigFields stored = account();
  stored.max_risk_percent = 5;
  EXPECT_EQ(refusal(BrokerConfig(stored), Json::object()), "max_risk_percent doit etre compris entre 0.1 et 2");
  stored = account();
  stored.max_auto_positions_per_symbol = 2;
  EXPECT_EQ(refusal(BrokerConfig(stored), {{"max_risk_percent", 1}}),
            "La limite par actif ne peut pas depasser la limite globale");
}

}  // namespace
}  // namespace veltrano
