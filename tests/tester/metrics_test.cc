// The report's figures on a tiny record whose every figure is worked out by hand below.
#include <gtest/gtest.h>

#include <cmath>

#include "tester/metrics.h"

namespace veltrano::tester {
namespace {

Trade trade(double profit) {
  Trade t;
  t.profit = profit;
  return t;
}

TEST(TesterFigures, ByHandOnATinyRecord) {
  TestResult r;
  r.start_balance = 1000;
  r.end_equity = 1030;
  r.max_drawdown = 25;
  r.max_drawdown_percent = 2.5;
  // Trades +50, -20, -10, 0, +10: gross profit 60, gross loss 30.
  for (double p : {50.0, -20.0, -10.0, 0.0, 10.0}) r.trades.push_back(trade(p));
  // Daily returns +2 %, -1 %, +2 %: mean 0.01, sample deviation sqrt(((.01)^2+(.02)^2+(.01)^2)/2) = sqrt(0.0003),
  // downside deviation sqrt((0.01^2)/3).
  r.days = {{"2026-01-05", 1020, 0.02}, {"2026-01-06", 1009.8, -0.01}, {"2026-01-07", 1029.996, 0.02}};
  r.samples = 8;
  r.exposed_samples = 2;

  const Figures f = compute_figures(r);
  EXPECT_DOUBLE_EQ(f.net_profit, 30);
  EXPECT_DOUBLE_EQ(f.return_percent, 3);
  EXPECT_EQ(f.trades, 5);
  EXPECT_EQ(f.wins, 2);
  EXPECT_EQ(f.losses, 2);
  EXPECT_DOUBLE_EQ(f.win_rate, 40);
  ASSERT_TRUE(f.profit_factor);
  EXPECT_DOUBLE_EQ(*f.profit_factor, 2);
  EXPECT_DOUBLE_EQ(f.expectancy, 6);
  EXPECT_EQ(f.longest_losing_run, 2);  // the break-even trade ends the run
  ASSERT_TRUE(f.sharpe);
  EXPECT_NEAR(*f.sharpe, 0.01 / std::sqrt(0.0003) * std::sqrt(365.0), 1e-9);
  ASSERT_TRUE(f.sortino);
  EXPECT_NEAR(*f.sortino, 0.01 / std::sqrt(0.0001 / 3) * std::sqrt(365.0), 1e-9);
  EXPECT_DOUBLE_EQ(f.exposure_percent, 25);
  EXPECT_DOUBLE_EQ(f.max_drawdown, 25);
}

TEST(TesterFigures, UndefinedRatiosAreAbsent) {
  TestResult r;
  r.start_balance = 1000;
  r.end_equity = 1000;
  r.trades = {trade(10)};
  r.days = {{"2026-01-05", 1000, 0.0}};
  const Figures f = compute_figures(r);
  EXPECT_FALSE(f.profit_factor);  // no loss
  EXPECT_FALSE(f.sharpe);         // one day
  EXPECT_FALSE(f.sortino);
  EXPECT_EQ(f.longest_losing_run, 0);
  r.days.push_back({"2026-01-06", 1000, 0.0});
  EXPECT_FALSE(compute_figures(r).sharpe);  // no deviation
}

}  // namespace
}  // namespace veltrano::tester
