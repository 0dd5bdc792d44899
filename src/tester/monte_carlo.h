#pragma once
// Monte Carlo on a test's trades: how much of the result was the order the trades came in. Each path
// redraws the test's trades in blocks (so that losing streaks stay streaks), skips a share of them at
// random, and compounds what is left. A trade is carried as its result over the balance it closed
// against, never as its money: a money loss redrawn after other losses could take a path below zero,
// which no account does.
//
// The result depends on the inputs and the seed alone (a generator of our own, no standard
// distribution), so the same test gives the same figures on every machine and library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard/rules.h"
#include "tester/tester.h"

namespace veltrano::tester {

struct MonteCarloOptions {
  int paths = 1000;          // 100..50000
  int block = 5;             // trades drawn together, 1..1000 (a test with fewer trades draws them all)
  double skip_share = 0.10;  // each drawn trade is left out with this chance, [0, 0.9]
  uint64_t seed = 1;
};

// The 5th, 50th and 95th percentiles (linear between the two nearest ranks).
struct Spread {
  double p5 = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
};

// A guard rule's fate over the paths: the share of paths on which it was broken (past the limit
// itself, not its buffer) or, for the profit target, reached.
struct RuleChance {
  std::string rule;  // the guard's rule names: daily_loss, total_loss, profit_target
  double chance = 0.0;
  std::string note;  // what the redraw cannot tell, "" when nothing
};

struct MonteCarloResult {
  MonteCarloOptions options;
  int64_t trades = 0;       // of the test, the length of every path
  Spread return_percent;    // the path's result over the starting balance
  Spread max_drawdown_percent;  // of the running peak, on the balance after each trade
  double ruin_share = 0.0;  // paths that reached a balance of zero
  // The balance after band_trades[i] trades as a share of the starting balance, for the bands drawn on
  // the equity curve: every trade count for a test of up to 200 trades, 201 evenly spaced ones beyond.
  std::vector<int64_t> band_trades;
  std::vector<Spread> bands;
  std::vector<RuleChance> rules;
  std::string note;  // French, for the report: why no path could be drawn; "" otherwise
};

// Each trade's result over the balance before it, in closing order (the test's own order).
std::vector<double> trade_returns(const TestResult& result);

// The test's days as the number of trades closed on each, in order, so that a path's trades fall into
// days as the test's did (what a daily rule needs).
std::vector<int> trades_per_day(const TestResult& result);

// `rules` adds the chance of breaking each guard rule that a sequence of closed trades can tell.
MonteCarloResult monte_carlo(const std::vector<double>& returns, const std::vector<int>& day_counts,
                             double start_balance, const MonteCarloOptions& options,
                             const std::optional<guard::Rules>& rules = std::nullopt);

MonteCarloResult monte_carlo(const TestResult& result, const MonteCarloOptions& options,
                             const std::optional<guard::Rules>& rules = std::nullopt);

// The value at `p` in [0, 1] of sorted values, linear between the two nearest ranks (0 for none).
double percentile(const std::vector<double>& sorted, double p);

Json monte_carlo_json(const MonteCarloResult& result);
// The report's section: the percentiles, the rules' chances and the bands over the trades.
std::string monte_carlo_html(const MonteCarloResult& result, double start_balance);

}  // namespace veltrano::tester
