// Monte Carlo on a test's trades: percentiles against cases worked by hand, the guard's rules over the
// redrawn paths, and the same figures for the same seed.
#include "tester/monte_carlo.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace veltrano::tester {
namespace {

MonteCarloOptions options(int paths, int block, double skip, uint64_t seed = 3) {
  MonteCarloOptions o;
  o.paths = paths;
  o.block = block;
  o.skip_share = skip;
  o.seed = seed;
  return o;
}

TEST(MonteCarlo, PercentilesAreLinearBetweenTheNearestRanks) {
  const std::vector<double> sorted{1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(percentile(sorted, 0.05), 1.15);
  EXPECT_DOUBLE_EQ(percentile(sorted, 0.50), 2.5);
  EXPECT_DOUBLE_EQ(percentile(sorted, 0.95), 3.85);
  EXPECT_DOUBLE_EQ(percentile({7}, 0.95), 7);
  EXPECT_DOUBLE_EQ(percentile({}, 0.5), 0);
}

// Two trades, +50 % and -50 %, drawn one at a time with none skipped: four paths of a quarter each,
// ++ (+125 %, no drawdown), +- and -+ (-25 %, 50 %), -- (-75 %, 75 %). Each percentile falls inside one
// group, so it is exact whatever the draws.
TEST(MonteCarlo, TwoTradesGiveTheFourPathsWorkedByHand) {
  const MonteCarloResult r = monte_carlo({0.5, -0.5}, {2}, 1000.0, options(4000, 1, 0.0));
  EXPECT_EQ(r.trades, 2);
  EXPECT_NEAR(r.return_percent.p5, -75.0, 1e-9);
  EXPECT_NEAR(r.return_percent.p50, -25.0, 1e-9);
  EXPECT_NEAR(r.return_percent.p95, 125.0, 1e-9);
  EXPECT_NEAR(r.max_drawdown_percent.p5, 0.0, 1e-9);
  EXPECT_NEAR(r.max_drawdown_percent.p50, 50.0, 1e-9);
  EXPECT_NEAR(r.max_drawdown_percent.p95, 75.0, 1e-9);
  ASSERT_EQ(r.bands.size(), 3u);
  EXPECT_DOUBLE_EQ(r.bands[0].p50, 1.0);
  EXPECT_NEAR(r.bands[1].p5, 0.5, 1e-12);
  EXPECT_NEAR(r.bands[1].p95, 1.5, 1e-12);
  EXPECT_EQ(r.ruin_share, 0.0);
}

// Money redrawn could lose more than the account holds; a share of the balance never does. The test made
// +1000 on 1000, then lost 1500 of 2000: as shares +100 % and -75 %.
TEST(MonteCarlo, TradesAreSharesOfTheBalanceSoNoPathFallsBelowZero) {
  TestResult test;
  test.start_balance = 1000.0;
  test.trades.resize(2);
  test.trades[0].close_time = 100;
  test.trades[0].profit = 1000.0;
  test.trades[1].close_time = 200;
  test.trades[1].profit = -1500.0;
  const std::vector<double> returns = trade_returns(test);
  ASSERT_EQ(returns.size(), 2u);
  EXPECT_DOUBLE_EQ(returns[0], 1.0);
  EXPECT_DOUBLE_EQ(returns[1], -0.75);
  const MonteCarloResult r = monte_carlo(test, options(1000, 1, 0.0));
  // The worst path is two losses: 0.25 x 0.25 of the start.
  EXPECT_NEAR(r.return_percent.p5, -93.75, 1e-9);
  EXPECT_LT(r.max_drawdown_percent.p95, 100.0);
  EXPECT_EQ(r.ruin_share, 0.0);
}

TEST(MonteCarlo, TheSameSeedGivesTheSameFiguresAndAnotherSeedOthers) {
  std::vector<double> returns;
  for (int i = 0; i < 300; ++i) returns.push_back((i % 7 < 3 ? -0.01 : 0.012) * (1 + i % 5));
  const auto a = monte_carlo_json(monte_carlo(returns, {}, 1000.0, options(500, 5, 0.1, 9)));
  const auto b = monte_carlo_json(monte_carlo(returns, {}, 1000.0, options(500, 5, 0.1, 9)));
  const auto c = monte_carlo_json(monte_carlo(returns, {}, 1000.0, options(500, 5, 0.1, 10)));
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_NE(a["return_percent"].dump(), c["return_percent"].dump());
  // 300 trades are read at 201 evenly spaced counts, from none to all.
  ASSERT_EQ(a["bands"].size(), 201u);
  EXPECT_EQ(a["bands"].front()["trades"], 0);
  EXPECT_EQ(a["bands"].back()["trades"], 300);
}

TEST(MonteCarlo, GuardRulesAreJudgedOnEveryPathWithTheTestsDays) {
  guard::Rules rules;
  rules.daily_loss = guard::DailyLossRule{{3.0, guard::Unit::Percent}, guard::DailyBase::DayStartBalance};
  rules.total_loss = guard::TotalLossRule{};  // 10 % static
  rules.profit_target = guard::Amount{5.0, guard::Unit::Percent};
  // Two losses of 2 % on one day break a 3 % daily limit (3.96 %); on two days they do not.
  const auto one_day = monte_carlo({-0.02, -0.02}, {2}, 1000.0, options(200, 1, 0.0), rules);
  const auto two_days = monte_carlo({-0.02, -0.02}, {1, 1}, 1000.0, options(200, 1, 0.0), rules);
  ASSERT_EQ(one_day.rules.size(), 3u);
  EXPECT_EQ(one_day.rules[0].rule, "daily_loss");
  EXPECT_DOUBLE_EQ(one_day.rules[0].chance, 1.0);
  EXPECT_DOUBLE_EQ(two_days.rules[0].chance, 0.0);
  EXPECT_DOUBLE_EQ(one_day.rules[1].chance, 0.0);  // 3.96 % is far from the 10 % floor
  EXPECT_DOUBLE_EQ(one_day.rules[2].chance, 0.0);

  // A single -20 % trade breaks the floor on every path that keeps it: about 90 % with a tenth skipped.
  const auto floor = monte_carlo({-0.2}, {1}, 1000.0, options(2000, 1, 0.1), rules);
  EXPECT_NEAR(floor.rules[1].chance, 0.9, 0.03);
  const auto target = monte_carlo({0.06}, {1}, 1000.0, options(200, 1, 0.0), rules);
  EXPECT_DOUBLE_EQ(target.rules[2].chance, 1.0);

  // Trailing from the balance: up 10 % then down 8 % breaks a 6 % trailing floor, not a static one.
  guard::Rules trailing;
  trailing.total_loss = guard::TotalLossRule{{6.0, guard::Unit::Percent}, guard::TotalLossMode::Trailing};
  guard::Rules fixed;
  fixed.total_loss = guard::TotalLossRule{{6.0, guard::Unit::Percent}, guard::TotalLossMode::Static};
  const std::vector<double> up_then_down{0.10, -0.08};
  const auto in_order = [&](const guard::Rules& r) {
    // Blocks of the whole test keep the order: every path is the test itself.
    return monte_carlo(up_then_down, {2}, 1000.0, options(100, 2, 0.0), r).rules[0].chance;
  };
  EXPECT_DOUBLE_EQ(in_order(trailing), 1.0);
  EXPECT_DOUBLE_EQ(in_order(fixed), 0.0);
}

TEST(MonteCarlo, RefusesOptionsOutOfRangeAndSaysWhenThereIsNothingToDraw) {
  EXPECT_THROW(monte_carlo({0.1}, {1}, 1000.0, options(99, 1, 0.1)), Error);
  EXPECT_THROW(monte_carlo({0.1}, {1}, 1000.0, options(100, 0, 0.1)), Error);
  EXPECT_THROW(monte_carlo({0.1}, {1}, 1000.0, options(100, 1, 0.95)), Error);
  const MonteCarloResult none = monte_carlo({}, {}, 1000.0, options(100, 1, 0.1));
  EXPECT_FALSE(none.note.empty());
  EXPECT_NE(monte_carlo_html(none, 1000.0).find("aucun trade clos"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::tester
