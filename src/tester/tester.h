#pragma once
// The strategy tester: replays a price history through the very code that trades live (TradingApi with
// its AUTO TRADE cycle and money-management limits, MT5Gateway's preparation, sizing and protection, and
// the simulated terminal validating like a trade server), on a clock of its own, and reports what
// happened. The command-line tool, the page's operations and the benchmarks all run tests through here.
//
// A test never touches the user's account or terminal: it builds its own simulated terminal and its own
// TradingApi with a settings folder of its own, removed at the end.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/news_blackout.h"
#include "config/broker_config.h"
#include "market_analysis/strategy.h"

namespace veltrano::tester {

struct HistorySet;  // tester/history_source.h

using Json = nlohmann::ordered_json;

enum class Mode {
  Auto,      // AUTO TRADE cycles every `interval` seconds, with rotation
  Strategy,  // the systematic plan at every M1 close of every symbol
};

// Where prices come from.
enum class Source {
  Generated,  // the simulator's own price models, from a seed
  History,    // bar exports, one subfolder per symbol
  Scenario,   // a simulator scenario file (docs/simulator.md)
};

// Trade management replayed on every position of the test through the live pass (src/trade_management):
// the rules are set on each position once it has a stop. All zero: none, and the test is as before.
struct ManageOptions {
  double trailing_points = 0.0;    // a trailing stop this many points behind the price (0: none)
  double trailing_start_r = 0.0;   // ...once the profit reaches this many R (0: at once)
  double trailing_step = 0.0;      // ...moved by at least this many points
  double break_even_r = 0.0;       // the stop to the entry at this many R (0: none)
  double break_even_offset = 0.0;  // ...plus this many points
  double scale_out_percent = 0.0;  // close this share of the first volume (0: none)...
  double scale_out_r = 1.0;        // ...when the profit reaches this many R (the first target)
  bool scale_out_break_even = false;  // ...then move the rest to the entry
  bool any() const { return trailing_points > 0 || break_even_r > 0 || scale_out_percent > 0; }
};

// The ranges check_manage_options allows: distances and steps in points, thresholds in R.
inline constexpr double kMaxManagePoints = 1e6;
inline constexpr double kMaxManageR = 100.0;
inline constexpr double kMinScaleOutR = 0.01;

// The management keys of tester_start, and (with dashes, "--manage-trailing-points") of the command line.
inline constexpr const char* kManageKeys[] = {
    "manage_trailing_points", "manage_trailing_start_r",  "manage_trailing_step",     "manage_break_even_r",
    "manage_break_even_offset", "manage_scale_out_percent", "manage_scale_out_r", "manage_scale_out_break_even"};
// Sets the option of `key` (one of kManageKeys; manage_scale_out_break_even is 0 or 1); false for any
// other key. The ranges are checked when the test starts.
bool set_manage_option(ManageOptions& options, const std::string& key, double value);
// Throws veltrano::Error with a French message naming the range of the first option outside its own.
void check_manage_options(const ManageOptions& options);

struct TestOptions {
  Mode mode = Mode::Auto;
  Source source = Source::Generated;
  std::vector<std::string> symbols = {"Volatility 75 Index"};
  uint64_t seed = 7;
  int days = 90;                                // length when `to` is not given (1 to kMaxCliDays)
  // A history test ends at its last bar unless `to` is given or `days` was set (days_set).
  bool days_set = false;
  std::optional<std::filesystem::path> history;  // Source::History: the folder
  std::optional<std::filesystem::path> scenario;  // Source::Scenario: the file
  int64_t server_offset_seconds = 0;             // bar exports' time, east of UTC
  std::optional<int64_t> from;                   // UTC epoch seconds; default: a Monday 00:00 UTC
  std::optional<int64_t> to;
  double interval = 30.0;                        // seconds of simulated time between AUTO cycles
  // Seconds between dashboard refreshes (a protection pass as the page's refresh makes one); 0: none.
  // Default: 300 in auto mode; none in strategy mode, whose evaluation at every close protects first.
  std::optional<double> refresh;
  std::string tz = "UTC";                        // zone of the trading day of the daily limits
  double balance = 10000.0;
  int64_t leverage = 100;
  BrokerConfigFields limits;                     // the nine money-management settings are read from here
  // The strategy's thresholds where a test changes them (the optimiser); empty: the profiles' own.
  StrategyOverrides strategy;
  // Source::History: the folder's bars already read (a search loads them once for all its tests); the
  // folder is then only named, never read again. Each test copies the bars it replays.
  std::shared_ptr<const HistorySet> loaded_history;
  // The news blackout, off unless asked. Its events come from the simulator's calendar: only a scenario
  // has one. `market_symbols` stands in for the news API setting, so forex and gold join AUTO's watch
  // list as they do live (synthetic indices are never paused).
  NewsBlackoutSettings news_blackout;
  bool market_symbols = false;
  ManageOptions manage;
  // The account guard replayed through the same code as live (docs/account-guard.md): a rule set, or
  // the name of a shipped preset. Neither: the guard is off and the report says nothing of it.
  std::optional<Json> guard_rules;
  std::string guard_preset;
};

// One guard rule over a test: its worst margin, and when it fired and when it would have ended the
// account (past the limit itself). Days are local dates of the test's zone; "" for never.
struct GuardRuleReport {
  std::string rule;
  double limit = 0.0;       // the limit where the margin was worst (a daily limit moves with its base)
  double worst_left = 0.0;  // the smallest limit - used of the test (money; days or percent as the rule)
  std::string worst_day;
  std::string fired_day;
  std::string ended_day;
  std::string reason;  // the first time it fired
};

// Where a test without `from` starts: 2026-01-05 00:00 UTC, a Monday, so that weekday markets start on a
// trading day.
inline constexpr int64_t kDefaultTestStart = 1767571200;

// The longest test the page may start, and the longest test at all.
inline constexpr int kMaxDays = 365;
inline constexpr int kMaxCliDays = 3660;
// Ranges of the numeric options, so that no value can make a test endless or its figures meaningless.
inline constexpr double kMaxInterval = 86400.0;  // seconds between AUTO cycles, and between refreshes
inline constexpr double kMaxBalance = 1.0e9;
inline constexpr int64_t kMaxLeverage = 5000;
// Test periods lie from 1970 to the end of 2199 (UTC epoch seconds).
inline constexpr int64_t kEarliestTime = 0;
inline constexpr int64_t kLatestTime = 7258118400;  // 2200-01-01 00:00 UTC

struct Progress {
  int days_done = 0;
  int days_total = 0;
  double fraction = 0.0;  // 0..1 of simulated time
};

struct Trade {
  int64_t position = 0;
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  double volume = 0.0;
  int64_t open_time = 0;
  int64_t close_time = 0;
  double entry = 0.0;
  double exit = 0.0;
  double initial_stop = 0.0;
  double stop = 0.0;    // the stop in force at the close
  double target = 0.0;  // the take profit in force at the close
  double profit = 0.0;  // profit, commission and swap of the closing deal(s)
  std::string exit_reason;  // mt5_exit_reason codes, or "end_of_test"
  // Worst and best floating profit while open (money; <= 0 and >= 0), read at every step.
  double mae = 0.0;
  double mfe = 0.0;
};

struct EquityPoint {
  int64_t time = 0;
  double equity = 0.0;
  double drawdown = 0.0;  // money below the running peak
};

struct DayResult {
  std::string date;  // local date AAAA-MM-JJ in the test's zone
  double equity = 0.0;
  double daily_return = 0.0;
};

// Everything a report shows; figures are computed by compute_figures (metrics.h).
struct TestResult {
  TestOptions options;
  int64_t start = 0;
  int64_t end = 0;
  int64_t cycles = 0;
  int64_t steps = 0;
  bool cancelled = false;
  std::map<std::string, int64_t> states;  // AUTO status after each cycle
  // Money-management stops: times each one began to hold (a run of cycles counts once), and cycles.
  std::map<std::string, int64_t> stops_fired;
  std::map<std::string, int64_t> stop_cycles;
  std::vector<Trade> trades;
  std::vector<EquityPoint> curve;  // one point per hour of simulated time (and the last one)
  std::vector<DayResult> days;
  double start_balance = 0.0;
  double end_balance = 0.0;
  double end_equity = 0.0;
  double max_drawdown = 0.0;          // money, from equity at every step
  double max_drawdown_percent = 0.0;  // of the peak
  int64_t samples = 0;                // equity readings (the start, every step, the end)
  int64_t exposed_samples = 0;        // readings with at least one open position
  std::vector<std::string> symbols;   // as the terminal names them
  // Said on standard error and in both reports: symbols AUTO TRADE can never trade, and the like.
  std::vector<std::string> warnings;
  // What the news blackout did: the calendar's events over the test (a scenario's; a history or
  // generated prices have none), the cycles it paused, and a French note when it applied to nothing.
  struct NewsReplay {
    bool enabled = false;
    bool calendar = false;
    int64_t events = 0;
    int64_t paused_cycles = 0;
    std::string note;
  } news;
  // Bars of every symbol over the test, for the report's candle charts (at most a few thousand each:
  // coarser when the test is long).
  std::map<std::string, std::vector<std::array<double, 5>>> charts;  // time, open, high, low, close
  int chart_timeframe_minutes = 1;
  bool guard_on = false;
  std::vector<GuardRuleReport> guard;  // in the order of the guard's figures
  int64_t guard_halts = 0;             // halts the guard made
};

// Ranges of the strategy's thresholds a test may set (RSI thresholds lie within 0 to 100).
inline constexpr double kMinRewardRisk = 0.5;
inline constexpr double kMaxRewardRisk = 10.0;
inline constexpr int kMaxBosLookback = 100;  // the M15 map holds 220 candles
// Throws veltrano::Error naming the threshold out of range.
void check_strategy_overrides(const StrategyOverrides& overrides);
// The checks run_test makes of its options before it reads anything (ranges, dates, symbols' presence).
void check_test_options(const TestOptions& options);

// Called now and then with the progress; answering false cancels the test (the result then holds what
// was done, with `cancelled` true). Throws veltrano::Error with a French message on bad input (unknown
// symbol, unreadable history, settings out of range).
using ProgressCallback = std::function<bool(const Progress&)>;
TestResult run_test(const TestOptions& options, const ProgressCallback& progress = {});

// The nine money-management settings of `payload` over `base` (validated as the page's settings are).
BrokerConfigFields with_limits(const BrokerConfigFields& base, const Json& payload);

const char* mode_name(Mode mode);
double refresh_seconds(const TestOptions& options);
const char* source_name(Source source);

}  // namespace veltrano::tester
