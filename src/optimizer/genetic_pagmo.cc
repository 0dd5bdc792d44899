// The genetic searches through pagmo2, one generation at a time. pagmo's algorithms ask for fitness one
// vector after another; to test a generation as one batch on our own jobs or ranks, each generation is
// evolved first on what is known, every unknown vector answered with a stand-in and noted; the noted
// sets are tested together, and the generation is evolved again from the same population and seed,
// until it asks for nothing unknown. The evolution then depends only on the sets' figures, never on
// which job answered first (no asynchronous islands).
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include <pagmo/algorithm.hpp>
#include <pagmo/algorithms/de.hpp>
#include <pagmo/algorithms/nsga2.hpp>
#include <pagmo/algorithms/sga.hpp>
#include <pagmo/population.hpp>
#include <pagmo/problem.hpp>

#include "optimizer/search.h"

namespace veltrano::optimizer {
namespace {

// pagmo minimises: a set that ran and met the constraints scores minus its objectives; any other, this.
constexpr double kWorst = 1.0e30;

struct Shared {
  const SearchSetup* setup = nullptr;
  std::map<int64_t, std::vector<double>> known;  // set number -> fitness
  std::vector<SetIndex> unknown;                 // asked for during the current evolution
};

SetIndex decode(const SearchSetup& setup, const pagmo::vector_double& x) {
  SetIndex index(setup.parameters.size());
  for (size_t i = 0; i < index.size(); ++i) {
    const int64_t k = static_cast<int64_t>(std::floor(x[i]));
    index[i] = std::clamp<int64_t>(k, 0, setup.parameters[i].count - 1);
  }
  return index;
}

struct SearchProblem {
  std::shared_ptr<Shared> shared;

  pagmo::vector_double fitness(const pagmo::vector_double& x) const {
    const SetIndex index = decode(*shared->setup, x);
    const auto it = shared->known.find(set_number(*shared->setup, index));
    if (it != shared->known.end()) return it->second;
    shared->unknown.push_back(index);
    return pagmo::vector_double(get_nobj(), kWorst);
  }
  pagmo::vector_double::size_type get_nobj() const {
    return shared->setup->method == Method::Nsga2 ? shared->setup->objectives.size() : 1;
  }
  std::pair<pagmo::vector_double, pagmo::vector_double> get_bounds() const {
    pagmo::vector_double lo, hi;
    for (const auto& p : shared->setup->parameters) {
      lo.push_back(0.0);
      // Every index is reachable by floor, the last one included.
      hi.push_back(std::nextafter(static_cast<double>(p.count), 0.0));
    }
    return {lo, hi};
  }
  std::string get_name() const { return "veltrano search"; }
};

pagmo::vector_double fitness_of(const SearchSetup& setup, const SetFigures& f) {
  const size_t nobj = setup.method == Method::Nsga2 ? setup.objectives.size() : 1;
  pagmo::vector_double out(nobj, kWorst);
  const bool met = f.ran && !(setup.constraints.min_trades && f.trades < *setup.constraints.min_trades) &&
                   !(setup.constraints.max_drawdown_percent && f.max_drawdown_percent > *setup.constraints.max_drawdown_percent) &&
                   !(setup.constraints.guard_never_broken && f.guard_broken.value_or(false));
  if (!met) return out;
  for (size_t k = 0; k < nobj; ++k) {
    const std::optional<double> v = objective_value(f, setup.objectives[k]);
    if (v && std::isfinite(*v)) out[k] = -*v;
  }
  return out;
}

pagmo::algorithm make_algorithm(Method method, unsigned seed) {
  switch (method) {
    case Method::De: return pagmo::algorithm(pagmo::de(1u, 0.8, 0.9, 2u, 0.0, 0.0, seed));
    case Method::Nsga2: return pagmo::algorithm(pagmo::nsga2(1u, 0.95, 10., 0.01, 50., seed));
    default: return pagmo::algorithm(pagmo::sga(1u, .90, 1., 0.1, 1., 2u, "exponential", "polynomial", "tournament", seed));
  }
}

}  // namespace

bool genetic_available() { return true; }

int64_t genetic_search(const SearchSetup& setup, const SetBatch& evaluate_sets, const std::atomic<bool>* cancel) {
  auto shared = std::make_shared<Shared>();
  shared->setup = &setup;
  auto learn = [&](const std::vector<SetIndex>& sets) {
    const std::vector<SetFigures> figures = evaluate_sets(sets);
    for (size_t i = 0; i < sets.size(); ++i) {
      // A set left untried by a cancel is not learnt: the search stops before using it.
      if (!figures[i].ran && figures[i].error.empty()) continue;
      shared->known[set_number(setup, sets[i])] = fitness_of(setup, figures[i]);
    }
  };
  auto cancelled = [&] { return cancel && cancel->load(); };

  pagmo::problem problem{SearchProblem{shared}};
  const auto [lo, hi] = problem.get_bounds();
  std::mt19937_64 random(setup.genetic.seed);
  std::vector<pagmo::vector_double> first(static_cast<size_t>(setup.genetic.population));
  std::vector<SetIndex> first_sets;
  for (auto& x : first) {
    x.resize(lo.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::uniform_real_distribution<double>(lo[i], hi[i])(random);
    first_sets.push_back(decode(setup, x));
  }
  learn(first_sets);
  if (cancelled()) return 0;
  pagmo::population pop(problem, 0u, static_cast<unsigned>(setup.genetic.seed));
  for (const auto& x : first) pop.push_back(x, shared->known.at(set_number(setup, decode(setup, x))));

  int64_t done = 0;
  for (int64_t g = 1; g <= setup.genetic.generations; ++g) {
    const unsigned seed = static_cast<unsigned>((setup.genetic.seed * 1000003u + static_cast<uint64_t>(g)) & 0xffffffffu);
    while (true) {
      shared->unknown.clear();
      pagmo::population next = make_algorithm(setup.method, seed).evolve(pop);
      if (shared->unknown.empty()) {
        pop = std::move(next);
        break;
      }
      const std::vector<SetIndex> asked = shared->unknown;
      const size_t before = shared->known.size();
      learn(asked);
      if (cancelled() || shared->known.size() == before) return done;
    }
    ++done;
  }
  return done;
}

}  // namespace veltrano::optimizer
