// The guard's rules on sequences of readings: each base of the daily loss, static and trailing total loss,
// a buffer reached by a floating loss alone, a gap past the limit, resets in a named zone across summer
// time, halts that outlive a restart, and the balance's history rebuilt from the deals of an off time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock.h"
#include "guard/evaluation.h"
#include "guard/state.h"
#include "support/temp_folder.h"

namespace veltrano::guard {
namespace {

constexpr double kHour = 3600.0;
constexpr double kMonday = 1772409600.0;  // 2026-03-02 00:00:00 UTC

Deal closed(double time, double profit, double commission = 0.0, double swap = 0.0) {
  return {time, true, profit, commission, swap};
}
Deal opened(double time) { return {time, false, 0.0, 0.0, 0.0}; }

// Feeds readings in order as the protection passes would, keeping the state between them and handing the
// evaluation the deals it asks for.
class Account {
 public:
  explicit Account(Rules rules, ResetRule reset = {}) : rules_(std::move(rules)), day_(reset, clock_) {
    rules_.reset = reset;
  }

  Evaluation read(double at, double balance, double equity) {
    DealHistory history{true, deals_needed_from(state_, day_, at), {}};
    for (const Deal& d : deals_) {
      if (d.time >= history.from && d.time <= at) history.deals.push_back(d);
    }
    Evaluation e = evaluate(rules_, day_, {true, balance, equity}, history, at, state_);
    state_ = e.state;
    return e;
  }
  void deal(const Deal& d) { deals_.push_back(d); }

  GuardState state_;
  Rules rules_;
  ManualClock clock_{kMonday, 0};
  GuardDay day_;
  std::vector<Deal> deals_;
};

const RuleFigures& figures(const Evaluation& e, const std::string& rule) {
  const auto it = std::find_if(e.rules.begin(), e.rules.end(), [&](const RuleFigures& f) { return f.rule == rule; });
  if (it == e.rules.end()) throw std::runtime_error("pas de regle " + rule);
  return *it;
}

Rules daily(double percent, DailyBase base) {
  Rules r;
  r.daily_loss = DailyLossRule{{percent, Unit::Percent}, base};
  r.initial_balance = 10000.0;
  return r;
}

Rules total(TotalLossMode mode, TrailingFrom from = TrailingFrom::Balance, bool lock = false) {
  Rules r;
  r.total_loss = TotalLossRule{{10.0, Unit::Percent}, mode, from, lock};
  r.initial_balance = 10000.0;
  return r;
}

// One row: a reading a minute before midnight with the evening's equity (balance 10000), readings
// (balance, equity) an hour apart from a minute after it, and what the last one answers for the rule.
struct Row {
  const char* name;
  Rules rules;
  double evening;
  std::vector<std::pair<double, double>> readings;
  const char* rule;
  double limit;
  double used;
  bool fired;
  bool breached;
};

TEST(GuardRules, LimitsOnTheirBases) {
  const Rules higher = daily(5.0, DailyBase::HigherOfBalanceEquity);
  const Rules start = daily(5.0, DailyBase::DayStartBalance);
  const std::vector<Row> rows = {
      // 5 % of 10000 = 500, acting at 80 %: 400. The loss is floating only: no deal closed.
      {"floating loss below the buffer", start, 10000, {{10000, 9650}}, "daily_loss", 500, 350, false, false},
      {"floating loss reaches the buffer", start, 10000, {{10000, 9650}, {10000, 9600}}, "daily_loss", 500, 400, true, false},
      {"a gap jumps past the limit", start, 10000, {{10000, 9300}}, "daily_loss", 500, 700, true, true},
      // The evening before ended with a floating profit of 300 which the reset saw: base 10300.
      {"higher base counts the reset's equity", higher, 10300, {{10000, 10300}, {10000, 9888}}, "daily_loss", 515, 412,
       true, false},
      {"starting balance ignores it", start, 10300, {{10000, 10300}, {10000, 9888}}, "daily_loss", 500, 112, false, false},
      // Static: floor 9000 whatever the balance reached.
      {"static total after a gain", total(TotalLossMode::Static), 10000, {{11000, 11000}, {11000, 10100}}, "total_loss",
       1000, -100, false, false},
      // Trailing from the balance: peak 11000, floor 10000.
      {"trailing balance", total(TotalLossMode::Trailing), 10000, {{11000, 11000}, {11000, 10100}}, "total_loss", 1000, 900,
       true, false},
      {"trailing past its floor", total(TotalLossMode::Trailing), 10000, {{11500, 11500}, {11500, 10300}}, "total_loss",
       1000, 1200, true, true},
      {"trailing locked at the initial balance", total(TotalLossMode::Trailing, TrailingFrom::Balance, true), 10000,
       {{11500, 11500}, {11500, 10300}}, "total_loss", 1000, 700, false, false},
      // An equity peak of 11800 that the balance never reached.
      {"trailing equity keeps the floating peak", total(TotalLossMode::Trailing, TrailingFrom::Equity), 10000,
       {{11000, 11800}, {11000, 11000}}, "total_loss", 1000, 800, true, false},
      {"trailing balance does not", total(TotalLossMode::Trailing), 10000, {{11000, 11800}, {11000, 11000}}, "total_loss",
       1000, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Account account(row.rules);
    // The evening before: the reset at midnight is watched.
    account.read(kMonday - 60, 10000, row.evening);
    Evaluation last;
    for (size_t i = 0; i < row.readings.size(); ++i) {
      last = account.read(kMonday + 60 + i * kHour, row.readings[i].first, row.readings[i].second);
    }
    ASSERT_TRUE(last.complete) << last.message;
    const RuleFigures& f = figures(last, row.rule);
    EXPECT_NEAR(f.limit, row.limit, 1e-9);
    EXPECT_NEAR(f.used, row.used, 1e-9);
    EXPECT_NEAR(f.left, row.limit - row.used, 1e-9);
    EXPECT_EQ(f.fired, row.fired);
    EXPECT_EQ(f.breached, row.breached);
    EXPECT_EQ(last.due.stop_auto, row.fired);
    EXPECT_EQ(f.reason.empty(), !row.fired);
    if (row.breached) {
      EXPECT_NE(f.reason.find("depassee"), std::string::npos) << f.reason;
    }
  }
}

TEST(GuardRules, CommissionsAndSwapsOfTheDayCountAgainstTheDailyLoss) {
  Account account(daily(5.0, DailyBase::DayStartBalance));
  account.read(kMonday + 60, 10000, 10000);
  // A closed loss of 300 with 50 of commission and 50 of swap; the balance shows the 400 net.
  account.deal(closed(kMonday + 2 * kHour, -300, -50, -50));
  const Evaluation e = account.read(kMonday + 3 * kHour, 9600, 9600);
  const RuleFigures& f = figures(e, "daily_loss");
  EXPECT_DOUBLE_EQ(f.limit, 500);  // of the day's starting balance, 10000, rebuilt from the deal
  EXPECT_DOUBLE_EQ(f.used, 400);
  EXPECT_TRUE(f.fired);
  const nlohmann::ordered_json j = evaluation_to_json(e);
  EXPECT_EQ(j["rules"][0]["rule"], "daily_loss");
  EXPECT_DOUBLE_EQ(j["rules"][0]["buffer_share"].get<double>(), 1.0);
  EXPECT_EQ(j["due"]["stop_auto"], true);
  EXPECT_EQ(j["reasons"][0], f.reason);
}

TEST(GuardRules, TheResetsEquityIsUnknownWhenTheProgramWasOff) {
  const struct {
    const char* name;
    double before;  // the last reading of the evening, before midnight
    double after;   // the first reading of the day
  } rows[] = {{"off before the reset", kMonday - 5 * kHour, kMonday + kHour},
              {"off from just before the reset", kMonday - 60, kMonday + 5 * kHour}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Account account(daily(5.0, DailyBase::HigherOfBalanceEquity));
    account.read(row.before, 10000, 10300);
    const Evaluation e = account.read(row.after, 10000, 9900);
    const RuleFigures& f = figures(e, "daily_loss");
    EXPECT_DOUBLE_EQ(f.limit, 500);  // the starting balance, not a guessed 10300 nor the late 9900
    EXPECT_FALSE(f.note.empty());
    EXPECT_FALSE(e.state.day_start_equity.has_value());
  }
}

TEST(GuardActions, AHaltKeepsItsActionsAndEndsAtTheResetOrWithTheUser) {
  struct {
    const char* name;
    HaltUntil until;
    bool stopped_next_day;
  } rows[] = {{"until the user resumes", HaltUntil::UserResume, true}, {"until the next reset", HaltUntil::NextReset, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rules rules = daily(5.0, DailyBase::DayStartBalance);
    rules.actions = {true, true, row.until};
    Account account(rules);
    account.read(kMonday + 60, 10000, 10000);
    const Evaluation hit = account.read(kMonday + kHour, 10000, 9550);
    ASSERT_EQ(hit.new_halts.size(), 1u);
    EXPECT_TRUE(hit.due.stop_auto && hit.due.refuse_manual && hit.due.close_all);
    // Closed at 9560: one halt, not a second one, and it holds for the day.
    account.deal(closed(kMonday + kHour + 10, -440));
    const Evaluation after = account.read(kMonday + 2 * kHour, 9560, 9560);
    EXPECT_TRUE(after.new_halts.empty());
    EXPECT_TRUE(after.due.stop_auto && after.due.refuse_manual);
    // A new day starts from 9560 with nothing lost.
    const Evaluation next = account.read(kMonday + 25 * kHour, 9560, 9560);
    EXPECT_FALSE(figures(next, "daily_loss").fired);
    EXPECT_EQ(next.due.stop_auto, row.stopped_next_day);
    const Evaluation resumed =
        evaluate(account.rules_, account.day_, {true, 9560, 9560}, {true, kMonday + 24 * kHour, {}},
                 kMonday + 25 * kHour + 60, resume(account.state_));
    EXPECT_FALSE(resumed.due.stop_auto);
  }
}

TEST(GuardActions, AResumedLimitStillReachedFiresAgain) {
  Account account(daily(5.0, DailyBase::DayStartBalance));
  account.read(kMonday + 60, 10000, 10000);
  account.read(kMonday + kHour, 10000, 9550);
  account.state_ = resume(account.state_);
  const Evaluation again = account.read(kMonday + 2 * kHour, 10000, 9560);
  EXPECT_EQ(again.new_halts.size(), 1u);
  EXPECT_TRUE(again.due.stop_auto);
}

TEST(GuardActions, ARestartDuringAHaltKeepsIt) {
  testing::TempFolder folder;
  Rules rules = daily(5.0, DailyBase::DayStartBalance);
  rules.actions.refuse_manual = true;
  {
    Account account(rules);
    account.state_.server = "Demo-Server";
    account.state_.login = 42;
    account.read(kMonday + 60, 10000, 10000);
    account.read(kMonday + kHour, 10000, 9500);
    GuardStateStore(folder.path()).save(account.state_);
  }
  Account restarted(rules);
  restarted.state_ = GuardStateStore(folder.path()).load("Demo-Server", 42);
  ASSERT_EQ(restarted.state_.halts.size(), 1u);
  // Back after an hour off, the equity recovered: the halt made before still stops and refuses.
  const Evaluation e = restarted.read(kMonday + 2 * kHour, 10000, 10000);
  EXPECT_TRUE(e.new_halts.empty());
  EXPECT_TRUE(e.due.stop_auto);
  EXPECT_TRUE(e.due.refuse_manual);
  EXPECT_FALSE(e.due.close_all);
  EXPECT_EQ(e.reasons.size(), 1u);
}

TEST(GuardReading, AFailedOrPartialReadDecidesNothing) {
  Rules rules = daily(5.0, DailyBase::DayStartBalance);
  rules.actions.close_all = true;
  Account account(rules);
  account.read(kMonday + 60, 10000, 10000);
  account.read(kMonday + kHour, 10000, 9500);  // fired: a close-all halt in force
  const GuardState before = account.state_;
  const double at = kMonday + 2 * kHour;
  const double from = deals_needed_from(before, account.day_, at);
  const struct {
    const char* name;
    AccountReading reading;
    DealHistory history;
  } rows[] = {
      {"account not read", {false, 10000, 9000}, {true, from, {}}},
      {"equity not a number", {true, 10000, std::nan("")}, {true, from, {}}},
      {"history not read whole", {true, 10000, 9000}, {false, from, {}}},
      {"history too short", {true, 10000, 9000}, {true, kMonday + 90 * 60, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Evaluation e = evaluate(rules, account.day_, row.reading, row.history, at, before);
    EXPECT_FALSE(e.complete);
    EXPECT_EQ(e.message.rfind("lecture incomplete", 0), 0u) << e.message;
    EXPECT_TRUE(e.rules.empty());
    EXPECT_TRUE(e.new_halts.empty());
    EXPECT_FALSE(e.due.close_all);  // never closes on what it could not read
    EXPECT_TRUE(e.due.stop_auto);   // the halt made on a good reading holds
    EXPECT_EQ(state_to_json(e.state), state_to_json(before));
  }
}

TEST(GuardHistory, TheOffTimeIsRebuiltFromTheDealsAndUnseenPeaksStayUnknown) {
  Rules rules = total(TotalLossMode::Trailing);
  rules.largest_day = LargestDayRule{50.0, false};
  Account account(rules);
  account.read(kMonday + kHour, 10000, 10000);
  // Off for 29 hours: +800 on Monday, -600 on Tuesday, nobody watching.
  account.deal(opened(kMonday + 4 * kHour));
  account.deal(closed(kMonday + 5 * kHour, 800));
  account.deal(opened(kMonday + 27 * kHour));
  account.deal(closed(kMonday + 28 * kHour, -600));
  const Evaluation e = account.read(kMonday + 30 * kHour, 10200, 10200);
  ASSERT_TRUE(e.complete) << e.message;
  EXPECT_DOUBLE_EQ(*e.state.highest_balance, 10800);  // the balance after Monday's deal
  EXPECT_DOUBLE_EQ(*e.state.highest_equity, 10200);   // only what was read
  ASSERT_EQ(e.state.unseen.size(), 1u);
  EXPECT_DOUBLE_EQ(e.state.unseen[0].from, kMonday + kHour);
  const RuleFigures& t = figures(e, "total_loss");
  EXPECT_DOUBLE_EQ(t.used, 600);  // floor 9800 under the 10800 peak
  const int64_t monday = account.day_.day_of(kMonday);
  EXPECT_EQ(e.state.days_traded, (std::set<int64_t>{monday, monday + 1}));
  EXPECT_DOUBLE_EQ(e.state.day_results.at(monday), 800);
  EXPECT_DOUBLE_EQ(e.state.day_results.at(monday + 1), -600);

  Rules by_equity = total(TotalLossMode::Trailing, TrailingFrom::Equity);
  const Evaluation eq = evaluate(by_equity, account.day_, {true, 10200, 10200}, {true, kMonday, account.deals_},
                                 kMonday + 31 * kHour, e.state);
  EXPECT_NE(figures(eq, "total_loss").note.find("inconnus"), std::string::npos);
}

TEST(GuardRules, TargetDaysAndTheLargestDay) {
  Rules rules;
  rules.initial_balance = 10000.0;
  rules.profit_target = Amount{10.0, Unit::Percent};
  rules.min_trading_days = 4;
  rules.largest_day = LargestDayRule{50.0, true};
  Account account(rules);
  account.read(kMonday + 60, 10000, 10000);
  const double days[] = {600, 200, 200};
  double balance = 10000;
  Evaluation e;
  for (int d = 0; d < 3; ++d) {
    account.deal(closed(kMonday + d * 24 * kHour + 2 * kHour, days[d]));
    balance += days[d];
    // An open position's loss keeps the target from counting as reached on the last day.
    e = account.read(kMonday + d * 24 * kHour + 3 * kHour, balance, d == 2 ? balance - 1 : balance);
  }
  EXPECT_DOUBLE_EQ(figures(e, "profit_target").used, 1000);
  EXPECT_FALSE(figures(e, "profit_target").fired);
  EXPECT_DOUBLE_EQ(figures(e, "min_trading_days").used, 3);
  EXPECT_DOUBLE_EQ(figures(e, "min_trading_days").left, 1);
  const RuleFigures& largest = figures(e, "largest_day_share");
  EXPECT_DOUBLE_EQ(largest.used, 60);
  EXPECT_TRUE(largest.fired);
  EXPECT_TRUE(e.due.stop_auto);
  EXPECT_TRUE(e.new_halts.empty());  // recomputed each time, never a halt

  e = account.read(kMonday + 2 * 24 * kHour + 4 * kHour, balance, balance);
  EXPECT_TRUE(figures(e, "profit_target").fired);
  ASSERT_EQ(e.new_halts.size(), 1u);
  EXPECT_EQ(e.new_halts[0].rule, "profit_target");
  EXPECT_FALSE(e.due.close_all);
}

// 2026: New York goes to summer time on Sunday 8 March and back on Sunday 1 November, both at 02:00, so
// its 17:00 reset moves from 22:00 to 21:00 UTC and back.
TEST(GuardDayBounds, ResetAt17NewYorkAcrossSummerTime) {
  ManualClock clock;
  const GuardDay day({17 * 60, "America/New_York"}, clock);
  const struct {
    const char* date;
    double reset_utc;
  } rows[] = {
      {"2026-03-06", 1772834400.0},  // Friday 22:00Z
      {"2026-03-07", 1772920800.0},  // Saturday 22:00Z
      {"2026-03-08", 1773003600.0},  // Sunday 21:00Z, the first in summer time
      {"2026-03-09", 1773090000.0},  // Monday 21:00Z
      {"2026-10-31", 1793480400.0},  // Saturday 21:00Z
      {"2026-11-01", 1793570400.0},  // Sunday 22:00Z, back in standard time
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.date);
    const int64_t d = GuardDay::date_day(row.date, "test");
    EXPECT_DOUBLE_EQ(day.start_of(d), row.reset_utc);
    EXPECT_EQ(day.day_of(row.reset_utc), d);
    EXPECT_EQ(day.day_of(row.reset_utc - 1), d - 1);
    EXPECT_EQ(GuardDay::date_text(d), row.date);
  }
  // 02:30 does not exist in New York on 8 March: that day starts when the clocks jump, at 07:00Z.
  const GuardDay skipped({2 * 60 + 30, "America/New_York"}, clock);
  const int64_t sunday = GuardDay::date_day("2026-03-08", "test");
  EXPECT_DOUBLE_EQ(skipped.start_of(sunday), 1772953200.0);
  EXPECT_EQ(skipped.day_of(1772953200.0 - 1), sunday - 1);
  // A halt made just before Sunday's reset ends at 21:00Z, an hour earlier than the day before.
  Rules rules = daily(5.0, DailyBase::DayStartBalance);
  rules.actions.halt_until = HaltUntil::NextReset;
  Account account(rules, {17 * 60, "America/New_York"});
  account.read(1773003600.0 - 2 * kHour, 10000, 10000);
  const Evaluation hit = account.read(1773003600.0 - 60, 10000, 9500);
  ASSERT_EQ(hit.new_halts.size(), 1u);
  EXPECT_DOUBLE_EQ(*hit.new_halts[0].until, 1773003600.0);
  account.deal(closed(1773003600.0 - 30, -500));
  EXPECT_FALSE(account.read(1773003600.0 + 60, 9500, 9500).due.stop_auto);
}

TEST(GuardDayBounds, LocalMidnightFollowsTheMachinesClock) {
  ManualClock clock(kMonday, 3600);  // UTC+1
  const GuardDay day({}, clock);
  EXPECT_DOUBLE_EQ(day.start_of(day.day_of(kMonday + kHour)), kMonday - kHour);
  EXPECT_EQ(day.day_of(kMonday - kHour), day.day_of(kMonday - kHour + 1));
  EXPECT_EQ(day.day_of(kMonday - kHour - 1) + 1, day.day_of(kMonday - kHour));
}

}  // namespace
}  // namespace veltrano::guard
