// Walk-forward: the windows for rolling and anchored plans, and the stitched out-of-sample curve with
// its efficiency worked by hand, over a stand-in search and test.
#include "tester/walk_forward.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"

namespace veltrano::tester {
namespace {

constexpr int64_t kDay = 86400;

TEST(WalkForward, RollingAndAnchoredWindowsFollowEachOtherWithinThePeriod) {
  const int64_t from = 20 * kDay;
  const auto rolling = walk_forward_windows(from, from + 100 * kDay, {30, 20, false});
  // 30 + 20 k + 20 <= 100: k = 0..2, a fourth would end on day 110.
  ASSERT_EQ(rolling.size(), 3u);
  for (size_t k = 0; k < rolling.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rolling[k].in_to - rolling[k].in_from, 30 * kDay);
    EXPECT_EQ(rolling[k].out_from, rolling[k].in_to);
    EXPECT_EQ(rolling[k].out_to - rolling[k].out_from, 20 * kDay);
    if (k > 0) {
      EXPECT_EQ(rolling[k].out_from, rolling[k - 1].out_to);
    }
  }
  EXPECT_EQ(rolling[2].in_from, from + 40 * kDay);
  const auto anchored = walk_forward_windows(from, from + 100 * kDay, {30, 20, true});
  ASSERT_EQ(anchored.size(), 3u);
  EXPECT_EQ(anchored[2].in_from, from);
  EXPECT_EQ(anchored[2].in_to, from + 70 * kDay);

  const struct {
    WalkForwardOptions options;
    const char* message;
  } refused[] = {
      {{0, 10, false}, "walk_forward.in_sample_days doit etre un entier entre 1 et 3660 (recu 0)"},
      {{10, 0, false}, "walk_forward.out_of_sample_days doit etre un entier entre 1 et 3660 (recu 0)"},
      {{90, 20, false}, "walk_forward: la periode de 100 jour(s) ne contient pas une fenetre de 90 + 20 jours"},
  };
  for (const auto& row : refused) {
    try {
      walk_forward_windows(from, from + 100 * kDay, row.options);
      ADD_FAILURE() << row.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Each out-of-sample test grows its balance by the window's factor; the stitched curve compounds them.
TEST(WalkForward, StitchesTheOutOfSampleCurvesAndComparesAnnualisedReturns) {
  const auto windows = walk_forward_windows(0, 365 * kDay, {73, 73, false});  // 4 windows of 73 days
  ASSERT_EQ(windows.size(), 4u);
  const double factors[] = {1.10, 0.95, 1.0, 1.05};
  int searched = 0;
  const auto search = [&](const WalkForwardWindow& w) {
    InSampleChoice c;
    c.parameters = Json{{"break_even_r", 1.0 + searched}};
    c.return_percent = 20.0;  // every window's in-sample result
    c.found = searched++ != 2;  // the third window finds no set
    EXPECT_EQ(w.in_to - w.in_from, 73 * kDay);
    return c;
  };
  int tested = 0;
  const auto test = [&](const WalkForwardWindow& w, const Json& parameters) {
    TestResult r;
    r.start_balance = 1000.0;
    r.curve = {{w.out_from, 1000.0, 0.0}, {w.out_to, 1000.0 * factors[tested], 0.0}};
    EXPECT_EQ(parameters["break_even_r"], 1.0 + tested);  // the set chosen on its own window
    ++tested;
    if (tested == 2) ++tested;  // the skipped window's factor is never used
    return r;
  };
  const WalkForwardResult r = walk_forward(windows, {73, 73, false}, 5000.0, search, test);
  ASSERT_EQ(r.windows.size(), 4u);
  EXPECT_FALSE(r.windows[2].choice.found);
  ASSERT_EQ(r.stitched.size(), 6u);
  // 5000 x 1.10 x 0.95 x 1.05, over the three tested windows (219 days).
  const double end = 5000.0 * 1.10 * 0.95 * 1.05;
  EXPECT_NEAR(r.stitched.back().equity, end, 1e-9);
  EXPECT_NEAR(r.stitched[2].equity, 5000.0 * 1.10, 1e-9);  // the second piece starts where the first ended
  EXPECT_NEAR(r.out_return_percent, 100.0 * (end / 5000.0 - 1.0), 1e-9);
  const double in_annual = 100.0 * (std::pow(1.2, 5.0) - 1.0);  // 20 % over 73 days
  const double out_annual = 100.0 * (std::pow(end / 5000.0, 365.0 / 219.0) - 1.0);
  ASSERT_TRUE(r.efficiency.has_value());
  EXPECT_NEAR(*r.in_annual_percent, in_annual, 1e-6);
  EXPECT_NEAR(*r.efficiency, out_annual / in_annual, 1e-9);
  EXPECT_NE(r.note.find("sans jeu respectant les contraintes"), std::string::npos);
  EXPECT_NE(walk_forward_html(r).find("Efficacité du walk-forward"), std::string::npos);
  EXPECT_EQ(walk_forward_json(r)["windows"][2]["out_return_percent"], nullptr);
}

TEST(WalkForward, AnnualisedReturnsAndAnEfficiencyWithoutAPositiveInSampleReturn) {
  EXPECT_NEAR(*annualised_percent(10.0, 365.0), 10.0, 1e-9);
  EXPECT_NEAR(*annualised_percent(21.0, 730.0), 10.0, 1e-9);
  EXPECT_FALSE(annualised_percent(-100.0, 30.0));
  EXPECT_FALSE(annualised_percent(5.0, 0.0));
  const auto windows = walk_forward_windows(0, 20 * kDay, {10, 10, false});
  const auto r = walk_forward(
      windows, {10, 10, false}, 1000.0,
      [](const WalkForwardWindow&) { return InSampleChoice{Json::object(), -5.0, true}; },
      [](const WalkForwardWindow& w, const Json&) {
        TestResult t;
        t.start_balance = 1000.0;
        t.curve = {{w.out_from, 1000.0, 0.0}, {w.out_to, 1010.0, 0.0}};
        return t;
      });
  EXPECT_FALSE(r.efficiency);
  EXPECT_NE(r.note.find("efficacité non définie"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::tester
