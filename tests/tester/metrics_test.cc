// The report's figures on a tiny record whose every figure is worked out by hand below.
#include <gtest/gtest.h>

#include <cmath>

#include "tester/metrics.h"

namespace veltrano::tester {
namespace {

Trade trade(double profit, const char* side = "BUY", const char* symbol = "A", int64_t open = 0, int64_t close = 0,
            double mae = 0, double mfe = 0) {
  Trade t;
  t.profit = profit;
  t.side = side;
  t.symbol = symbol;
  t.open_time = open;
  t.close_time = close;
  t.mae = mae;
  t.mfe = mfe;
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
  EXPECT_FALSE(compute_figures(r).recovery_factor);  // no drawdown
  EXPECT_FALSE(compute_figures(r).all.average_loss);
}

TEST(TesterFigures, SortinoOfASingleLosingDay) {
  // Null only without a losing day: one day at -1 % has a downside deviation of 0.01.
  TestResult r;
  r.start_balance = 1000;
  r.end_equity = 990;
  r.days = {{"2026-01-05", 990, -0.01}};
  const Figures f = compute_figures(r);
  ASSERT_TRUE(f.sortino);
  EXPECT_NEAR(*f.sortino, -1.0 * std::sqrt(365.0), 1e-9);
  EXPECT_FALSE(f.sharpe);  // still two days at least
}

TEST(TesterFigures, SidesSymbolsMonthsAndGrowthByHand) {
  TestResult r;
  r.symbols = {"A", "B"};
  r.start_balance = 1000;
  r.end_equity = 1100;
  r.max_drawdown = 40;
  r.start = 0;
  r.end = 73 * 86400;  // a fifth of a 365-day year
  r.trades = {trade(60, "BUY", "A", 0, 3600, -5, 70), trade(-20, "SELL", "A", 100, 1900, -25, 3),
              trade(80, "SELL", "B", 0, 7200, -10, 90), trade(-20, "BUY", "B", 0, 600, -30, 0)};
  r.days = {{"2026-01-30", 1010, 0.01}, {"2026-01-31", 1030, 0.0198}, {"2026-02-01", 1100, 0.068}};
  const Figures f = compute_figures(r);
  EXPECT_EQ(f.buys.trades, 2);
  EXPECT_DOUBLE_EQ(f.buys.net_profit, 40);
  EXPECT_DOUBLE_EQ(*f.sells.profit_factor, 4);
  EXPECT_DOUBLE_EQ(*f.all.average_win, 70);
  EXPECT_DOUBLE_EQ(*f.all.average_loss, -20);
  EXPECT_DOUBLE_EQ(*f.all.largest_win, 80);
  EXPECT_DOUBLE_EQ(*f.all.largest_loss, -20);
  EXPECT_DOUBLE_EQ(*f.all.average_duration, (3600 + 1800 + 7200 + 600) / 4.0);
  EXPECT_EQ(*f.all.longest_duration, 7200);
  EXPECT_DOUBLE_EQ(*f.all.average_mae, -17.5);
  EXPECT_DOUBLE_EQ(*f.all.average_mfe, 40.75);
  ASSERT_EQ(f.by_symbol.size(), 2u);
  EXPECT_EQ(f.by_symbol[1].first, "B");
  EXPECT_DOUBLE_EQ(f.by_symbol[1].second.net_profit, 60);
  EXPECT_DOUBLE_EQ(*f.recovery_factor, 100.0 / 40.0);
  EXPECT_NEAR(*f.cagr_percent, 100.0 * (std::pow(1.1, 5.0) - 1.0), 1e-9);
  ASSERT_EQ(f.months.size(), 2u);
  EXPECT_EQ(f.months[0].month, "2026-01");
  EXPECT_NEAR(f.months[0].monthly_return, 0.03, 1e-12);
  EXPECT_DOUBLE_EQ(f.months[1].monthly_return, 1100.0 / 1030.0 - 1.0);
}

}  // namespace
}  // namespace veltrano::tester
