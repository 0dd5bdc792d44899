// Whole tests through the engine: a scenario whose outcome is known (one position reaches its target,
// one its stop, and that loss stops AUTO TRADE until the next local day), and short runs on generated
// prices in both modes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.h"
#include "tester/metrics.h"
#include "tester/report.h"
#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMonday = 1767571200;  // 2026-01-05 00:00 UTC

// EURUSD still but for two ticks: the AUTO buy's target at 01:00, then the manual buy's stop at 02:00:
// +50 then -500 on a balance of 10000, beyond the 3 % daily loss stop. No commission, no swap.
std::string known_scenario() {
  return R"({"seed": 3, "default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1, "commission_per_lot": 0, "swap_long": 0,
                 "ticks": [[1767574800, 1.10500, 1.10502], [1767578400, 1.09500, 1.09502]]}],
    "positions": [
      {"ticket": 900, "symbol": "EURUSD", "type": "buy", "volume": 0.1, "price_open": 1.10000, "sl": 1.09000,
       "tp": 1.10500, "magic": 750025, "time": 1767571000},
      {"ticket": 901, "symbol": "EURUSD", "type": "buy", "volume": 1.0, "price_open": 1.10000, "sl": 1.09500,
       "tp": 0, "magic": 750024, "time": 1767571000}],
    "deals": [
      {"ticket": 70, "order": 900, "time": 1767571000, "type": 0, "entry": 0, "magic": 750025, "position_id": 900,
       "volume": 0.1, "price": 1.10000},
      {"ticket": 71, "order": 901, "time": 1767571000, "type": 0, "entry": 0, "magic": 750024, "position_id": 901,
       "volume": 1.0, "price": 1.10000}]})";
}

class TesterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("veltrano-tester-test-" + std::to_string(counter++) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  TestOptions scenario_options(const std::string& tz) {
    const fs::path file = dir_ / "known.json";
    std::ofstream(file) << known_scenario();
    TestOptions o;
    o.source = Source::Scenario;
    o.scenario = file;
    o.from = kMonday;
    o.to = kMonday + 2 * 86400;
    o.interval = 60;
    o.tz = tz;
    o.limits.break_even_r = 5.0;  // the target is reached before any break-even move
    return o;
  }

  fs::path dir_;
};

TEST_F(TesterRun, KnownOutcomeOfAScenario) {
  const TestResult r = run_test(scenario_options("UTC"));
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].position, 900);
  EXPECT_EQ(r.trades[0].exit_reason, "target");
  EXPECT_EQ(r.trades[0].close_time, 1767574800);
  EXPECT_DOUBLE_EQ(r.trades[0].profit, 50.0);
  EXPECT_EQ(r.trades[1].position, 901);
  EXPECT_EQ(r.trades[1].exit_reason, "stop");
  EXPECT_DOUBLE_EQ(r.trades[1].profit, -500.0);
  EXPECT_DOUBLE_EQ(r.trades[1].stop, 1.095);

  // The daily loss stop holds from the loss at 02:00 to midnight UTC: one stop, 22 hours of cycles.
  EXPECT_EQ(r.stops_fired.at("daily_loss"), 1);
  EXPECT_EQ(r.stop_cycles.at("daily_loss"), 22 * 60);
  const Figures f = compute_figures(r);
  EXPECT_DOUBLE_EQ(f.net_profit, -450.0);
  EXPECT_EQ(f.trades, 2);
  EXPECT_DOUBLE_EQ(f.win_rate, 50.0);
  ASSERT_TRUE(f.profit_factor);
  EXPECT_DOUBLE_EQ(*f.profit_factor, 0.1);
  // The peak is at 01:00, the manual buy then 500 up: 10550 down to 9550.
  EXPECT_DOUBLE_EQ(r.max_drawdown, 1000.0);
  EXPECT_DOUBLE_EQ(r.max_drawdown_percent, 100000.0 / 10550.0);
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].date, "2026-01-05");
  EXPECT_DOUBLE_EQ(r.days[0].equity, 9550.0);
}

TEST_F(TesterRun, TheTradingDayFollowsTheTestsZone) {
  // At UTC+12 the local day turns at 12:00 UTC: the pause lasts 10 hours, not 22.
  const TestResult r = run_test(scenario_options("+12:00"));
  EXPECT_EQ(r.stops_fired.at("daily_loss"), 1);
  EXPECT_EQ(r.stop_cycles.at("daily_loss"), 10 * 60);
}

TEST_F(TesterRun, GeneratedPricesInBothModesAndTheSameResultTwice) {
  TestOptions o;
  o.symbols = {"Volatility 75 Index", "Boom 500 Index"};
  o.days = 2;
  o.seed = 7;
  const TestResult a = run_test(o);
  EXPECT_EQ(a.symbols, o.symbols);
  EXPECT_EQ(a.cycles, 2 * 86400 / 30);
  EXPECT_EQ(a.days.size(), 2u);
  EXPECT_GT(a.states.count("WAITING_SIGNAL"), 0u);
  EXPECT_EQ(report_json_text(run_test(o)), report_json_text(a));

  o.mode = Mode::Strategy;
  const TestResult s = run_test(o);
  EXPECT_EQ(s.cycles, 2 * 1440 * 2);  // every M1 close, each symbol
  const Json report = report_json(s);
  EXPECT_EQ(report["test"]["mode"], "strategy");
  EXPECT_TRUE(report["test"]["interval"].is_null());
}

TEST_F(TesterRun, CancelledByTheProgressCallback) {
  TestOptions o;
  o.days = 30;
  int calls = 0;
  const TestResult r = run_test(o, [&calls](const Progress& p) {
    EXPECT_EQ(p.days_total, 30);
    return ++calls < 5;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.end - r.start, 86400);
  EXPECT_TRUE(report_json(r)["test"]["cancelled"].get<bool>());
}

TEST_F(TesterRun, BadOptionsAreRefusedInFrench) {
  TestOptions o;
  o.symbols = {"Volatility 76 Index"};
  try {
    run_test(o);
    FAIL() << "unknown symbol accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Symbole inconnu: Volatility 76 Index", 0), 0u) << e.what();
  }
  o.symbols = {"Volatility 75 Index"};
  o.interval = 0.1;
  EXPECT_THROW(run_test(o), Error);
  o.interval = 30;
  o.tz = "Nowhere/Atlantis";
  EXPECT_THROW(run_test(o), Error);
  o.tz = "UTC";
  o.from = kMonday;
  o.to = kMonday;
  EXPECT_THROW(run_test(o), Error);
}

}  // namespace
}  // namespace veltrano::tester
