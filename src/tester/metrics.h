#pragma once
// The report's figures, each defined in docs/tester.md, computed from a test's record.
#include <optional>
#include <string>
#include <vector>

#include "tester/tester.h"

namespace veltrano::tester {

// The figures of a group of trades (all of them, one side, one symbol).
struct TradeFigures {
  int64_t trades = 0;
  int64_t wins = 0;                      // profit above 0
  int64_t losses = 0;                    // profit below 0
  double net_profit = 0.0;               // sum of the trades' profits
  double gross_profit = 0.0;
  double gross_loss = 0.0;               // as a positive amount
  double win_rate = 0.0;                 // percent of trades with a profit above 0
  std::optional<double> profit_factor;   // gross profit over gross loss; none without a loss
  double expectancy = 0.0;               // mean profit per trade
  std::optional<double> average_win;
  std::optional<double> average_loss;    // negative
  std::optional<double> largest_win;
  std::optional<double> largest_loss;    // negative
  std::optional<double> average_duration;  // seconds from open to close
  std::optional<int64_t> longest_duration;
  std::optional<double> average_mae;     // money, <= 0
  std::optional<double> average_mfe;     // money, >= 0
};

TradeFigures trade_figures(const std::vector<const Trade*>& trades);

struct MonthResult {
  std::string month;  // AAAA-MM, local month of the test's zone
  double equity = 0.0;  // at the end of its last day
  double monthly_return = 0.0;  // over the previous month's, the first against the starting balance
};

struct Figures {
  double net_profit = 0.0;      // end equity minus the starting balance
  double return_percent = 0.0;  // net profit over the starting balance
  double max_drawdown = 0.0;
  double max_drawdown_percent = 0.0;
  int64_t trades = 0;
  int64_t wins = 0;
  int64_t losses = 0;
  double win_rate = 0.0;                 // percent of trades with a profit above 0
  std::optional<double> profit_factor;   // gross profit over gross loss; none without a loss
  double expectancy = 0.0;               // mean profit per trade
  std::optional<double> sharpe;          // of daily returns, annualised with sqrt(365)
  std::optional<double> sortino;
  int64_t longest_losing_run = 0;        // losing trades in a row, in closing order
  double exposure_percent = 0.0;         // equity readings with at least one open position
  std::optional<double> recovery_factor;  // net profit over the largest drawdown
  std::optional<double> cagr_percent;     // compound yearly growth over the test's length (365-day years)
  TradeFigures all;                       // every trade
  TradeFigures buys;
  TradeFigures sells;
  std::vector<std::pair<std::string, TradeFigures>> by_symbol;  // in the test's symbol order
  std::vector<MonthResult> months;
};

Figures compute_figures(const TestResult& result);

}  // namespace veltrano::tester
