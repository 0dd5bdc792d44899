// Whole tests through the engine: a scenario whose outcome is known (one position reaches its target,
// one its stop, and that loss stops AUTO TRADE until the next local day), and short runs on generated
// prices in both modes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <chrono>
#include <cmath>
#include <random>

#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/format.h"
#include "gateways/mt5/mt5_gateway.h"
#include "guard/presets.h"
#include "terminal_sim/simulated_terminal.h"
#include "tester/forwarding_terminal.h"
#include "support/system_zone.h"
#include "support/temp_folder.h"
#include "tester/metrics.h"
#include "tester/report.h"
#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMonday = 1767571200;  // 2026-01-05 00:00 UTC

// EURUSD still but for two ticks: the AUTO buy's target at 01:00, then the manual buy's stop at 02:00:
// +50 then -500 on a balance of 10000, beyond the 3 % daily loss stop. No commission, no swap. `base` is
// the test's start (kMonday by default).
std::string known_scenario(int64_t base = kMonday, int64_t loss_at = 0) {
  std::string text = R"({"seed": 3, "default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1, "commission_per_lot": 0, "swap_long": 0,
                 "ticks": [[@1H, 1.10500, 1.10502], [@2H, 1.09500, 1.09502]]}],
    "positions": [
      {"ticket": 900, "symbol": "EURUSD", "type": "buy", "volume": 0.1, "price_open": 1.10000, "sl": 1.09000,
       "tp": 1.10500, "magic": 750025, "time": @OPEN},
      {"ticket": 901, "symbol": "EURUSD", "type": "buy", "volume": 1.0, "price_open": 1.10000, "sl": 1.09500,
       "tp": 0, "magic": 750024, "time": @OPEN}],
    "deals": [
      {"ticket": 70, "order": 900, "time": @OPEN, "type": 0, "entry": 0, "magic": 750025, "position_id": 900,
       "volume": 0.1, "price": 1.10000},
      {"ticket": 71, "order": 901, "time": @OPEN, "type": 0, "entry": 0, "magic": 750024, "position_id": 901,
       "volume": 1.0, "price": 1.10000}]})";
  const std::pair<const char*, int64_t> marks[] = {{"@1H", base + 3600}, {"@2H", loss_at ? loss_at : base + 7200}, {"@OPEN", base - 200}};
  for (const auto& [mark, value] : marks) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, std::string_view(mark).size(), std::to_string(value));
    }
  }
  return text;
}

// A Monday 00:00 UTC of each year the recomputations cover, 2038 past the 32-bit horizon of zone files.
constexpr int64_t kMondays[] = {1704067200 /* 2024-01-01 */, 1736121600 /* 2025-01-06 */,
                                1767571200 /* 2026-01-05 */, 2145830400 /* 2038-01-04 */};

// `days` of M1 bars of a random walk whose drift turns now and then, from `first` (UTC), so that the
// strategy finds trends to follow; the same at every run.
std::string walk_export(int64_t first, int days, uint32_t seed) {
  namespace chr = std::chrono;
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 0.6);
  std::uniform_int_distribution<int> turn(0, 719);
  std::string text = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  double price = 1000.0;
  double drift = 0.15;
  char line[160];
  for (int i = 0; i < days * 1440; ++i) {
    if (turn(random) == 0) drift = -drift;
    const double open = price;
    const double close = std::max(100.0, open + drift + noise(random));
    const double high = std::max(open, close) + std::abs(noise(random)) * 0.5;
    const double low = std::min(open, close) - std::abs(noise(random)) * 0.5;
    price = close;
    const chr::sys_seconds at{chr::seconds{first + 60LL * i}};
    const auto day = chr::floor<chr::days>(at);
    const chr::year_month_day date{day};
    const auto minute = (at - day).count() / 60;
    std::snprintf(line, sizeof line, "%04d.%02u.%02u\t%02lld:%02lld:00\t%.2f\t%.2f\t%.2f\t%.2f\t12\t0\t30\n",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(minute / 60), static_cast<long long>(minute % 60), open, high, low, close);
    text += line;
  }
  return text;
}

class TesterRun : public ::testing::Test {
 protected:
  TestOptions scenario_options(const std::string& tz, int64_t base = kMonday, int64_t loss_at = 0) {
    const fs::path file = dir_ / "known.json";
    std::ofstream(file) << known_scenario(base, loss_at);
    TestOptions o;
    o.source = Source::Scenario;
    o.scenario = file;
    o.from = base;
    o.to = base + 2 * 86400;
    o.interval = 60;
    o.tz = tz;
    o.limits.break_even_r = 5.0;  // the target is reached before any break-even move
    return o;
  }

  // A slim zone file of Europe/Paris (zic -b slim) in its own folder, or empty without zic.
  fs::path slim_zones() {
    for (const char* zic : {"/usr/sbin/zic", "/usr/bin/zic", "/sbin/zic"}) {
      if (!fs::exists(zic)) continue;
      std::ofstream(dir_ / "paris.zi") << "Rule EU 1981 max - Mar lastSun 1:00u 1:00 S\n"
                                           "Rule EU 1996 max - Oct lastSun 1:00u 0 -\n"
                                           "Zone Europe/Paris 1:00 EU CE%sT\n";
      const std::string command = std::string(zic) + " -b slim -d '" + (dir_ / "slim").string() + "' '" +
                                  (dir_ / "paris.zi").string() + "'";
      if (std::system(command.c_str()) == 0) return dir_ / "slim";
    }
    return {};
  }

  // run_test with TZDIR naming `zones` (when not empty) while the test reads its zone.
  static TestResult run_in(const TestOptions& o, const fs::path& zones) {
    if (zones.empty()) return run_test(o);
    setenv("TZDIR", zones.c_str(), 1);
    try {
      TestResult r = run_test(o);
      unsetenv("TZDIR");
      return r;
    } catch (...) {
      unsetenv("TZDIR");
      throw;
    }
  }

  testing::TempFolder folder_{"veltrano-tester-test"};
  const fs::path dir_ = folder_.path();
};

// The zones of the recomputations: the tester's name, the system's name, and whether the tester reads a
// slim file of it.
struct ZoneCase {
  const char* tz;
  const char* system;
  bool slim;
};
constexpr ZoneCase kZones[] = {{"UTC", "UTC", false},
                               {"Europe/Paris", ":Europe/Paris", false},
                               {"America/New_York", ":America/New_York", false},
                               {"Europe/Paris", ":Europe/Paris", true}};

// The blackout replays from the scenario's calendar through the same AUTO hook as live: EURUSD (in the
// watch list through the stand-in of the news API setting) pauses from 30 minutes before the payrolls
// at 01:00 to 15 minutes after, one cycle a minute. A history export has no calendar: the report says
// the blackout applied to nothing.
TEST_F(TesterRun, TheNewsBlackoutReplaysFromTheScenarioCalendarAndSaysWhenThereIsNone) {
  const fs::path file = dir_ / "news.json";
  std::ofstream(file) << R"({"default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002}],
    "calendar": [{"time": )" << kMonday + 3600 << R"(, "name": "Nonfarm Payrolls", "currency": "USD"},
                 {"time": )" << kMonday + 5400 << R"(, "name": "ECB Speech", "currency": "EUR", "importance": "low"}]})";
  TestOptions o;
  o.source = Source::Scenario;
  o.scenario = file;
  o.from = kMonday;
  o.to = kMonday + 7200;
  o.interval = 60;
  o.market_symbols = true;
  o.news_blackout = news_blackout_from_json(Json{{"enabled", true}, {"minutes_before", 30}, {"minutes_after", 15}});
  const Json news = report_json(run_test(o))["news_blackout"];
  EXPECT_EQ(news["calendar"], "scenario");
  EXPECT_EQ(news["events"], 1) << "the low-importance speech is below the blackout's importance";
  EXPECT_EQ(news["paused_cycles"], 45) << news.dump();  // 00:30:00 to 01:14:00, the cycles of 45 minutes
  EXPECT_EQ(news["note"], "");

  const fs::path history = dir_ / "hist-news";
  fs::create_directories(history / "Volatility 75 Index");
  std::ofstream(history / "Volatility 75 Index" / "M1.csv") << walk_export(kMonday - 31 * 86400, 32, 5);
  TestOptions h;
  h.source = Source::History;
  h.history = history;
  h.from = kMonday;
  h.to = kMonday + 3600;
  h.interval = 600;
  h.news_blackout = o.news_blackout;
  const Json none = report_json(run_test(h))["news_blackout"];
  EXPECT_EQ(none["calendar"], "none");
  EXPECT_EQ(none["paused_cycles"], 0);
  EXPECT_EQ(none["note"], "le blackout des annonces ne s'est applique a rien: un export d'historique n'a pas de "
                          "calendrier economique (seul un scenario en a un)");
  h.news_blackout.enabled = false;
  EXPECT_FALSE(report_json(run_test(h)).contains("news_blackout")) << "off: nothing in the report";
}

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

// Trade management replayed through the live pass: a manual buy of 1 lot at 1.10000 with its stop 500
// points below. At 01:00 the price is 600 points up: half the lot goes at 1R (a "partial" trade) and the
// trailing stop of 300 points comes to 1.10300; at 02:00 the price falls through it to 1.10200 (a gap:
// filled there), and the rest ends on the trailing stop.
TEST_F(TesterRun, TrailingStopAndScaleOutReplayWithTheirExitReasons) {
  std::string scenario = R"({"seed": 3, "default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1,
                 "commission_per_lot": 0, "swap_long": 0,
                 "ticks": [[@1H, 1.10600, 1.10602], [@2H, 1.10200, 1.10202]]}],
    "positions": [{"ticket": 901, "symbol": "EURUSD", "type": "buy", "volume": 1.0, "price_open": 1.10000,
                   "sl": 1.09500, "tp": 0, "magic": 750024, "time": @OPEN}],
    "deals": [{"ticket": 71, "order": 901, "time": @OPEN, "type": 0, "entry": 0, "magic": 750024,
               "position_id": 901, "volume": 1.0, "price": 1.10000}]})";
  for (const auto& [mark, value] : {std::pair<std::string, int64_t>{"@1H", kMonday + 3600}, {"@2H", kMonday + 7200},
                                    {"@OPEN", kMonday - 200}}) {
    for (size_t at = scenario.find(mark); at != std::string::npos; at = scenario.find(mark))
      scenario.replace(at, mark.size(), std::to_string(value));
  }
  std::ofstream(dir_ / "managed.json") << scenario;
  TestOptions o;
  o.source = Source::Scenario;
  o.scenario = dir_ / "managed.json";
  o.from = kMonday;
  o.to = kMonday + 86400;
  o.interval = 60;
  o.limits.break_even_r = 5.0;
  for (const auto& [key, value] : {std::pair<const char*, double>{"manage_trailing_points", 300},
                                   {"manage_scale_out_percent", 50}, {"manage_scale_out_r", 1}}) {
    ASSERT_TRUE(set_manage_option(o.manage, key, value));
  }
  const TestResult r = run_test(o);
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].exit_reason, "partial");
  EXPECT_DOUBLE_EQ(r.trades[0].volume, 0.5);
  EXPECT_NEAR(r.trades[0].profit, 300.0, 1e-6);
  EXPECT_EQ(r.trades[1].exit_reason, "trailing_stop");
  EXPECT_DOUBLE_EQ(r.trades[1].volume, 0.5);
  EXPECT_NEAR(r.trades[1].exit, 1.10200, 1e-9);
  EXPECT_NEAR(r.trades[1].profit, 100.0, 1e-6);
  const Json report = report_json(r);
  EXPECT_EQ(report["figures"]["exits"], (Json{{"partial", 1}, {"trailing_stop", 1}}));
  EXPECT_EQ(report["test"]["management"]["trailing_points"], 300.0);

  // Without management the same test has neither, and its report no management keys.
  const TestResult plain = run_test(scenario_options("UTC"));
  EXPECT_FALSE(report_json(plain)["test"].contains("management"));
  EXPECT_FALSE(report_json(plain)["figures"].contains("exits"));

  TestOptions bad = o;
  bad.manage.scale_out_percent = 150;
  EXPECT_THROW(run_test(bad), Error);
  EXPECT_THROW(set_manage_option(bad.manage, "manage_scale_out_break_even", 2), Error);
  EXPECT_FALSE(set_manage_option(bad.manage, "manage_unknown", 1));
}

// A scenario's pending orders replay on the simulated trade server: the buy limit fills at 01:00 when the
// ask comes down to it, and its position ends at its target at 02:00; the sell stop, never reached
// before its expiry at 03:00, gives no trade.
TEST_F(TesterRun, AScenariosPendingOrdersReplayOnTheTradeServer) {
  std::string scenario = R"({"seed": 3, "default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1,
                 "commission_per_lot": 0, "swap_long": 0,
                 "ticks": [[@1H, 1.09790, 1.09792], [@2H, 1.10400, 1.10402]]}],
    "orders": [{"ticket": 950, "symbol": "EURUSD", "type": 2, "volume_initial": 0.1, "volume_current": 0.1,
                "price_open": 1.09800, "sl": 1.09500, "tp": 1.10400, "magic": 750024},
               {"ticket": 951, "symbol": "EURUSD", "type": 5, "volume_initial": 0.1, "volume_current": 0.1,
                "price_open": 1.09000, "type_time": 2, "time_expiration": @3H, "magic": 750024}]})";
  for (const auto& [mark, value] : {std::pair<std::string, int64_t>{"@1H", kMonday + 3600}, {"@2H", kMonday + 7200},
                                    {"@3H", kMonday + 10800}}) {
    for (size_t at = scenario.find(mark); at != std::string::npos; at = scenario.find(mark))
      scenario.replace(at, mark.size(), std::to_string(value));
  }
  std::ofstream(dir_ / "pending.json") << scenario;
  TestOptions o;
  o.source = Source::Scenario;
  o.scenario = dir_ / "pending.json";
  o.from = kMonday;
  o.to = kMonday + 86400;
  o.interval = 60;
  o.limits.break_even_r = 5.0;
  const TestResult r = run_test(o);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].side, "BUY");
  EXPECT_LE(r.trades[0].entry, 1.09800);
  EXPECT_EQ(r.trades[0].open_time, kMonday + 3600);
  EXPECT_EQ(r.trades[0].exit_reason, "target");
  EXPECT_NEAR(r.trades[0].exit, 1.10400, 1e-9);
}

// The guard replays through the same code: the -500 gap on the second day passes the daily limit of 400
// (an account ended that day), while the total loss keeps its worst margin of 550.
TEST_F(TesterRun, TheGuardReportsEachRulesWorstMarginAndTheDayItEndedTheAccount) {
  TestOptions o = scenario_options("UTC", kMonday, kMonday + 86400 + 7200);
  o.guard_rules = Json{{"daily_loss", {{"value", 4.0}, {"unit", "percent"}}},
                       {"total_loss", {{"value", 10.0}, {"unit", "percent"}}},
                       {"actions", {{"close_all", true}}}};
  const TestResult r = run_test(o);
  ASSERT_TRUE(r.guard_on);
  ASSERT_EQ(r.guard.size(), 2u);
  EXPECT_EQ(r.guard[0].rule, "daily_loss");
  // 4 % of the second day's starting balance, 10050 after the first day's +50.
  EXPECT_NEAR(r.guard[0].limit, 402.0, 1e-6);
  EXPECT_NEAR(r.guard[0].worst_left, -98.0, 1e-6);
  EXPECT_EQ(r.guard[0].worst_day, "2026-01-06");
  EXPECT_EQ(r.guard[0].fired_day, "2026-01-06");
  EXPECT_EQ(r.guard[0].ended_day, "2026-01-06");
  EXPECT_EQ(r.guard[1].rule, "total_loss");
  EXPECT_NEAR(r.guard[1].worst_left, 550.0, 1e-6);
  EXPECT_EQ(r.guard[1].ended_day, "");
  EXPECT_EQ(r.guard_halts, 1);
  const Json report = report_json(r);
  EXPECT_EQ(report["guard"]["account_ended"], true);
  EXPECT_EQ(report["guard"]["rules"][0]["ended_day"], "2026-01-06");
  EXPECT_NE(report_html(r, std::nullopt).find("Garde du compte"), std::string::npos);
}

// A manual buy of 1 lot on EURUSD (1 USD a point) whose price slides 10 points every 10 minutes, from
// 00:10 to 16:50 UTC: 1000 USD lost by the end, past every shipped limit, without a gap.
std::string sliding_scenario(int64_t base) {
  std::string ticks;
  for (int i = 1; i <= 100; ++i) {
    const double bid = 1.10000 - 0.00010 * i;
    ticks += std::string(ticks.empty() ? "" : ", ") + "[" + std::to_string(base + 600 * i) + ", " +
             format_fixed(bid, 5) + ", " + format_fixed(bid + 0.00002, 5) + "]";
  }
  return R"({"seed": 3, "default_symbols": false,
    "symbols": [{"name": "EURUSD", "bid": 1.10000, "ask": 1.10002, "trade_tick_size": 0.00001, "trade_tick_value": 1, "commission_per_lot": 0, "swap_long": 0,
                 "ticks": [)" + ticks + R"(]}],
    "positions": [{"ticket": 901, "symbol": "EURUSD", "type": "buy", "volume": 1.0, "price_open": 1.10000, "sl": 1.08000,
                   "tp": 0, "magic": 750024, "time": )" + std::to_string(base - 200) + R"(}],
    "deals": [{"ticket": 71, "order": 901, "time": )" + std::to_string(base - 200) + R"(, "type": 0, "entry": 0, "magic": 750024,
               "position_id": 901, "volume": 1.0, "price": 1.10000}]})";
}

// "Done when", in the tester: each shipped preset, told to close everything, halts and closes before its
// limit on prices made to break it, so that the account is never ended.
TEST_F(TesterRun, EveryPresetClosesBeforeItsLimitOnASlidingPrice) {
  const fs::path file = dir_ / "sliding.json";
  std::ofstream(file) << sliding_scenario(kMonday);
  for (const guard::Preset& preset : guard::load_presets(VELTRANO_PRESETS_FILE)) {
    SCOPED_TRACE(preset.name);
    TestOptions o;
    o.source = Source::Scenario;
    o.scenario = file;
    o.from = kMonday;
    o.to = kMonday + 86400;
    o.interval = 300;
    o.limits.daily_loss_percent = 5.0;  // the money management's own stop stays out of the way
    Json rules = Json::parse(guard::rules_to_json(preset.rules).dump());
    rules["actions"]["close_all"] = true;
    o.guard_rules = rules;
    const TestResult r = run_test(o);
    ASSERT_FALSE(r.guard.empty());
    // The loss rule that fires first: the day's where the preset has one, else the total.
    const std::string first = preset.rules.daily_loss ? "daily_loss" : "total_loss";
    const auto it = std::find_if(r.guard.begin(), r.guard.end(), [&](const GuardRuleReport& g) { return g.rule == first; });
    ASSERT_NE(it, r.guard.end());
    const GuardRuleReport& loss = *it;
    EXPECT_EQ(loss.fired_day, "2026-01-05");
    EXPECT_EQ(loss.ended_day, "");
    EXPECT_GT(loss.worst_left, 0.0);
    for (const GuardRuleReport& g : r.guard) EXPECT_EQ(g.ended_day, "") << g.rule;
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_NE(r.trades[0].exit_reason, "end_of_test");
    EXPECT_LT(-r.trades[0].profit, loss.limit);
  }
}

TEST_F(TesterRun, TheTradingDayFollowsTheTestsZone) {
  // At UTC+12 the local day turns at 12:00 UTC: the pause lasts 10 hours, not 22.
  const TestResult r = run_test(scenario_options("+12:00"));
  EXPECT_EQ(r.stops_fired.at("daily_loss"), 1);
  EXPECT_EQ(r.stop_cycles.at("daily_loss"), 10 * 60);
}

TEST_F(TesterRun, TheDailyLossStopEndsAtTheLocalMidnightInEveryYearAndZone) {
  if (!fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no zone database";
  const fs::path slim = slim_zones();
  for (int64_t monday : kMondays) {
    for (const ZoneCase& zone : kZones) {
      if (zone.slim && slim.empty()) continue;
      SCOPED_TRACE(std::to_string(monday) + " " + zone.tz + (zone.slim ? " (slim)" : ""));
      const TestResult r = run_in(scenario_options(zone.tz, monday), zone.slim ? slim : fs::path());
      // The loss at 02:00 UTC stops AUTO TRADE until the local midnight that follows, by the system's zone.
      const SystemZone system(zone.system);
      const int64_t loss = monday + 7200;
      const int64_t resumes = SystemZone::midnight_after(loss);
      ASSERT_EQ(r.trades.size(), 2u);
      EXPECT_EQ(r.trades[1].close_time, loss);
      EXPECT_EQ(r.stops_fired.at("daily_loss"), 1);
      EXPECT_EQ(r.stop_cycles.at("daily_loss"), (resumes - loss) / 60);
      // The days are the local days from the start to the end, by the system's zone.
      std::vector<std::string> expected;
      for (int64_t t = monday; t < r.end; t = SystemZone::midnight_after(t)) expected.push_back(SystemZone::date_of(t));
      std::vector<std::string> dates;
      for (const DayResult& d : r.days) dates.push_back(d.date);
      EXPECT_EQ(dates, expected);
    }
  }
}

// The figures recomputed here from the report's own trades and days: net profit, win rate, profit
// factor, drawdown bounds, and each day's closing equity from the trades closed by its local midnight.
TEST_F(TesterRun, FiguresMatchARecomputationFromTheTradesOnExportsOfEveryYear) {
  if (!fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no zone database";
  const fs::path slim = slim_zones();
  int checked_days = 0;
  int64_t all_trades = 0;
  for (size_t y = 0; y < std::size(kMondays); ++y) {
    const int64_t first = kMondays[y] - 31 * 86400;  // the warm-up, then three days tested
    const fs::path folder = dir_ / ("hist" + std::to_string(y));
    fs::create_directories(folder / "Volatility 75 Index");
    std::ofstream(folder / "Volatility 75 Index" / "M1.csv") << walk_export(first, 34, static_cast<uint32_t>(y + 1));
    for (const ZoneCase& zone : kZones) {
      if (zone.slim && slim.empty()) continue;
      SCOPED_TRACE(std::to_string(kMondays[y]) + " " + zone.tz + (zone.slim ? " (slim)" : ""));
      TestOptions o;
      o.source = Source::History;
      o.history = folder;
      o.mode = Mode::Strategy;
      o.tz = zone.tz;
      o.limits.max_consecutive_losses = 10;
      const TestResult r = run_in(o, zone.slim ? slim : fs::path());
      ASSERT_EQ(r.start, kMondays[y]);
      ASSERT_EQ(r.end, kMondays[y] + 3 * 86400);
      const Json report = report_json(r);
      const Json& f = report["figures"];
      double net = 0, gross_profit = 0, gross_loss = 0, realized_peak = 0, realized_drawdown = 0, realized = 0;
      int64_t wins = 0;
      for (const Json& t : report["trades"]) {
        const double profit = t["profit"].get<double>();
        net += profit;
        if (profit > 0) ++wins, gross_profit += profit;
        if (profit < 0) gross_loss -= profit;
        realized += profit;
        realized_peak = std::max(realized_peak, realized);
        realized_drawdown = std::max(realized_drawdown, realized_peak - realized);
        EXPECT_LE(t["close_time"].get<std::string>(), report["test"]["to"].get<std::string>());
      }
      const auto n = static_cast<int64_t>(report["trades"].size());
      all_trades += n;
      EXPECT_NEAR(f["net_profit"].get<double>(), net, 0.01 * static_cast<double>(n) + 1e-9);
      EXPECT_EQ(f["trades"].get<int64_t>(), n);
      if (n > 0) {
        EXPECT_NEAR(f["win_rate"].get<double>(), 100.0 * static_cast<double>(wins) / static_cast<double>(n), 1e-4);
      }
      if (gross_loss > 0) {
        EXPECT_NEAR(f["profit_factor"].get<double>(), gross_profit / gross_loss, 1e-3);
      } else {
        EXPECT_TRUE(f["profit_factor"].is_null());
      }
      // The drawdown is read on the floating equity at every step: at least what the closes show.
      EXPECT_GE(f["max_drawdown"].get<double>() + 0.01, realized_drawdown);
      double curve_drawdown = 0;
      for (const Json& p : report["equity_curve"]) curve_drawdown = std::max(curve_drawdown, p[2].get<double>());
      EXPECT_GE(f["max_drawdown"].get<double>() + 0.01, curve_drawdown);

      const SystemZone system(zone.system);
      std::vector<std::string> expected;
      for (int64_t t = r.start; t < r.end; t = SystemZone::midnight_after(t)) expected.push_back(SystemZone::date_of(t));
      ASSERT_EQ(report["days"].size(), expected.size());
      for (size_t d = 0; d < expected.size(); ++d) {
        const Json& day = report["days"][d];
        EXPECT_EQ(day["date"], expected[d]);
      }
      // Each day's closing equity: the balance and the trades closed by its midnight, when no position
      // was open across that midnight.
      int64_t day_start = r.start;
      for (size_t d = 0; d < expected.size(); ++d) {
        const int64_t midnight = std::min(SystemZone::midnight_after(day_start), r.end);
        double closed = 0;
        bool floating = false;
        for (const Trade& t : r.trades) {
          if (t.close_time <= midnight) closed += t.profit;
          if (t.open_time <= midnight && t.close_time > midnight) floating = true;
        }
        if (!floating) {
          EXPECT_NEAR(report["days"][d]["equity"].get<double>(), r.start_balance + closed, 0.011) << expected[d];
          ++checked_days;
        }
        day_start = midnight;
      }
      EXPECT_NEAR(report["days"].back()["equity"].get<double>(), f["end_equity"].get<double>(), 0.005);
    }
  }
  EXPECT_GT(all_trades, 0);
  EXPECT_GT(checked_days, 0);
}

TEST_F(TesterRun, WaitsAtThePerSymbolLimitCountUnderThePositionLimits) {
  // Three AUTO positions at most, one a symbol, two symbols: both symbols full is a wait, not a stop of
  // the global limit, and it is the per-symbol limit that holds.
  TestOptions o;
  o.symbols = {"Volatility 75 Index", "Boom 500 Index"};
  o.days = 3;
  o.limits.max_auto_positions = 3;
  o.limits.max_auto_positions_per_symbol = 1;
  const TestResult r = run_test(o);
  ASSERT_GT(r.states.count("WAITING"), 0u);
  const auto held = [&](const char* stop) { return r.stop_cycles.count(stop) ? r.stop_cycles.at(stop) : 0; };
  const auto state = [&](const char* name) { return r.states.count(name) ? r.states.at(name) : 0; };
  EXPECT_EQ(held("position_limits") + held("cooldown"), state("POSITION_LIMIT") + state("WAITING"));
  EXPECT_GT(held("position_limits"), state("POSITION_LIMIT"));
}

TEST_F(TesterRun, SymbolsAutoTradeNeverTakesAreSaid) {
  TestOptions o;
  o.symbols = {"EURUSD", "Volatility 75 Index", "XAUUSD"};
  o.days = 1;
  o.interval = 3600;
  const TestResult r = run_test(o);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("EURUSD, XAUUSD"), std::string::npos) << r.warnings[0];
  EXPECT_EQ(r.warnings[0].find("Volatility"), r.warnings[0].find("Volatility, Boom"));  // only in the explanation
  EXPECT_EQ(report_json(r)["warnings"], Json::array({r.warnings[0]}));
  o.symbols = {"Volatility 75 Index"};
  EXPECT_TRUE(run_test(o).warnings.empty());
}

TEST_F(TesterRun, StrategyStepsStayWithinThePeriod) {
  // Ending at a midnight: no evaluation one second after it, no extra day, nothing closed after it.
  TestOptions o;
  o.mode = Mode::Strategy;
  o.from = kMonday;
  o.to = kMonday + 86400;
  const TestResult r = run_test(o);
  EXPECT_EQ(r.cycles, 1440);
  ASSERT_EQ(r.days.size(), 1u);
  EXPECT_EQ(r.curve.back().time, kMonday + 86400);
  for (const Trade& t : r.trades) EXPECT_LE(t.close_time, kMonday + 86400);
  // A stop 30 s before midnight, between two strategy steps (at :01): the loss belongs to its own day.
  TestOptions late = scenario_options("UTC", kMonday, kMonday + 86400 - 30);
  late.mode = Mode::Strategy;
  const TestResult l = run_test(late);
  ASSERT_EQ(l.days.size(), 2u);
  EXPECT_EQ(l.trades.back().close_time, kMonday + 86400 - 30);
  EXPECT_DOUBLE_EQ(l.days[0].equity, 9550.0);
  EXPECT_DOUBLE_EQ(l.days[1].equity, 9550.0);

  o.mode = Mode::Auto;
  o.interval = 7000;  // does not divide the day: the last cycle at 12 x 7000 s
  const TestResult a = run_test(o);
  EXPECT_EQ(a.cycles, 12);
  EXPECT_EQ(a.days.size(), 1u);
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
  EXPECT_EQ(s.cycles, 2 * 1440 * 2);  // every M1 close of the two days, each symbol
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

// The tester's terminal tells the replayed symbol's trading sessions (its catalogue symbol's): on a
// Saturday the forex market is closed to the ticket, with its reopening on Sunday at 22:00 UTC.
TEST_F(TesterRun, TheTestersTerminalTellsTheTradingSessions) {
  const int64_t saturday = 1768046400;  // 2026-01-10 12:00 UTC
  ManualClock clock{static_cast<double>(saturday), 0};
  auto terminal = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"seed": 11, "default_symbols": false, "symbols": [{"name": "EURUSD", "visible": true}],
                 "account": {"login": 7001, "password": "tester", "balance": 10000, "logged_in": true}})");
  TradingApiDeps deps;
  deps.config_folder = dir_ / "sessions";
  sim::SimulatedTerminal& term = *terminal;
  deps.gateway_factory = [&term](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
    return std::make_unique<MT5Gateway>(std::make_unique<ForwardingTerminal>(term), c);
  };
  deps.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  TradingApi api(clock, std::move(deps), /*start_worker=*/false);
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.server = "Veltrano-Demo";
  fields.login = 7001;
  ASSERT_TRUE(api._connect(BrokerConfig(fields), "tester").value("connected", false));
  const Json quote = api.symbol_quote("EURUSD");
  EXPECT_EQ(quote["market_open"], false) << quote.dump();
  EXPECT_EQ(quote["next_open"], saturday + 34 * 3600) << quote.dump();
  api.shutdown();
}

// The tester's refresh (refresh_state) leaves the simulated market where the page's refresh (snapshot)
// leaves it: a market read late plays the minutes it missed coarsely, so the refresh must read the
// prices as the dashboard's chart does, or a long test's prices change.
TEST_F(TesterRun, TheTestersRefreshLeavesTheMarketAsTheDashboardsDoes) {
  struct Side {
    ManualClock clock{static_cast<double>(kMonday), 0};
    std::unique_ptr<sim::SimulatedTerminal> terminal;
    std::unique_ptr<TradingApi> api;
  };
  auto open = [this](Side& side, const std::string& name) {
    side.terminal = sim::SimulatedTerminal::from_scenario_json(
        side.clock, R"({"seed": 11, "default_symbols": false, "symbols": [{"name": "Volatility 75 Index"}],
                       "account": {"login": 7001, "password": "tester", "balance": 10000, "logged_in": true}})");
    TradingApiDeps deps;
    deps.config_folder = dir_ / name;
    sim::SimulatedTerminal& term = *side.terminal;
    deps.gateway_factory = [&term](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      return std::make_unique<MT5Gateway>(std::make_unique<ForwardingTerminal>(term), c);
    };
    deps.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    side.api = std::make_unique<TradingApi>(side.clock, std::move(deps), /*start_worker=*/false);
    BrokerConfigFields fields;
    fields.platform = "MT5";
    fields.server = "Veltrano-Demo";
    fields.login = 7001;
    ASSERT_TRUE(side.api->_connect(BrokerConfig(fields), "tester").value("connected", false));
  };
  Side page, tester;
  open(page, "page");
  open(tester, "tester");
  // Five hours of refreshes alone, then the minutes of both markets.
  for (int i = 0; i < 60; ++i) {
    page.clock.advance(300);
    tester.clock.advance(300);
    (void)page.api->snapshot("Volatility 75 Index");
    tester.api->refresh_state("Volatility 75 Index");
  }
  const auto a = page.terminal->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_M1, 0, 300);
  const auto b = tester.terminal->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_M1, 0, 300);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].time, (*b)[i].time);
    EXPECT_EQ((*a)[i].close, (*b)[i].close) << i;
    EXPECT_EQ((*a)[i].tick_volume, (*b)[i].tick_volume) << i;
  }
  page.api->shutdown();
  tester.api->shutdown();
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
  // Out of range, however large: an interval of 1e10 s would ask for centuries of prices.
  for (double interval : {0.1, 86400.5, 1e10, 1e308}) {
    o.interval = interval;
    EXPECT_THROW(run_test(o), Error) << interval;
  }
  o.interval = 30;
  o.balance = 1e300;
  EXPECT_THROW(run_test(o), Error);
  o.balance = 10000;
  o.days = 3661;
  EXPECT_THROW(run_test(o), Error);
  o.days = 90;
  o.tz = "Nowhere/Atlantis";
  EXPECT_THROW(run_test(o), Error);
  o.tz = "UTC";
  o.from = kMonday;
  o.to = kMonday;
  EXPECT_THROW(run_test(o), Error);
}

}  // namespace
}  // namespace veltrano::tester
