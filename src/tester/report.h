#pragma once
// The test report in two forms holding the same figures: JSON, and one self-contained HTML page with
// the equity and drawdown curve and the trades on a candle chart, readable offline. Neither holds the
// time of the run nor a path, so the same inputs give the same bytes on every machine.
#include <optional>
#include <string>

#include "tester/tester.h"

namespace veltrano::tester {

struct MonteCarloResult;

// `monte_carlo`, when given, adds its section (the key "monte_carlo"); without it the bytes are those of
// a report without one.
Json report_json(const TestResult& result, const MonteCarloResult* monte_carlo = nullptr);
// The JSON text as written to --json: two-space indent, a final line feed.
std::string report_json_text(const TestResult& result, const MonteCarloResult* monte_carlo = nullptr);

// `chart_library` is the text of lightweight-charts' standalone script, embedded in the page; without
// it the candle chart is left out and the page says so.
std::string report_html(const TestResult& result, const std::optional<std::string>& chart_library,
                        const MonteCarloResult* monte_carlo = nullptr);

// The chart library as installed by scripts/setup, if it can be found.
std::optional<std::string> find_chart_library();

// 2026-01-05T00:00:00Z
std::string iso_utc(int64_t seconds);

}  // namespace veltrano::tester
