// The search as a library: a scenario whose best set is known by construction, the same results
// whatever the jobs, the judging of a handmade grid (Pareto front, neighbourhood, sharp peak), cancel,
// constraints no set meets, and the searches refused before anything runs.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <fstream>
#include <string>

#include "optimizer/results.h"
#include "optimizer/search.h"
#include "optimizer/search_setup.h"
#include "optimizer/walk_forward_search.h"
#include "support/temp_folder.h"

namespace veltrano::optimizer {
namespace {

namespace fs = std::filesystem;

// EURUSD, one AUTO buy of 0.1 lot at 1.10000 with its stop at 1.09000 (risk 0.01): at 01:00 the price
// rises 0.6 R, at 01:30 it comes back to the entry, at 02:00 it gaps to 1.08900. Only a break-even at
// 0.5 R has moved the stop to the entry by then (closed at 0); every other set loses 110 through the gap.
constexpr const char* kKnownScenario = R"({"seed": 3, "default_symbols": false,
  "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1,
               "commission_per_lot": 0, "swap_long": 0,
               "ticks": [[1767574800, 1.10600, 1.10602], [1767576600, 1.10000, 1.10002], [1767578400, 1.08900, 1.08902]]}],
  "positions": [{"ticket": 900, "symbol": "EURUSD", "type": "buy", "volume": 0.1, "price_open": 1.10000, "sl": 1.09000,
                 "tp": 1.12000, "magic": 750025, "time": 1767571000}],
  "deals": [{"ticket": 70, "order": 900, "time": 1767571000, "type": 0, "entry": 0, "magic": 750025, "position_id": 900,
             "volume": 0.1, "price": 1.10000}]})";

class Search : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "known.json") << kKnownScenario; }

  SearchSetup setup(const std::string& text) { return parse_search(text, dir_); }

  // The known scenario's test with `rest` (parameters, objectives...) after it.
  SearchSetup known(const std::string& rest) {
    return setup(R"({"test": {"scenario": "known.json", "mode": "auto", "from": "2026-01-05", "to": 1767582000,
                             "interval": 60}, )" + rest + "}");
  }

  // Generated prices with real strategy trades, so that sets differ in many ways (the positions managed
  // or not among them).
  SearchSetup generated(const std::string& search) {
    return setup(R"({"test": {"symbols": ["Volatility 75 Index"], "mode": "strategy", "days": 3, "seed": 11},
      "parameters": {"strategy.reward_risk": {"from": 1, "to": 3, "step": 2},
                     "strategy.rsi_buy_min": {"from": 40, "to": 60, "step": 20},
                     "max_risk_percent": {"from": 0.5, "to": 1.0, "step": 0.5},
                     "manage.trailing_points": {"from": 0, "to": 50000, "step": 50000}},
      "objectives": ["net_profit", "sharpe"])" + search + "}");
  }

  testing::TempFolder folder_{"veltrano-optimizer-test"};
  const fs::path dir_ = folder_.path();
};

SearchRun with_jobs(int jobs) {
  SearchRun run;
  run.evaluate = local_evaluator(jobs);
  return run;
}

TEST_F(Search, FindsTheOneSetThatAvoidsTheMadeLoss) {
  const SearchResult r =
      run_search(known(R"("parameters": {"break_even_r": {"from": 0.5, "to": 2.0, "step": 0.5}})"), with_jobs(2));
  ASSERT_EQ(r.sets.size(), 4u);
  ASSERT_TRUE(r.best);
  const SetResult& best = r.sets[*r.best];
  EXPECT_EQ(best.values, std::vector<double>{0.5});
  EXPECT_DOUBLE_EQ(best.figures.net_profit, 0.0);
  for (const auto& s : r.sets) {
    if (s.number != best.number) {
      EXPECT_DOUBLE_EQ(s.figures.net_profit, -110.0) << s.number;
    }
  }
  // One step up loses the 110; there is no step down from the grid's first value.
  ASSERT_EQ(r.neighbourhood.size(), 1u);
  EXPECT_EQ(r.neighbourhood[0].direction, 1);
  EXPECT_DOUBLE_EQ(*r.neighbourhood[0].fall, 110.0);
  EXPECT_EQ(outcome_of(r), Outcome::Found);
}

TEST_F(Search, SameBytesWhateverTheJobs) {
  const SearchSetup s = generated("");
  const SearchResult one = run_search(s, with_jobs(1));
  const SearchResult eight = run_search(s, with_jobs(8));
  ASSERT_EQ(one.sets.size(), 16u);
  EXPECT_EQ(results_json_text(one), results_json_text(eight));
  EXPECT_EQ(results_csv(one), results_csv(eight));
  EXPECT_EQ(results_html(one), results_html(eight));
  // The sets really differ, or the comparison would prove nothing.
  std::set<double> profits;
  for (const auto& set : one.sets) profits.insert(set.figures.net_profit);
  EXPECT_GT(profits.size(), 2u);
}

TEST_F(Search, GeneticSearchesAreRepeatableAndFindTheKnownBest) {
  if (!genetic_available()) GTEST_SKIP() << "build without pagmo2";
  // 4 x 16 sets, one break-even value of four avoids the loss: every method must find it.
  for (const char* method : {"sga", "de", "nsga2"}) {
    SCOPED_TRACE(method);
    const std::string objectives = std::string(method) == "nsga2" ? R"(["net_profit", "return_over_drawdown"])" : R"(["net_profit"])";
    const SearchSetup s = known(R"("parameters": {"break_even_r": {"from": 0.5, "to": 2.0, "step": 0.5},
                                                 "max_risk_percent": {"from": 0.1, "to": 1.6, "step": 0.1}},
      "objectives": )" + objectives + R"(, "search": {"method": ")" + method +
                               R"(", "population": 8, "generations": 4, "seed": 5})");
    const SearchResult a = run_search(s, with_jobs(1));
    const SearchResult b = run_search(s, with_jobs(4));
    EXPECT_EQ(results_json_text(a), results_json_text(b));
    EXPECT_EQ(a.generations_done, 4);
    ASSERT_TRUE(a.best);
    EXPECT_DOUBLE_EQ(a.sets[*a.best].values[0], 0.5);
    EXPECT_LT(a.sets.size(), 64u);  // a genetic search tries part of the grid
  }
}

TEST_F(Search, StrategyThresholdsReachTheTest) {
  // RSI windows no momentum can enter leave the strategy without a trade; the profiles' own trade.
  const SearchResult r = run_search(
      setup(R"({"test": {"symbols": ["Volatility 75 Index"], "mode": "strategy", "days": 3, "seed": 11},
               "parameters": {"strategy.rsi_buy_min": {"from": 50, "to": 99, "step": 49},
                              "strategy.rsi_sell_max": {"from": 1, "to": 50, "step": 49}}})"),
      with_jobs(4));
  ASSERT_EQ(r.sets.size(), 4u);
  EXPECT_EQ(r.sets[1].values, (std::vector<double>{50, 50}));  // the Volatility 75 profile's sell bound is 45
  EXPECT_GT(r.sets[1].figures.trades, 0);
  EXPECT_EQ(r.sets[2].figures.trades, 0);  // buys from RSI 99 and sells under RSI 1 only
}

TEST_F(Search, TradeManagementRulesReachEachSet) {
  // The known scenario's buy: 0.6 R up, straight back to the entry, then a gap through its stop. A trailing
  // stop 300 points behind the rise is at 1.10300 when the price comes back and closes there at the
  // entry's price (0); 1300 points behind (1.09300) the gap goes through it, and 2300 points behind never
  // moves the stop. Started at 0.7 R it never starts. Half closed at 0.5 R keeps 30, and only with the
  // rest moved to the entry is nothing else lost.
  const struct {
    const char* manage;  // the test's own rules, under which the parameter moves
    const char* parameter;
    std::vector<double> profits;
  } cases[] = {
      {"{}", R"("manage.trailing_points": {"from": 300, "to": 2300, "step": 1000})", {0, -110, -110}},
      {R"({"trailing_points": 300})", R"("manage.trailing_start_r": {"from": 0.5, "to": 0.7, "step": 0.2})", {0, -110}},
      {R"({"scale_out_percent": 50, "scale_out_r": 0.5})", R"("manage.scale_out_break_even": {"from": 0, "to": 1, "step": 1})",
       {-25, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    const SearchResult r = run_search(setup(R"({"test": {"scenario": "known.json", "mode": "auto", "from": "2026-01-05",
                             "to": 1767582000, "interval": 60, "manage": )" + std::string(c.manage) +
                                            R"(}, "parameters": {)" + c.parameter + "}}"),
                                      with_jobs(2));
    std::vector<double> profits;
    for (const auto& set : r.sets) profits.push_back(set.figures.net_profit);
    EXPECT_EQ(profits, c.profits);
    // The test's own rules are in the results only when it has some: other searches keep their bytes.
    EXPECT_EQ(results_json(r)["test"].contains("manage"), std::string(c.manage) != "{}");
    const std::string name = r.setup.parameters.at(0).name;
    EXPECT_EQ(results_csv(r).substr(0, results_csv(r).find('\n')).find("set," + name + ",net_profit"), 0u);
  }
}

TEST_F(Search, WalkForwardSearchesEachWindowAndTestsItsBestAfter) {
  SearchSetup s = setup(R"({"test": {"symbols": ["Volatility 75 Index"], "mode": "strategy", "days": 7, "seed": 11},
    "parameters": {"strategy.reward_risk": {"from": 1, "to": 3, "step": 2}, "max_risk_percent": {"from": 0.5, "to": 1.0, "step": 0.5}},
    "walk_forward": {"in_sample_days": 3, "out_of_sample_days": 2}})");
  const auto plan = walk_forward_plan(s);
  ASSERT_EQ(plan.size(), 2u);  // 3 + 2 + 2 days of 7
  const WalkForwardRun one = run_walk_forward(s, plan, with_jobs(1));
  const WalkForwardRun four = run_walk_forward(s, plan, with_jobs(4));
  EXPECT_FALSE(one.cancelled);
  EXPECT_EQ(tester::walk_forward_json(one.result).dump(), tester::walk_forward_json(four.result).dump());
  // The second window's choice is what a search of that window alone finds best.
  SearchSetup window = s;
  window.walk_forward.reset();
  window.test.from = plan[1].in_from;
  window.test.to = plan[1].in_to;
  const SearchResult alone = run_search(window, with_jobs(2));
  ASSERT_TRUE(alone.best);
  const auto& choice = one.result.windows[1].choice;
  EXPECT_EQ(choice.parameters["strategy.reward_risk"].get<double>(), alone.sets[*alone.best].values[0]);
  EXPECT_EQ(choice.parameters["max_risk_percent"].get<double>(), alone.sets[*alone.best].values[1]);
  EXPECT_DOUBLE_EQ(choice.return_percent, alone.sets[*alone.best].figures.return_percent);

  s.walk_forward->in_sample_days = 6;  // 6 + 2 days do not fit in 7
  EXPECT_THROW(walk_forward_plan(s), Error);
}

TEST(Judge, ParetoFrontNeighbourhoodAndSharpPeak) {
  SearchResult r;
  r.setup.parameters = {Parameter{"break_even_r", 0.5, 0.5, 3, false}};
  r.setup.objectives = {Objective::NetProfit, Objective::Sharpe};
  // Set 1 is best on profit, set 2 on Sharpe; set 0 is beaten by set 1 on both.
  const std::tuple<double, std::optional<double>> figures[] = {{50.0, 0.5}, {100.0, 1.0}, {40.0, 2.0}};
  for (int64_t i = 0; i < 3; ++i) {
    SetResult s;
    s.number = i;
    s.index = {i};
    s.values = {0.5 + 0.5 * static_cast<double>(i)};
    s.figures.ran = true;
    s.figures.net_profit = std::get<0>(figures[i]);
    s.figures.sharpe = std::get<1>(figures[i]);
    s.feasible = true;
    r.sets.push_back(s);
  }
  judge(r);
  ASSERT_TRUE(r.best);
  EXPECT_EQ(*r.best, 1u);
  EXPECT_EQ(r.pareto, (std::vector<size_t>{1, 2}));
  ASSERT_EQ(r.neighbourhood.size(), 2u);
  EXPECT_DOUBLE_EQ(*r.neighbourhood[0].fall, 50.0);
  EXPECT_DOUBLE_EQ(*r.neighbourhood[1].fall, 60.0);
  EXPECT_TRUE(r.sharp_peak);  // a step up loses 60 % of the best
  EXPECT_NE(result_warnings(r).at(0).find("Pic etroit"), std::string::npos);

  r.sets[2].figures.net_profit = 80.0;  // a gentle slope: half lost at most
  judge(r);
  EXPECT_FALSE(r.sharp_peak);
}

TEST_F(Search, ConstraintNoSetMeetsIsSaid) {
  const SearchResult r = run_search(
      known(R"("parameters": {"break_even_r": {"from": 0.5, "to": 1.0, "step": 0.5}}, "constraints": {"min_trades": 2})"),
      with_jobs(1));
  EXPECT_EQ(r.sets.size(), 2u);
  EXPECT_FALSE(r.best);
  EXPECT_EQ(outcome_of(r), Outcome::NoFeasibleSet);
  EXPECT_EQ(r.sets[0].unmet, std::vector<std::string>{"min_trades"});
  EXPECT_NE(outcome_text(r).find("Aucun jeu ne respecte les contraintes"), std::string::npos);
}

TEST_F(Search, GuardNeverBrokenKeepsOnlyTheSetsWithinTheDailyLoss) {
  // A daily loss limit of 1 % (100 of 10000): the gap's 110 goes past it, the break-even's 0 does not
  // (the guard acting at half of it, the buffer being a parameter).
  const SearchResult r = run_search(setup(R"({"test": {"scenario": "known.json", "mode": "auto", "from": "2026-01-05",
      "to": 1767582000, "interval": 60,
      "guard_rules": {"daily_loss": {"value": 1.0, "unit": "percent", "base": "day_start_balance"},
                      "reset": {"time": "00:00", "zone": "UTC"}, "buffer_percent": 80,
                      "actions": {"refuse_manual": false, "close_all": false, "halt_until": "resume"}}},
    "parameters": {"break_even_r": {"from": 0.5, "to": 1.0, "step": 0.5}, "guard.buffer_percent": {"from": 50, "to": 50, "step": 10}},
    "constraints": {"guard_never_broken": true}})"),
                                    with_jobs(2));
  ASSERT_EQ(r.sets.size(), 2u);
  for (const auto& set : r.sets) {
    SCOPED_TRACE(set.number);
    ASSERT_TRUE(set.figures.guard_broken);
    EXPECT_EQ(*set.figures.guard_broken, set.values[0] != 0.5);
    EXPECT_EQ(set.feasible, set.values[0] == 0.5);
  }
  EXPECT_EQ(r.sets[*r.best].values[0], 0.5);
}

TEST_F(Search, CancelKeepsTheSetsDone) {
  std::atomic<bool> cancel{false};
  SearchRun run = with_jobs(1);
  run.cancel = &cancel;
  run.progress = [&cancel](const Progress& p) {
    if (p.done == 2) cancel.store(true);
  };
  const SearchResult r = run_search(known(R"("parameters": {"break_even_r": {"from": 0.5, "to": 2.0, "step": 0.1}})"), run);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.planned, 16);
  ASSERT_EQ(r.sets.size(), 2u);
  EXPECT_EQ(r.sets[1].number, 1);
  EXPECT_EQ(outcome_of(r), Outcome::Cancelled);
  EXPECT_NE(results_json_text(r).find("\"cancelled\": true"), std::string::npos);
}

TEST_F(Search, SettingsIncompatibleWithinASetAreRefusedSetBySet) {
  // Three positions per symbol with one in all is refused by the settings; the other sets run.
  const SearchResult r = run_search(known(R"("parameters": {"max_auto_positions": {"from": 1, "to": 3, "step": 2},
                                                              "max_auto_positions_per_symbol": {"from": 1, "to": 3, "step": 2}})"),
                                    with_jobs(2));
  ASSERT_EQ(r.sets.size(), 4u);
  EXPECT_FALSE(r.sets[1].figures.ran);
  EXPECT_FALSE(r.sets[1].figures.error.empty());
  EXPECT_TRUE(r.sets[3].figures.ran);  // 3 and 3, applied together
}

// Each refused setup names its field; nothing has run.
TEST_F(Search, RefusedSearchesNameTheField) {
  const std::string test = R"("test": {"scenario": "known.json", "mode": "auto"})";
  const struct {
    std::string setup;
    std::string field;
  } cases[] = {
      {"{" + test + R"(, "parameters": {"stop_magique": {"from": 1, "to": 2, "step": 1}}})", "parameters.stop_magique"},
      {"{" + test + R"(, "parameters": {"break_even_r": {"from": 1.5, "to": 1.0, "step": 0.5}}})", "parameters.break_even_r"},
      {"{" + test + R"(, "parameters": {"break_even_r": {"from": 1.0, "step": 0.5}}})", "parameters.break_even_r.to"},
      {"{" + test + R"(, "parameters": {"break_even_r": {"from": 0.5, "to": 1.0, "step": 0}}})", "parameters.break_even_r.step"},
      {"{" + test + R"(, "parameters": {"break_even_r": {"from": 0.1, "to": 1.0, "step": 0.1}}})", "parameters.break_even_r.from"},
      {"{" + test + R"(, "parameters": {"max_auto_positions": {"from": 1, "to": 2, "step": 0.5}}})", "parameters.max_auto_positions.step"},
      {"{" + test + R"(, "parameters": {}})", "parameters"},
      {"{" + test + R"(, "parameters": {"strategy.rsi_buy_min": {"from": 0, "to": 100, "step": 0.01},
                        "strategy.rsi_buy_max": {"from": 0, "to": 100, "step": 0.01}}})", "parameters"},
      {"{" + test + R"(, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}, "objectives": ["gain"]})", "objectives[0]"},
      {"{" + test + R"(, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}, "limite": 3})", "limite"},
      {"{" + test + R"(, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}},
                       "constraints": {"guard_never_broken": true}})", "constraints.guard_never_broken"},
      {"{" + test + R"(, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}},
                       "search": {"method": "nsga2", "population": 10}})",
       genetic_available() ? "search.population" : "search.method"},
      {"{" + test + R"(, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}, "walk_forward": {"in_sample_days": 30}})",
       "walk_forward.out_of_sample_days"},
      {"{" + test + R"(, "parameters": {"guard.buffer_percent": {"from": 50, "to": 90, "step": 10}}})",
       "parameters.guard.buffer_percent"},
      {R"({"test": {"scenario": "known.json", "guard_preset": "aucun"}, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}})",
       "test.guard_preset"},
      {"{" + test + R"(, "parameters": {"manage.trailing_points": {"from": -100, "to": 300, "step": 100}}})",
       "parameters.manage.trailing_points.from"},
      {"{" + test + R"(, "parameters": {"manage.scale_out_r": {"from": 0, "to": 1, "step": 0.5}}})", "parameters.manage.scale_out_r.from"},
      {"{" + test + R"(, "parameters": {"manage.scale_out_break_even": {"from": 0, "to": 2, "step": 1}}})",
       "parameters.manage.scale_out_break_even.to"},
      {"{" + test + R"(, "parameters": {"manage.scale_out_break_even": {"from": 0, "to": 1, "step": 0.5}}})",
       "parameters.manage.scale_out_break_even.step"},
      {"{" + test + R"(, "parameters": {"manage.trailing": {"from": 100, "to": 300, "step": 100}}})", "parameters.manage.trailing"},
      {R"({"test": {"scenario": "known.json", "manage": {"scale_out_percent": 150}}, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}})",
       "test.manage.scale_out_percent"},
      {R"({"test": {"scenario": "known.json", "manage": {"trailing": 300}}, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}})",
       "test.manage.trailing"},
      {R"({"test": {"scenario": "known.json", "balance": -5}, "parameters": {"interval": {"from": 30, "to": 60, "step": 30}}})",
       "test.balance"},
  };
  for (const auto& c : cases) {
    try {
      (void)setup(c.setup);
      ADD_FAILURE() << "accepted: " << c.setup;
    } catch (const SearchError& e) {
      EXPECT_EQ(e.field(), c.field) << e.what();
    }
  }
}

}  // namespace
}  // namespace veltrano::optimizer
