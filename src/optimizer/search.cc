// Sets run in batches (the whole grid in slices, a genetic generation at once) so that how the tests
// are spread over threads or ranks never changes what the search does next.
#include "optimizer/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "terminal_sim/market.h"
#include "tester/history_source.h"
#include "tester/metrics.h"

namespace veltrano::optimizer {
namespace {

// Sets handed to the evaluator at a time in a complete search: large enough to keep every job busy,
// small enough that a grid of millions is never held as tests all at once.
constexpr int64_t kGridSlice = 4096;

std::vector<std::string> unmet_constraints(const Constraints& c, const SetFigures& f) {
  std::vector<std::string> out;
  if (!f.ran) return {"test non execute"};
  if (c.min_trades && f.trades < *c.min_trades) out.push_back("min_trades");
  if (c.max_drawdown_percent && f.max_drawdown_percent > *c.max_drawdown_percent) out.push_back("max_drawdown_percent");
  if (c.guard_never_broken && f.guard_broken.value_or(false)) out.push_back("guard_never_broken");
  return out;
}

// The lowest priority for the calling thread (on Linux a thread's nice value is its own).
void lower_this_thread() {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
#else
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

// A value that ranks an absent objective below every present one.
double rank_value(const std::optional<double>& v) { return v ? *v : -std::numeric_limits<double>::infinity(); }

}  // namespace

std::optional<double> objective_value(const SetFigures& f, Objective objective) {
  switch (objective) {
    case Objective::NetProfit: return f.net_profit;
    case Objective::ReturnOverDrawdown: return f.return_over_drawdown;
    case Objective::Sharpe: return f.sharpe;
    case Objective::Sortino: return f.sortino;
    case Objective::ProfitFactor: return f.profit_factor;
  }
  return std::nullopt;
}

SetFigures figures_of(const tester::TestResult& result) {
  const tester::Figures fig = tester::compute_figures(result);
  SetFigures f;
  f.ran = true;
  f.net_profit = fig.net_profit;
  f.return_percent = fig.return_percent;
  f.max_drawdown = fig.max_drawdown;
  f.max_drawdown_percent = fig.max_drawdown_percent;
  f.trades = fig.trades;
  f.win_rate = fig.win_rate;
  f.profit_factor = fig.profit_factor;
  f.sharpe = fig.sharpe;
  f.sortino = fig.sortino;
  if (fig.max_drawdown_percent > 0) f.return_over_drawdown = fig.return_percent / fig.max_drawdown_percent;
  if (result.guard_on) {
    // Broken: a rule went past its limit itself (where the account would have ended), not its buffer.
    f.guard_broken = std::any_of(result.guard.begin(), result.guard.end(),
                                 [](const tester::GuardRuleReport& g) { return !g.ended_day.empty(); });
  }
  return f;
}

BatchEvaluator local_evaluator(int jobs, bool low_priority) {
  const size_t workers = static_cast<size_t>(std::max(1, jobs));
  return [workers, low_priority](const std::vector<TestOptions>& tests, const BatchContext& ctx) {
    std::vector<SetFigures> out(tests.size());
    std::atomic<size_t> next{0};
    std::mutex done_mutex;
    auto work = [&] {
      if (low_priority) lower_this_thread();
      while (true) {
        if (ctx.cancel && ctx.cancel->load()) return;
        const size_t i = next.fetch_add(1);
        if (i >= tests.size()) return;
        SetFigures f;
        try {
          const tester::TestResult r =
              tester::run_test(tests[i], [&ctx](const tester::Progress&) { return !(ctx.cancel && ctx.cancel->load()); });
          // A test cut short by the cancel is not a result: the set stays untried.
          if (!r.cancelled) f = figures_of(r);
        } catch (const std::exception& e) {
          f.error = e.what();
        }
        if (!f.ran && f.error.empty()) return;
        out[i] = f;
        if (ctx.on_done) {
          std::lock_guard lock(done_mutex);
          ctx.on_done(out[i]);
        }
      }
    };
    const size_t n = std::min(workers, tests.size());
    if (n <= 1 && !low_priority) {
      work();
      return out;
    }
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t t = 0; t < n; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    return out;
  };
}

TestOptions set_test(const SearchSetup& setup, const std::vector<double>& values) {
  TestOptions test = setup.test;
  Json limits = Json::object();
  for (size_t i = 0; i < setup.parameters.size(); ++i) {
    const std::string& name = setup.parameters[i].name;
    if (is_setting(name)) {
      limits[name] = values[i];
    } else {
      apply_parameter(test, name, values[i]);
    }
  }
  if (!limits.empty()) test.limits = tester::with_limits(test.limits, limits);
  return test;
}

int64_t set_number(const SearchSetup& setup, const SetIndex& index) {
  int64_t n = 0;
  for (size_t i = 0; i < setup.parameters.size(); ++i) n = n * setup.parameters[i].count + index[i];
  return n;
}

SetIndex set_index(const SearchSetup& setup, int64_t number) {
  SetIndex index(setup.parameters.size());
  for (size_t i = setup.parameters.size(); i-- > 0;) {
    index[i] = number % setup.parameters[i].count;
    number /= setup.parameters[i].count;
  }
  return index;
}

void judge(SearchResult& result) {
  const SearchSetup& setup = result.setup;
  const Objective first = setup.objectives.front();
  result.best.reset();
  result.pareto.clear();
  result.neighbourhood.clear();
  result.sharp_peak = false;
  for (size_t i = 0; i < result.sets.size(); ++i) {
    const SetResult& s = result.sets[i];
    if (!s.feasible) continue;
    // Ties go to the earlier set, so the best never depends on the order sets finished in.
    if (!result.best || rank_value(objective_value(s.figures, first)) >
                            rank_value(objective_value(result.sets[*result.best].figures, first))) {
      result.best = i;
    }
  }
  // The front: sets taken from the best downwards on every objective in turn, each kept unless one
  // already kept is at least as good everywhere and better somewhere (anything that beats it beats it
  // through a kept set).
  std::vector<size_t> order;
  for (size_t i = 0; i < result.sets.size(); ++i) {
    if (result.sets[i].feasible) order.push_back(i);
  }
  auto values = [&](size_t i) {
    std::vector<double> v;
    for (Objective o : setup.objectives) v.push_back(rank_value(objective_value(result.sets[i].figures, o)));
    return v;
  };
  std::vector<std::vector<double>> keyed(result.sets.size());
  for (size_t i : order) keyed[i] = values(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keyed[a] > keyed[b]; });
  std::vector<size_t> front;
  for (size_t c : order) {
    bool beaten = false;
    for (size_t f : front) {
      bool all = true;
      bool some = false;
      for (size_t k = 0; k < setup.objectives.size(); ++k) {
        all = all && keyed[f][k] >= keyed[c][k];
        some = some || keyed[f][k] > keyed[c][k];
      }
      if (all && some) {
        beaten = true;
        break;
      }
    }
    if (!beaten) front.push_back(c);
  }
  std::sort(front.begin(), front.end());
  result.pareto = front;

  if (!result.best) return;
  std::map<int64_t, size_t> by_number;
  for (size_t i = 0; i < result.sets.size(); ++i) by_number.emplace(result.sets[i].number, i);
  const SetResult& best = result.sets[*result.best];
  const std::optional<double> top = objective_value(best.figures, first);
  for (size_t p = 0; p < setup.parameters.size(); ++p) {
    for (int dir : {-1, 1}) {
      SetIndex index = best.index;
      index[p] += dir;
      if (index[p] < 0 || index[p] >= setup.parameters[p].count) continue;
      Neighbour n;
      n.parameter = setup.parameters[p].name;
      n.direction = dir;
      n.value = setup.parameters[p].value(index[p]);
      const auto it = by_number.find(set_number(setup, index));
      if (it != by_number.end() && result.sets[it->second].feasible) {
        n.objective = objective_value(result.sets[it->second].figures, first);
        if (top && n.objective) n.fall = *top - *n.objective;
      }
      // A step that loses more than half the best (or turns it to a loss) makes the best a lucky point.
      if (top && n.fall && *top > 0 && *n.fall > 0.5 * *top) result.sharp_peak = true;
      result.neighbourhood.push_back(n);
    }
  }
}

SearchResult run_search(const SearchSetup& setup_in, const SearchRun& run) {
  SearchResult result;
  result.setup = setup_in;
  SearchSetup& setup = result.setup;
  if (setup.test.source == tester::Source::History && !setup.test.loaded_history) {
    setup.test.loaded_history = std::make_shared<const tester::HistorySet>(
        tester::load_history(*setup.test.history, setup.test.server_offset_seconds, sim::default_catalog()));
  }
  const BatchEvaluator evaluate =
      run.evaluate ? run.evaluate : local_evaluator(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const std::atomic<bool>* cancel = run.cancel;
  const bool genetic = setup.method != Method::Grid;
  result.planned = genetic ? setup.genetic.population * (setup.genetic.generations + 1) : setup.grid_size();
  if (genetic) result.planned = std::min(result.planned, setup.grid_size());

  std::map<int64_t, SetFigures> tried;
  Progress progress;
  progress.total = result.planned;
  const Objective first = setup.objectives.front();
  BatchContext ctx;
  ctx.cancel = cancel;
  ctx.on_done = [&](const SetFigures& f) {
    ++progress.done;
    if (unmet_constraints(setup.constraints, f).empty()) {
      const std::optional<double> v = objective_value(f, first);
      if (v && (!progress.best || *v > *progress.best)) progress.best = v;
    }
    if (run.progress) run.progress(progress);
  };

  auto values_of = [&](const SetIndex& index) {
    std::vector<double> v(index.size());
    for (size_t i = 0; i < index.size(); ++i) v[i] = setup.parameters[i].value(index[i]);
    return v;
  };
  // Tests the sets not yet tried; answers every set's figures in the batch's order.
  const SetBatch batch = [&](const std::vector<SetIndex>& sets) {
    std::vector<SetFigures> out(sets.size());
    std::vector<TestOptions> tests;
    std::vector<size_t> where;
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < sets.size(); ++i) {
      const int64_t number = set_number(setup, sets[i]);
      const auto it = tried.find(number);
      if (it != tried.end()) {
        out[i] = it->second;
        continue;
      }
      if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) continue;  // filled below
      try {
        tests.push_back(set_test(setup, values_of(sets[i])));
        where.push_back(i);
        numbers.push_back(number);
      } catch (const Error& e) {
        SetFigures refused;
        refused.error = e.what();
        tried.emplace(number, refused);
        out[i] = refused;
        ctx.on_done(refused);
      }
    }
    const std::vector<SetFigures> figures = tests.empty() ? std::vector<SetFigures>{} : evaluate(tests, ctx);
    for (size_t k = 0; k < figures.size(); ++k) {
      if (!figures[k].ran && figures[k].error.empty()) {
        result.cancelled = true;  // not run: the search was cancelled
        continue;
      }
      tried.emplace(numbers[k], figures[k]);
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      const auto it = tried.find(set_number(setup, sets[i]));
      if (it != tried.end()) out[i] = it->second;
    }
    return out;
  };

  if (!genetic) {
    const int64_t total = setup.grid_size();
    for (int64_t first_set = 0; first_set < total; first_set += kGridSlice) {
      if (cancel && cancel->load()) break;
      std::vector<SetIndex> slice;
      for (int64_t n = first_set; n < std::min(total, first_set + kGridSlice); ++n) slice.push_back(set_index(setup, n));
      batch(slice);
    }
  } else {
    result.generations_done = genetic_search(setup, batch, cancel);
  }
  if (cancel && cancel->load() && static_cast<int64_t>(tried.size()) < result.planned) result.cancelled = true;

  for (const auto& [number, figures] : tried) {
    SetResult s;
    s.number = number;
    s.index = set_index(setup, number);
    s.values = values_of(s.index);
    s.figures = figures;
    s.unmet = unmet_constraints(setup.constraints, figures);
    s.feasible = s.unmet.empty();
    result.sets.push_back(std::move(s));
  }
  judge(result);
  return result;
}

}  // namespace veltrano::optimizer
