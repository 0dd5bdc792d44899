// The page's tester operations: one test at a time on a worker of its own, progress, cancellation,
// refusals in French. Every wait is on the service's own "no test runs" condition, bounded only so that a
// fault fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>

#include "api/dispatcher.h"
#include "tester/tester_service.h"

namespace veltrano::tester {
namespace {

Json wait_until_ended(TesterService& service, std::chrono::seconds limit) {
  EXPECT_TRUE(service.wait_idle(limit)) << "the test did not end";
  return service.status();
}

TEST(TesterService, RunsOneTestAtATimeAndHandsBackItsReport) {
  // The account's money management is where a page's test starts from.
  TesterService service([] { return Json{{"max_risk_percent", 0.5}, {"equity", 1234.0}}; });
  EXPECT_EQ(service.status()["state"], "idle");
  const Json started = service.start(Json{{"days", 3}, {"symbols", {"Boom 500 Index"}}, {"mode", "strategy"}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  // This payload is accepted at the end of the test, so the refusal here comes from the first run,
  // which must still be going at this point.
  const Json busy = service.start(Json{{"days", 1}});
  EXPECT_FALSE(busy["ok"].get<bool>());
  EXPECT_EQ(busy["message"], "Un test est deja en cours");
  const Json status = wait_until_ended(service, std::chrono::seconds(60));
  ASSERT_EQ(status["state"], "done") << status["message"];
  EXPECT_EQ(status["progress"]["fraction"], 1.0);
  const Json& report = status["report"];
  EXPECT_EQ(report["test"]["symbols"], Json::array({"Boom 500 Index"}));
  // The start payload names no risk: 0.5 comes from the function given to the constructor.
  EXPECT_EQ(report["test"]["settings"]["max_risk_percent"], 0.5);
  EXPECT_FALSE(report["equity_curve"].empty());
  EXPECT_TRUE(service.start(Json{{"days", 1}})["ok"].get<bool>());  // the next test may start
}

TEST(TesterService, Cancelled) {
  TesterService service;
  // The longest test the page allows, at the longest interval: cancelled at its first step.
  ASSERT_TRUE(service.start(Json{{"days", 365}, {"interval", 86400}})["ok"].get<bool>());
  EXPECT_TRUE(service.cancel()["ok"].get<bool>());
  const Json status = wait_until_ended(service, std::chrono::seconds(60));
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["message"], "Test annule");
  EXPECT_TRUE(status["report"]["test"]["cancelled"].get<bool>());
  EXPECT_FALSE(service.cancel()["ok"].get<bool>());
}

TEST(TesterService, TheManagementKeysReachTheTest) {
  const TestOptions o = TesterService::options_from(
      Json{{"manage_trailing_points", 40}, {"manage_scale_out_percent", 25}, {"manage_scale_out_break_even", 1}}, {});
  EXPECT_EQ(o.manage.trailing_points, 40);
  EXPECT_EQ(o.manage.scale_out_percent, 25);
  EXPECT_TRUE(o.manage.scale_out_break_even);
  EXPECT_FALSE(TesterService::options_from(Json::object(), {}).manage.any());
}

TEST(TesterService, RefusedPayloads) {
  TesterService service;
  const struct {
    Json payload;
    const char* message;
  } rows[] = {
      {Json{{"days", 366}}, "Nombre de jours invalide: de 1 a 365 jours"},
      {Json{{"days", 0}}, "Nombre de jours invalide: de 1 a 365 jours"},
      {Json{{"mode", "turbo"}}, "Mode invalide: auto ou strategy"},
      {Json{{"symbols", "Boom 500 Index"}}, "Symboles invalides"},
      {Json{{"max_risk_percent", 9}}, "max_risk_percent doit etre compris entre 0.1 et 2"},
      // An interval of 1e10 s once ran for ever, beyond the reach of a cancel.
      {Json{{"interval", 1e10}}, "Intervalle invalide: de 0.25 a 86400 secondes"},
      {Json{{"interval", 1e308}}, "Intervalle invalide: de 0.25 a 86400 secondes"},
      {Json{{"interval", 0.1}}, "Intervalle invalide: de 0.25 a 86400 secondes"},
      {Json{{"balance", 1e300}}, "Solde de depart invalide: au-dessus de 0, au plus 1000000000"},
      {Json{{"balance", -5}}, "Solde de depart invalide: au-dessus de 0, au plus 1000000000"},
      {Json{{"seed", 1e300}}, "Graine invalide"},
      {Json{{"news_blackout", {{"enabled", true}, {"minutes_after", 2000}}}},
       "Blackout des annonces: minutes_after doit etre un nombre entier de minutes de 0 a 1440"},
      {Json{{"market_symbols", "oui"}}, "market_symbols doit valoir true ou false"},
      {Json{{"manage_trailing_points", "30"}}, "Valeur invalide pour manage_trailing_points: un nombre"},
      {Json{{"manage_scale_out_percent", 150}}, "Prise partielle invalide: de 0 a 100 % a un objectif de 0.01 a 100 R"},
      {Json{{"manage_break_even_r", -1}}, "Break-even invalide: de 0 a 100 R, decalage de -1000000 a 1000000 points"},
      {Json{{"manage_scale_out_break_even", 2}}, "manage_scale_out_break_even vaut 0 ou 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload.dump());
    const Json answer = service.start(row.payload);
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_EQ(answer["message"], row.message);
  }
  // A test that fails once running says why.
  ASSERT_TRUE(service.start(Json{{"days", 1}, {"symbols", {"Nope"}}})["ok"].get<bool>());
  const Json status = wait_until_ended(service, std::chrono::seconds(10));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["message"].get<std::string>().rfind("Symbole inconnu: Nope", 0), 0u);
}

}  // namespace
}  // namespace veltrano::tester
