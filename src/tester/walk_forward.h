#pragma once
// Walk-forward: a search on each in-sample window, the set it chose tested on the out-of-sample window
// that follows, and the out-of-sample pieces stitched into one curve. What the search is and how a test
// runs are the caller's (the optimiser), so that this part is the windows and the arithmetic alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tester/tester.h"

namespace veltrano::tester {

struct WalkForwardOptions {
  int in_sample_days = 0;      // >= 1
  int out_of_sample_days = 0;  // >= 1
  bool anchored = false;       // in-sample windows all start at the period's start (else they roll)
};

// Half-open periods [from, to), UTC epoch seconds.
struct WalkForwardWindow {
  int64_t in_from = 0;
  int64_t in_to = 0;
  int64_t out_from = 0;
  int64_t out_to = 0;
};

// The windows that fit whole in [from, to): the out-of-sample windows follow each other without a gap
// or an overlap. Throws veltrano::Error (French) when the options are out of range or not one window fits.
std::vector<WalkForwardWindow> walk_forward_windows(int64_t from, int64_t to, const WalkForwardOptions& options);

// What the search chose on one in-sample window: the set (the parameters by name, as the report shows
// them) and the in-sample return it reached, in percent.
struct InSampleChoice {
  Json parameters = Json::object();
  double return_percent = 0.0;
  bool found = true;  // false: no set met the constraints; the window is reported and not tested
};

struct WalkForwardWindowResult {
  WalkForwardWindow window;
  InSampleChoice choice;
  double out_return_percent = 0.0;
  int64_t out_trades = 0;
  std::optional<double> in_annual_percent;   // compounded over 365-day years
  std::optional<double> out_annual_percent;
  std::optional<double> efficiency;          // out over in, annualised; none when in is not above 0
};

struct WalkForwardResult {
  WalkForwardOptions options;
  std::vector<WalkForwardWindowResult> windows;
  // The out-of-sample equity curves one after the other, each scaled to start where the last ended.
  std::vector<EquityPoint> stitched;
  double start_balance = 0.0;
  double out_return_percent = 0.0;  // of the stitched curve
  std::optional<double> out_annual_percent;
  std::optional<double> in_annual_percent;  // the mean of the windows' in-sample annualised returns
  std::optional<double> efficiency;         // stitched out-of-sample annualised over that mean
  std::string note;                         // French: why a figure is missing; "" otherwise
};

using InSampleSearch = std::function<InSampleChoice(const WalkForwardWindow&)>;
using OutOfSampleTest = std::function<TestResult(const WalkForwardWindow&, const Json& parameters)>;

WalkForwardResult walk_forward(const std::vector<WalkForwardWindow>& windows, const WalkForwardOptions& options,
                               double start_balance, const InSampleSearch& search, const OutOfSampleTest& test);

// A return of `percent` over `days`, compounded to a 365-day year; none for a period of no length or a
// loss of everything.
std::optional<double> annualised_percent(double percent, double days);

Json walk_forward_json(const WalkForwardResult& result);
std::string walk_forward_html(const WalkForwardResult& result);

}  // namespace veltrano::tester
