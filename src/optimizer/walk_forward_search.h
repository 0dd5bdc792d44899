#pragma once
// Walk-forward through the search: on each in-sample window the setup's search over its parameters,
// its best set (on the first objective, within the constraints) then tested on the out-of-sample window
// that follows (tester/walk_forward.h stitches and rates them).
#include <atomic>

#include "optimizer/search.h"
#include "tester/walk_forward.h"

namespace veltrano::optimizer {

// The period [from, to) that `test` runs over (a history's: after its warm-up, up to its last bar).
std::pair<int64_t, int64_t> test_period(const TestOptions& test);

// The windows of `setup.walk_forward` over the test's period. Throws veltrano::Error (French) when none
// fits, before any set runs. `setup.test` should carry its loaded history (a folder is read otherwise).
std::vector<tester::WalkForwardWindow> walk_forward_plan(const SearchSetup& setup);

struct WalkForwardRun {
  tester::WalkForwardResult result;
  bool cancelled = false;  // `run.cancel` stopped it: windows after it were not searched
};

// Runs the search (with `run`'s evaluator, progress and cancel) on every window of `plan`.
WalkForwardRun run_walk_forward(const SearchSetup& setup, const std::vector<tester::WalkForwardWindow>& plan,
                                const SearchRun& run);

}  // namespace veltrano::optimizer
