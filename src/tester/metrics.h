#pragma once
// The report's figures, each defined in docs/tester.md, computed from a test's record.
#include <optional>

#include "tester/tester.h"

namespace veltrano::tester {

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
};

Figures compute_figures(const TestResult& result);

}  // namespace veltrano::tester
