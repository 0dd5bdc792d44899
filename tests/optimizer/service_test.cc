// The page's search: it runs beside the caller, and its results reach the saved settings only through a
// confirmed apply that first shows the saved values beside the set's.
#include <gtest/gtest.h>

#include <fstream>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "optimizer/optimizer_service.h"
#include "support/temp_folder.h"

namespace veltrano::optimizer {
namespace {

// One AUTO buy that only a break-even at 0.5 R saves from a gap through its stop (as search_test.cc).
constexpr const char* kScenario = R"({"seed": 3, "default_symbols": false,
  "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1,
               "commission_per_lot": 0, "swap_long": 0,
               "ticks": [[1767574800, 1.10600, 1.10602], [1767576600, 1.10000, 1.10002], [1767578400, 1.08900, 1.08902]]}],
  "positions": [{"ticket": 900, "symbol": "EURUSD", "type": "buy", "volume": 0.1, "price_open": 1.10000, "sl": 1.09000,
                 "tp": 1.12000, "magic": 750025, "time": 1767571000}],
  "deals": [{"ticket": 70, "order": 900, "time": 1767571000, "type": 0, "entry": 0, "magic": 750025, "position_id": 900,
             "volume": 0.1, "price": 1.10000}]})";

TEST(OptimizerService, ApplyShowsThenSavesOnlyWhenConfirmed) {
  veltrano::testing::TempFolder folder{"veltrano-optimizer-service"};
  std::ofstream(folder.path() / "known.json") << kScenario;
  const Json saved{{"max_risk_percent", 0.8}, {"daily_loss_percent", 3.0}, {"max_auto_positions", 1},
                   {"max_auto_positions_per_symbol", 1}, {"max_daily_auto_trades", 5}, {"auto_cooldown_minutes", 5},
                   {"max_auto_volume", 0.0}, {"break_even_r", 1.5}, {"max_consecutive_losses", 3}, {"equity", 10000}};
  std::vector<Json> writes;
  OptimizerService service({[&] { return saved; }, [&](const Json& s) {
                              writes.push_back(s);
                              return Json{{"ok", true}, {"message", "Money Management enregistre"}};
                            },
                            2});
  const Json setup{{"test", {{"scenario", (folder.path() / "known.json").string()}, {"mode", "auto"}, {"from", "2026-01-05"},
                            {"to", 1767582000}, {"interval", 60}}},
                  {"parameters", {{"break_even_r", {{"from", 0.5}, {"to", 2.0}, {"step", 0.5}}},
                                  {"strategy.reward_risk", {{"from", 2}, {"to", 2}, {"step", 1}}}}}};
  ASSERT_TRUE(service.start(setup)["ok"].get<bool>());
  ASSERT_TRUE(service.wait_idle(std::chrono::seconds(60)));
  const Json status = service.status();
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["progress"]["done"], 4);
  ASSERT_EQ(status["results"]["best"], 0);
  // The search started from the saved settings: max_risk_percent 0.8 is the test's.
  EXPECT_EQ(status["results"]["test"]["settings"]["max_risk_percent"], 0.8);

  const Json preview = service.apply(0, false);
  EXPECT_TRUE(preview["ok"].get<bool>());
  EXPECT_FALSE(preview["confirmed"].get<bool>());
  EXPECT_EQ(preview["saved"]["break_even_r"], 1.5);
  EXPECT_EQ(preview["proposed"]["break_even_r"], 0.5);
  EXPECT_EQ(preview["proposed"]["max_risk_percent"], 0.8);
  EXPECT_EQ(preview["not_saved"][0]["name"], "strategy.reward_risk");
  EXPECT_FALSE(preview["saved"].contains("equity"));
  EXPECT_TRUE(writes.empty());

  const Json applied = service.apply(0, true);
  EXPECT_TRUE(applied["confirmed"].get<bool>());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], preview["proposed"]);
  EXPECT_FALSE(service.apply(99, true)["ok"].get<bool>());
  EXPECT_EQ(writes.size(), 1u);
}

#ifdef __linux__
TEST(OptimizerService, ThePagesTestsRunAtTheLowestPriority) {
  // The page's evaluator lowers its own threads only: the caller keeps its priority.
  veltrano::testing::TempFolder folder{"veltrano-optimizer-priority"};
  std::ofstream(folder.path() / "known.json") << kScenario;
  tester::TestOptions test;
  test.source = tester::Source::Scenario;
  test.scenario = folder.path() / "known.json";
  test.from = 1767571200;
  test.to = 1767571200 + 3600;
  for (const bool low : {true, false}) {
    std::vector<int> seen;
    BatchContext ctx;
    ctx.on_done = [&seen](const SetFigures&) { seen.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))); };
    const int caller = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    const auto figures = local_evaluator(2, low)({test, test}, ctx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(figures[0].ran && figures[1].ran);
    for (int nice : seen) EXPECT_EQ(nice, low ? 19 : caller);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), caller);
  }
}
#endif

TEST(OptimizerService, RefusesBadSearchesAndPageSizedGrids) {
  OptimizerService service({{}, {}, 1});
  const Json unknown = service.start(Json{{"test", {{"symbols", {"Volatility 75 Index"}}}},
                                          {"parameters", {{"levier", {{"from", 1}, {"to", 2}, {"step", 1}}}}}});
  EXPECT_FALSE(unknown["ok"].get<bool>());
  EXPECT_NE(unknown["message"].get<std::string>().find("parameters.levier"), std::string::npos);
  const Json big = service.start(Json{{"test", {{"symbols", {"Volatility 75 Index"}}}},
                                      {"parameters", {{"strategy.rsi_buy_min", {{"from", 0}, {"to", 100}, {"step", 0.5}}},
                                                      {"strategy.rsi_buy_max", {{"from", 0}, {"to", 100}, {"step", 0.5}}}}}});
  EXPECT_FALSE(big["ok"].get<bool>());
  EXPECT_NE(big["message"].get<std::string>().find("20 000"), std::string::npos);
  EXPECT_EQ(service.status()["state"], "idle");
}

}  // namespace
}  // namespace veltrano::optimizer
