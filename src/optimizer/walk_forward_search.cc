#include "optimizer/walk_forward_search.h"

#include <algorithm>

#include "terminal_sim/market.h"
#include "tester/history_source.h"

namespace veltrano::optimizer {
namespace {

SearchSetup with_history(const SearchSetup& setup) {
  SearchSetup s = setup;
  if (s.test.source == tester::Source::History && !s.test.loaded_history) {
    s.test.loaded_history = std::make_shared<const tester::HistorySet>(
        tester::load_history(*s.test.history, s.test.server_offset_seconds, sim::default_catalog()));
  }
  return s;
}

// The test of `setup` over [from, to) only.
TestOptions within(TestOptions test, int64_t from, int64_t to) {
  test.from = from;
  test.to = to;
  test.days_set = false;
  return test;
}

}  // namespace

std::pair<int64_t, int64_t> test_period(const TestOptions& t) {
  int64_t from = t.from.value_or(tester::kDefaultTestStart);
  int64_t to = t.to.value_or(from + int64_t{86400} * t.days);
  if (t.loaded_history) {
    // As run_test does: after the warm-up (or at `from`), up to the last bar unless told otherwise.
    const tester::HistorySet& h = *t.loaded_history;
    const int64_t ready = h.first_time + h.warmup_seconds;
    from = t.from ? std::max(*t.from, ready) : ready;
    to = h.last_time + 60;
    if (t.to) to = std::min(to, *t.to);
    else if (t.days_set) to = std::min(to, from + int64_t{86400} * t.days);
  }
  return {from, to};
}

std::vector<tester::WalkForwardWindow> walk_forward_plan(const SearchSetup& setup) {
  const SearchSetup s = with_history(setup);
  const auto [from, to] = test_period(s.test);
  return tester::walk_forward_windows(from, to, *s.walk_forward);
}

WalkForwardRun run_walk_forward(const SearchSetup& setup_in, const std::vector<tester::WalkForwardWindow>& plan,
                                const SearchRun& run) {
  const SearchSetup setup = with_history(setup_in);
  WalkForwardRun out;
  auto stopped = [&] { return run.cancel && run.cancel->load(); };
  const tester::InSampleSearch search = [&](const tester::WalkForwardWindow& w) {
    tester::InSampleChoice choice;
    if (stopped()) {
      out.cancelled = true;
      choice.found = false;
      return choice;
    }
    SearchSetup window = setup;
    window.walk_forward.reset();
    window.test = within(setup.test, w.in_from, w.in_to);
    const SearchResult r = run_search(window, run);
    if (r.cancelled) out.cancelled = true;
    if (!r.best || r.cancelled) {
      choice.found = false;
      return choice;
    }
    const SetResult& best = r.sets[*r.best];
    for (size_t i = 0; i < setup.parameters.size(); ++i) {
      if (setup.parameters[i].whole) choice.parameters[setup.parameters[i].name] = static_cast<int64_t>(best.values[i]);
      else choice.parameters[setup.parameters[i].name] = best.values[i];
    }
    choice.return_percent = best.figures.return_percent;
    return choice;
  };
  const tester::OutOfSampleTest test = [&](const tester::WalkForwardWindow& w, const Json& parameters) {
    std::vector<double> values;
    for (const auto& p : setup.parameters) values.push_back(parameters.at(p.name).get<double>());
    SearchSetup window = setup;
    window.test = within(setup.test, w.out_from, w.out_to);
    return tester::run_test(set_test(window, values));
  };
  out.result = tester::walk_forward(plan, *setup.walk_forward, setup.test.balance, search, test);
  return out;
}

}  // namespace veltrano::optimizer
