// Money management of MT5Gateway against the fake terminal: performance figures, the risk guard's steps in
// their order, the two volume roundings and the count of automatic positions.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "gateway_fixture.h"

namespace veltrano {
namespace {

// 2026-01-02 10:00 UTC, on a clock three hours east of UTC: the local day began at 2026-01-01 21:00 UTC.
constexpr double kNow = 1767348000.0;
constexpr int64_t kOffset = 3 * 3600;
constexpr double kLocalMidnight = kNow - 13 * 3600;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

mt5::Deal closed(double profit, double at = kNow - 60, double commission = 0.0, double swap = 0.0) {
  mt5::Deal d;
  d.entry = mt5::DEAL_ENTRY_OUT;
  d.profit = profit;
  d.commission = commission;
  d.swap = swap;
  d.time = static_cast<int64_t>(at);
  return d;
}

mt5::Deal auto_entry(int64_t position_id, int64_t order, int64_t ticket, int64_t magic = AUTO_MAGIC) {
  mt5::Deal d;
  d.entry = mt5::DEAL_ENTRY_IN;
  d.magic = magic;
  d.position_id = position_id;
  d.order = order;
  d.ticket = ticket;
  d.time = static_cast<int64_t>(kNow - 600);
  return d;
}

class RiskTest : public GatewayTest {
 protected:
  RiskTest() {
    clock.set_wall(kNow);
    clock.set_utc_offset(kOffset);
    term->account->balance = 100000.0;
    term->account->equity = 100000.0;
    mt5::SymbolInfo s = fakes::FakeTerminal::symbol("EURUSD", 2);
    term->add_symbol(s, 100.0, 100.02);
  }
  mt5::SymbolInfo& symbol() { return term->symbols->front(); }
  std::string volume_error(double entry, double stop, double risk) {
    try {
      gateway->risk_volume("eurusd", entry, stop, risk);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
  std::string normalize_error(double volume) {
    try {
      gateway->normalize_volume("eurusd", volume);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(RiskTest, PerformanceWithoutClosedDealsIsAllZero) {
  term->deals = {auto_entry(1, 1, 1)};  // an opening deal is no result
  mt5::Deal no_entry;                     // a record without entry counts as -1
  no_entry.profit = 500;
  term->deals.push_back(no_entry);
  EXPECT_EQ(gateway->performance_metrics(30).dump(),
            R"({"net_profit":0.0,"win_rate":0.0,"profit_factor":0.0,"drawdown":0.0,"roi":0.0,"trades":0.0})");
  ASSERT_EQ(term->deal_ranges.size(), 1u);
  EXPECT_EQ(term->deal_ranges[0].first, kNow - 30 * 86400.0);
  EXPECT_EQ(term->deal_ranges[0].second, kNow);
}

TEST_F(RiskTest, PerformanceFiguresFollowTheNetResults) {
  struct Row {
    const char* name;
    std::vector<mt5::Deal> deals;
    double balance;
    double net_profit, win_rate, profit_factor, drawdown, roi, trades;
  };
  const std::vector<Row> rows = {
      // -50 then +100: the starting 0 is a peak, so the first loss is a drawdown of 50 on a base of 1000.
      {"loss_then_win", {closed(-50), closed(100)}, 1050, 50, 50, 2, 5, 5, 2},
      {"wins_only", {closed(30), closed(20)}, 1050, 50, 100, 50, 0, 5, 2},
      // commission and swap are part of each result: 10 - 3 - 1 = 6 and 0 - 4 + 1 = -3
      {"net_of_costs", {closed(10, kNow - 60, -3, -1), closed(0, kNow - 30, -4, 1)}, 1003, 3, 50, 2, 0.3, 0.3, 2},
      // a balance of 100 after 150 of profit: the base stops at 0.01
      {"base_floor", {closed(150)}, 100, 150, 100, 150, 0, 1.5e6, 1},
      {"zero_result_is_not_a_win", {closed(0), closed(-10)}, 990, -10, 0, 0, 10.0 / 1000 * 100, -1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    term->deals = row.deals;
    term->account->balance = row.balance;
    const Json m = gateway->performance_metrics(30);
    EXPECT_DOUBLE_EQ(m["net_profit"].get<double>(), row.net_profit);
    EXPECT_DOUBLE_EQ(m["win_rate"].get<double>(), row.win_rate);
    EXPECT_DOUBLE_EQ(m["profit_factor"].get<double>(), row.profit_factor);
    EXPECT_DOUBLE_EQ(m["drawdown"].get<double>(), row.drawdown);
    EXPECT_DOUBLE_EQ(m["roi"].get<double>(), row.roi);
    EXPECT_DOUBLE_EQ(m["trades"].get<double>(), row.trades);
  }
}

TEST_F(RiskTest, PerformanceWithoutAccountOrDealsStillAnswers) {
  term->deals = {closed(-5)};
  term->refuse("account_info");
  // balance 0, base max(0 + 5, 0.01) = 5
  EXPECT_DOUBLE_EQ(gateway->performance_metrics(30)["roi"].get<double>(), -100.0);
  term->refuse("history_deals_get");
  EXPECT_EQ(gateway->performance_metrics(30)["trades"].get<double>(), 0.0);
}

struct GuardCase {
  const char* name;
  double daily_loss_percent = 3.0;
  int max_consecutive = 3;
  int max_daily_auto = 0;
  double balance = 100000.0;
  double equity = 100000.0;
  double margin_level = 0.0;
  std::vector<mt5::Deal> deals;
  Outcome expected;
};

const Outcome kAllowed{true, "Risque autorise"};

std::vector<GuardCase> guard_cases() {
  std::vector<GuardCase> rows;
  auto row = [&](const char* name) -> GuardCase& {
    rows.push_back(GuardCase{});
    rows.back().name = name;
    rows.back().expected = kAllowed;
    return rows.back();
  };
  const Outcome bad_limit{false, "Limite de perte journaliere invalide"};
  const Outcome bad_params{false, "Parametres de money management invalides"};
  const Outcome daily{false, "Limite de perte journaliere atteinte"};
  const Outcome run3{false, "3 pertes consecutives: AUTO TRADE suspendu"};

  row("limit_below_range").daily_loss_percent = 0.05;
  rows.back().expected = bad_limit;
  row("limit_nan").daily_loss_percent = kNaN;
  rows.back().expected = bad_limit;
  row("limit_infinite").daily_loss_percent = std::numeric_limits<double>::infinity();
  rows.back().expected = bad_limit;
  row("limit_above_range").daily_loss_percent = 10.01;
  rows.back().expected = bad_limit;
  row("limit_at_upper_bound").daily_loss_percent = 10.0;
  row("limit_at_lower_bound").daily_loss_percent = 0.1;
  // An invalid limit is reported before invalid money-management figures.
  row("limit_checked_first").daily_loss_percent = 0.0;
  rows.back().max_consecutive = 0;
  rows.back().expected = bad_limit;
  row("consecutive_zero").max_consecutive = 0;
  rows.back().expected = bad_params;
  row("consecutive_21").max_consecutive = 21;
  rows.back().expected = bad_params;
  row("consecutive_20").max_consecutive = 20;
  row("daily_auto_negative").max_daily_auto = -1;
  rows.back().expected = bad_params;

  // Day-start balance 970 + 30 = 1000; 3 % of it is 30.
  row("loss_exactly_at_limit").balance = 970;
  rows.back().equity = 970;
  rows.back().deals = {closed(-30)};
  rows.back().expected = daily;
  row("loss_one_cent_short").balance = 970.01;
  rows.back().equity = 970.01;
  rows.back().deals = {closed(-29.99)};
  row("floating_loss_counts").balance = 980;
  rows.back().equity = 970;
  rows.back().deals = {closed(-20)};
  rows.back().expected = daily;
  row("yesterday_loss_ignored").balance = 970;
  rows.back().equity = 970;
  rows.back().deals = {closed(-30, kLocalMidnight - 1)};

  row("three_losses").deals = {closed(-10), closed(-5), closed(-1)};
  rows.back().expected = run3;
  row("zero_breaks_the_run").deals = {closed(-10), closed(0), closed(-1)};
  row("win_ends_the_run").deals = {closed(-10), closed(-5), closed(-1), closed(2)};
  row("costs_make_a_loss").deals = {closed(-10), closed(-5), closed(1, kNow - 30, -1.5)};
  rows.back().expected = run3;
  row("run_begun_yesterday").deals = {closed(-10, kLocalMidnight - 10), closed(-5), closed(-1)};
  row("limit_printed_as_given").max_consecutive = 2;
  rows.back().deals = {closed(-5), closed(-1)};
  rows.back().expected = {false, "2 pertes consecutives: AUTO TRADE suspendu"};
  // Opening deals are no results and do not break a run of closed losses.
  row("entries_between_losses").deals = {closed(-10), auto_entry(1, 1, 1), closed(-5), closed(-1)};
  rows.back().expected = run3;

  // Two entry deals of one position (a partial fill) count once.
  row("same_position_counts_once").max_daily_auto = 2;
  rows.back().deals = {auto_entry(77, 1, 1), auto_entry(77, 2, 2)};
  row("two_positions_reach_two").max_daily_auto = 2;
  rows.back().deals = {auto_entry(77, 1, 1), auto_entry(78, 2, 2)};
  rows.back().expected = {false, "Limite de 2 trades AUTO atteinte aujourd'hui"};
  // Without a position id the order identifies the entry, without both the ticket does.
  row("identity_falls_back").max_daily_auto = 3;
  rows.back().deals = {auto_entry(0, 5, 1), auto_entry(0, 5, 2), auto_entry(0, 0, 8), auto_entry(0, 0, 9)};
  rows.back().expected = {false, "Limite de 3 trades AUTO atteinte aujourd'hui"};
  row("manual_and_exit_deals_ignored").max_daily_auto = 1;
  rows.back().deals = {auto_entry(1, 1, 1, MANUAL_MAGIC), auto_entry(2, 2, 2, 0)};
  rows.back().deals.push_back(closed(5));
  rows.back().deals.back().magic = AUTO_MAGIC;
  row("zero_means_no_daily_limit").max_daily_auto = 0;
  rows.back().deals = {auto_entry(1, 1, 1), auto_entry(2, 2, 2)};

  row("margin_level_150").margin_level = 150;
  rows.back().expected = {false, "Niveau de marge inferieur a 200%"};
  row("margin_level_200").margin_level = 200;
  row("margin_level_zero").margin_level = 0;
  return rows;
}

TEST_F(RiskTest, GuardAppliesItsStepsInOrder) {
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    term->account->balance = c.balance;
    term->account->equity = c.equity;
    term->account->margin_level = c.margin_level;
    term->deals = c.deals;
    const Outcome out = gateway->risk_guard(c.daily_loss_percent, c.max_consecutive, c.max_daily_auto);
    EXPECT_EQ(out.ok, c.expected.ok);
    EXPECT_EQ(out.message, c.expected.message);
  }
}

TEST_F(RiskTest, GuardReadsTodayOnTheLocalClockAndNeedsAnAccount) {
  EXPECT_TRUE(gateway->risk_guard(3.0).ok);
  ASSERT_EQ(term->deal_ranges.size(), 1u);
  EXPECT_EQ(term->deal_ranges[0].first, kLocalMidnight);
  EXPECT_EQ(term->deal_ranges[0].second, kNow);

  term->deals = {closed(-1), closed(-1), closed(-1)};
  EXPECT_EQ(gateway->risk_guard(3.0).message, "3 pertes consecutives: AUTO TRADE suspendu");  // default limit 3

  term->refuse("history_deals_get");
  EXPECT_TRUE(gateway->risk_guard(3.0, 3, 5).ok);
  term->refuse("account_info");
  const Outcome out = gateway->risk_guard(3.0, 3, 5);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Compte indisponible");
}

TEST_F(RiskTest, RiskVolumeSizesFromEquityAndStopDistance) {
  term->account->equity = 1000.0;
  EXPECT_DOUBLE_EQ(gateway->risk_volume("eurusd", 100.0, 99.5, 1.0), 0.2);
  symbol().trade_tick_size = 0.0;  // falls back to the point, 0.01 here
  EXPECT_DOUBLE_EQ(gateway->risk_volume("eurusd", 100.0, 100.5, 1.0), 0.2);

  // A quotient of 0.3 by a step of 0.1 is 2.9999999999999996: no tolerance, two steps.
  term->account->equity = 300.0;
  symbol().trade_tick_size = 1.0;
  symbol().volume_step = 0.1;
  symbol().volume_min = 0.1;
  EXPECT_EQ(gateway->risk_volume("eurusd", 110.0, 100.0, 1.0), 0.2);

  // Above the maximum the volume is brought down to it.
  term->account->equity = 1e9;
  symbol().volume_max = 50.0;
  EXPECT_EQ(gateway->risk_volume("eurusd", 110.0, 100.0, 2.0), 50.0);
}

TEST_F(RiskTest, RiskVolumeRefusals) {
  term->account->equity = 1000.0;
  EXPECT_EQ(volume_error(100, 99.5, 2.5), "Calcul du volume indisponible");
  EXPECT_EQ(volume_error(100, 99.5, 0.09), "Calcul du volume indisponible");
  EXPECT_EQ(volume_error(100, 99.5, kNaN), "Calcul du volume indisponible");
  EXPECT_EQ(volume_error(100, 100, 1), "Valeur du point ou distance SL invalide");
  symbol().volume_min = 0.5;  // the raw 0.2 lot is below it: never raised to the minimum
  EXPECT_EQ(volume_error(100, 99.5, 1), "Le volume minimum du broker depasse le risque autorise");
  symbol().volume_min = 0.01;
  symbol().volume_step = 0.0;
  EXPECT_EQ(volume_error(100, 99.5, 1), "Pas de volume broker indisponible");
  symbol().trade_tick_value = 0.0;
  EXPECT_EQ(volume_error(100, 99.5, 1), "Valeur du point ou distance SL invalide");
  symbol().trade_tick_value = 1.0;
  symbol().trade_tick_size = 0.0;
  symbol().point = 0.0;
  EXPECT_EQ(volume_error(100, 99.5, 1), "Valeur du point ou distance SL invalide");
  term->account->equity = kNaN;
  EXPECT_EQ(volume_error(100, 99.5, 1), "Valeur du point ou distance SL invalide");
  symbol().point = 0.01;
  EXPECT_EQ(volume_error(100, 99.5, 1), "Calcul du volume indisponible");
  term->refuse("account_info");
  EXPECT_EQ(volume_error(100, 99.5, 1), "Calcul du volume indisponible");
  term->accept("account_info");
  term->refuse("symbol_info");
  EXPECT_EQ(volume_error(100, 99.5, 1), "Calcul du volume indisponible");
}

TEST_F(RiskTest, NormalizeVolumeAllowsABillionthOfAStep) {
  symbol().volume_step = 0.1;
  symbol().volume_min = 0.1;
  symbol().volume_max = 100.0;
  EXPECT_EQ(gateway->normalize_volume("eurusd", 0.3), 0.3);
  EXPECT_EQ(gateway->normalize_volume("eurusd", 0.29), 0.2);
  EXPECT_EQ(gateway->normalize_volume("eurusd", 150.0), 100.0);
  symbol().volume_step = 0.001;
  symbol().volume_min = 0.001;
  EXPECT_EQ(gateway->normalize_volume("eurusd", 0.123456), 0.123);
  EXPECT_EQ(gateway->normalize_volume("eurusd", 0.7), 0.7);  // 700 steps of 0.001, rounded to 8 decimals
}

TEST_F(RiskTest, NormalizeVolumeRefusals) {
  EXPECT_EQ(normalize_error(0.0), "Volume ou symbole invalide");
  EXPECT_EQ(normalize_error(-1.0), "Volume ou symbole invalide");
  EXPECT_EQ(normalize_error(kNaN), "Volume ou symbole invalide");
  EXPECT_EQ(normalize_error(std::numeric_limits<double>::infinity()), "Volume ou symbole invalide");
  EXPECT_EQ(normalize_error(0.005), "Le plafond de volume est inferieur au volume minimum du broker");
  symbol().volume_step = 0.0;
  EXPECT_EQ(normalize_error(1.0), "Pas de volume broker indisponible");
  term->refuse("symbol_info");
  EXPECT_EQ(normalize_error(1.0), "Volume ou symbole invalide");
}

TEST_F(RiskTest, AutoPositionCountSeesOnlyTheAutomaticMagic) {
  term->add_symbol(fakes::FakeTerminal::symbol("XAUUSD", 2), 2000, 2000.3);
  auto position = [](int64_t ticket, const std::string& symbol, int64_t magic) {
    mt5::Position p;
    p.ticket = ticket;
    p.symbol = symbol;
    p.magic = magic;
    return p;
  };
  term->positions = {position(1, "EURUSD", AUTO_MAGIC), position(2, "EURUSD", MANUAL_MAGIC),
                     position(3, "XAUUSD", AUTO_MAGIC), position(4, "XAUUSD", 0), position(5, "XAUUSD", AUTO_MAGIC)};
  EXPECT_EQ(gateway->auto_position_count(""), 3);
  EXPECT_FALSE(term->position_filters.back().symbol.has_value());
  EXPECT_EQ(gateway->auto_position_count("xau/usd"), 2);
  EXPECT_EQ(term->position_filters.back().symbol, "XAUUSD");
  EXPECT_TRUE(gateway->has_auto_position("eurusd"));
  term->positions = {position(2, "EURUSD", MANUAL_MAGIC)};
  EXPECT_FALSE(gateway->has_auto_position("EURUSD"));
  term->refuse("positions_get");
  EXPECT_EQ(gateway->auto_position_count(""), 0);
}

// The rotation's count of a name from the list just read resolves it against that list, as a fresh read
// of the same list would (a name listed twice in compact form is the first one's), without reading it.
TEST_F(RiskTest, ListedCountResolvesAgainstTheListJustRead) {
  term->add_symbol(fakes::FakeTerminal::symbol("EUR/USD"), 1.1, 1.1002);
  term->add_symbol(fakes::FakeTerminal::symbol("XAUUSD", 2), 2000, 2000.3);
  mt5::Position p;
  p.symbol = "EURUSD";  // listed first (the fixture's), so that "EUR/USD" resolves to it too
  p.magic = AUTO_MAGIC;
  term->positions = {p};
  ASSERT_FALSE(gateway->available_symbols().empty());
  for (const char* name : {"EURUSD", "EUR/USD", "XAUUSD"}) {
    SCOPED_TRACE(name);
    const int fresh = gateway->auto_position_count(name);
    const std::optional<std::string> fresh_filter = term->position_filters.back().symbol;
    term->calls.clear();
    EXPECT_EQ(fresh, std::string(name) == "XAUUSD" ? 0 : 1);
    EXPECT_EQ(gateway->listed_auto_position_count(name), fresh);
    EXPECT_EQ(term->position_filters.back().symbol, fresh_filter);
    EXPECT_EQ(std::count(term->calls.begin(), term->calls.end(), "symbols_get"), 0);
  }
  // A name the list does not hold is resolved on a list read again.
  term->calls.clear();
  EXPECT_EQ(gateway->listed_auto_position_count("eur-usd"), 1);
  EXPECT_EQ(term->position_filters.back().symbol, "EURUSD");
  EXPECT_EQ(std::count(term->calls.begin(), term->calls.end(), "symbols_get"), 1);
}

}  // namespace
}  // namespace veltrano
