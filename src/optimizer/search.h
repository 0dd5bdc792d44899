#pragma once
// The search itself: sets of parameter values, each tested by run_test, judged on the setup's
// objectives and constraints. A set's result depends only on the set (every test of a search faces the
// same prices, from the setup's seed), and results are kept in set order, so the same search gives the
// same results whatever the jobs or ranks that ran it. A walk-forward calls run_search once per window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/search_setup.h"

namespace veltrano::optimizer {

// A set: one grid index per parameter, in the setup's order of parameters.
using SetIndex = std::vector<int64_t>;

// What a set's test gave, unrounded.
struct SetFigures {
  bool ran = false;    // false: the set was refused (`error` says why) or its test failed
  std::string error;   // French message of a refused set (settings incompatible with each other)
  double net_profit = 0.0;
  double return_percent = 0.0;
  double max_drawdown = 0.0;
  double max_drawdown_percent = 0.0;
  int64_t trades = 0;
  double win_rate = 0.0;
  std::optional<double> profit_factor;
  std::optional<double> sharpe;
  std::optional<double> sortino;
  std::optional<double> return_over_drawdown;  // return percent over maximum drawdown percent
  // Whether a rule of the account guard went past its limit during the test; absent without the guard.
  std::optional<bool> guard_broken;
  bool operator==(const SetFigures&) const = default;
};

std::optional<double> objective_value(const SetFigures& figures, Objective objective);

struct SetResult {
  int64_t number = 0;  // the set's place on the grid (the first parameter varies slowest), from 0
  SetIndex index;
  std::vector<double> values;
  SetFigures figures;
  bool feasible = false;               // ran and met every constraint
  std::vector<std::string> unmet;      // the constraints it did not meet
};

struct Progress {
  int64_t done = 0;
  int64_t total = 0;       // sets planned (a genetic search: population times generations plus one)
  std::optional<double> best;  // the first objective's best value among feasible sets so far
};

// Tests a batch of sets and answers their figures in the batch's order. The local one runs them on
// `jobs` threads; the MPI one spreads them over ranks. `on_done` is called (from any thread, one call at
// a time) after each set with the count done in this batch; `cancel` stops handing out sets, and the
// sets not run then come back with ran false and an empty error.
struct BatchContext {
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const SetFigures&)> on_done;
};
using BatchEvaluator = std::function<std::vector<SetFigures>(const std::vector<TestOptions>& tests, const BatchContext&)>;

// Runs each test with run_test on `jobs` threads (at least 1); `low_priority` lowers those threads'
// scheduling priority (a search started from the page leaves the live program its pace).
BatchEvaluator local_evaluator(int jobs, bool low_priority = false);

// Figures of one finished test (the report's definitions).
SetFigures figures_of(const tester::TestResult& result);

struct SearchRun {
  BatchEvaluator evaluate;  // empty: local_evaluator on every core
  std::function<void(const Progress&)> progress;
  const std::atomic<bool>* cancel = nullptr;
};

struct Neighbour {
  std::string parameter;
  int direction = 0;                // -1 one step down, +1 one step up
  double value = 0.0;               // the parameter's value there
  std::optional<double> objective;  // absent: that neighbour was not tried, or not feasible
  std::optional<double> fall;       // best objective minus the neighbour's
};

struct SearchResult {
  SearchSetup setup;
  int64_t planned = 0;               // sets the search meant to try
  std::vector<SetResult> sets;       // every set tried, in set order
  bool cancelled = false;
  std::optional<size_t> best;        // into `sets`: the best feasible set on the first objective
  std::vector<size_t> pareto;        // into `sets`: the feasible sets no other beats on every objective
  std::vector<Neighbour> neighbourhood;  // of the best set
  bool sharp_peak = false;           // a step away loses more than half of the best objective
  int64_t generations_done = 0;      // genetic searches
};

// `setup.test` must name a readable history or scenario: a history is read once here, before any set.
// Throws veltrano::Error on a history or scenario that cannot be read (before anything runs).
SearchResult run_search(const SearchSetup& setup, const SearchRun& run = {});

// The test of one set: `setup.test` with the set's values (the nine settings applied together, so that
// their ranges against each other are checked on the whole set).
TestOptions set_test(const SearchSetup& setup, const std::vector<double>& values);

// Set number <-> grid indices (the first parameter varies slowest).
int64_t set_number(const SearchSetup& setup, const SetIndex& index);
SetIndex set_index(const SearchSetup& setup, int64_t number);

// Fills best, pareto, neighbourhood and sharp_peak from `sets` (already in set order).
void judge(SearchResult& result);

// The genetic searches (pagmo2): `evaluate_sets` tests a batch of distinct sets (its answer in the same
// order); each generation is one batch. Returns the generations done. Throws Error when the build has no
// pagmo2.
using SetBatch = std::function<std::vector<SetFigures>(const std::vector<SetIndex>& sets)>;
int64_t genetic_search(const SearchSetup& setup, const SetBatch& evaluate_sets, const std::atomic<bool>* cancel);

}  // namespace veltrano::optimizer
