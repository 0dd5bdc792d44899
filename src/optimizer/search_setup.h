#pragma once
// A search: which test (history or scenario, mode, period, account), which parameters move over which
// grid, what is sought (objectives) and what a set must respect (constraints), and how the grid is
// walked (every set, or a genetic search). Read from the JSON of `veltrano-tester --optimize`
// (docs/tester.md); a walk-forward builds one per window by changing the test's period.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tester/tester.h"
#include "tester/walk_forward.h"

namespace veltrano::optimizer {

using Json = nlohmann::ordered_json;
using tester::TestOptions;

// A refused search: `field` names where in the JSON (`parameters.break_even_r.step`), the message says why.
class SearchError : public Error {
 public:
  SearchError(std::string field, const std::string& message)
      : Error(field + ": " + message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// One parameter that a search moves: its name as the setup gives it, and its values from `from` to `to`
// by `step` (both ends included when the step lands on `to`).
struct Parameter {
  std::string name;
  double from = 0.0;
  double step = 0.0;
  int64_t count = 0;  // values on the grid
  bool whole = false;  // an integer setting (positions, trades, minutes, candles)
  double value(int64_t k) const;
};

// Every figure a set's test is judged on; all are maximised.
enum class Objective { NetProfit, ReturnOverDrawdown, Sharpe, Sortino, ProfitFactor };
const char* objective_name(Objective objective);

struct Constraints {
  std::optional<int64_t> min_trades;
  std::optional<double> max_drawdown_percent;
  // No rule of the account guard past its limit (the test must run the guard).
  bool guard_never_broken = false;
};

enum class Method { Grid, Sga, De, Nsga2 };
const char* method_name(Method method);

struct GeneticOptions {
  int64_t population = 24;
  int64_t generations = 20;
  uint64_t seed = 1;
};

struct SearchSetup {
  TestOptions test;  // every set starts from this test and changes only its parameters
  std::vector<Parameter> parameters;
  std::vector<Objective> objectives = {Objective::NetProfit};
  Constraints constraints;
  Method method = Method::Grid;
  GeneticOptions genetic;
  // With it, the search also runs on each in-sample window and its best set is tested on the next
  // out-of-sample one (walk_forward_search.h).
  std::optional<tester::WalkForwardOptions> walk_forward;
  // Sets on the whole grid (the product of the parameters' counts).
  int64_t grid_size() const;
};

// The most sets a complete search walks.
inline constexpr int64_t kMaxGridSets = 10'000'000;
inline constexpr int64_t kMaxPopulation = 10'000;
inline constexpr int64_t kMaxGenerations = 10'000;

// Reads a search from its JSON text; relative paths are taken from `folder` (the setup file's). Throws
// SearchError naming the field on anything it cannot run: unknown member or parameter, an empty or
// inverted range, a step of 0, a value outside the setting's own range, more than kMaxGridSets sets for
// a complete search, a genetic search where the build has none.
SearchSetup parse_search(const std::string& text, const std::filesystem::path& folder);
SearchSetup parse_search(const Json& setup, const std::filesystem::path& folder);

// The names a search may move, in the order docs/tester.md lists them.
std::vector<std::string> parameter_names();

// Whether `name` is one of the nine money-management settings (the only parameters the live program
// saves).
bool is_setting(const std::string& name);

// `test` with parameter `name` set to `value` (a name parameter_names() lists).
void apply_parameter(TestOptions& test, const std::string& name, double value);

// Whether this build carries the genetic searches (pagmo2).
bool genetic_available();

}  // namespace veltrano::optimizer
