#pragma once
// A search's results in three forms holding the same figures: JSON, CSV (one row per set tried) and a
// self-contained HTML page (sortable table, heat map over any two parameters, the best set's
// neighbourhood). None holds the time of the run nor a path: the same search gives the same bytes on
// every machine, with any number of jobs or ranks.
#include <string>

#include "optimizer/search.h"

namespace veltrano::optimizer {

// How a search ended, as the program's exit status says it (docs/tester.md).
enum class Outcome { Found, NoFeasibleSet, Cancelled };
Outcome outcome_of(const SearchResult& result);
// The French sentence that says it.
std::string outcome_text(const SearchResult& result);
// French warnings: a sharp peak, sets refused.
std::vector<std::string> result_warnings(const SearchResult& result);

// The most sets the HTML page carries (the best on the first objective beyond).
inline constexpr size_t kHtmlSets = 50'000;

Json results_json(const SearchResult& result);
std::string results_json_text(const SearchResult& result);  // two-space indent, final line feed
std::string results_csv(const SearchResult& result);
std::string results_html(const SearchResult& result);

}  // namespace veltrano::optimizer
