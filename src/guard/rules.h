#pragma once
// The account guard's rules: the limits a funded or evaluation account lives under, beside (never in place
// of) the money-management limits of the settings. A rule set is an immutable value, read from JSON with
// French messages that name the faulty field, and written back in the same form.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::guard {

// How a limit is given: an amount in the account's currency, or a percentage of its base.
enum class Unit { Money, Percent };

struct Amount {
  double value = 0.0;
  Unit unit = Unit::Percent;
  // The amount in money for a base (the base matters only for a percentage).
  double money(double base) const { return unit == Unit::Money ? value : base * value / 100.0; }
};

// What the daily loss is measured from at the day's reset.
enum class DailyBase {
  DayStartBalance,        // the day's starting balance (the settings' daily stop measures the same)
  HigherOfBalanceEquity,  // the larger of the starting balance and the equity at the reset
};

struct DailyLossRule {
  Amount limit{3.0, Unit::Percent};
  DailyBase base = DailyBase::DayStartBalance;
};

// When the guard's day begins: a local time of a zone. "local" is the machine's own clock, the midnight
// that the settings' daily stop uses; any other name is read from the zone database (common/time_zone.h).
struct ResetRule {
  int minutes = 0;  // after local midnight, 0..1439
  std::string zone = "local";
};

enum class TotalLossMode { Static, Trailing };
enum class TrailingFrom { Balance, Equity };

// The account must never fall below a floor: the initial balance minus the limit (static), or the highest
// balance or equity reached minus the limit (trailing), the trailing floor stopping at the initial balance
// when `lock_at_initial` is set. A percentage is of the initial balance in both forms.
struct TotalLossRule {
  Amount limit{10.0, Unit::Percent};
  TotalLossMode mode = TotalLossMode::Static;
  TrailingFrom trailing_from = TrailingFrom::Balance;
  bool lock_at_initial = false;
};

// The largest day's share of the total profit (a consistency rule): shown, and stopping new AUTO entries
// when the rule says so.
struct LargestDayRule {
  double max_percent = 50.0;  // (0, 100]
  bool stops_auto = false;
};

enum class HaltUntil { UserResume, NextReset };

// What the guard does once a limit, or its buffer, is reached. Stopping new AUTO entries is always done;
// refusing manual orders and closing everything are choices the user confirms.
struct Actions {
  bool refuse_manual = false;
  bool close_all = false;
  HaltUntil halt_until = HaltUntil::UserResume;
};

struct Rules {
  std::optional<DailyLossRule> daily_loss;
  ResetRule reset;
  std::optional<TotalLossRule> total_loss;
  std::optional<Amount> profit_target;  // a percentage is of the initial balance
  int min_trading_days = 0;             // 0: no minimum
  std::optional<LargestDayRule> largest_day;
  double buffer_percent = 80.0;  // act at this share of each limit, (0, 100]
  Actions actions;
  // The balance the static floor, the percentages and the target start from; absent: the balance of the
  // guard's first good reading of the account, kept in its state.
  std::optional<double> initial_balance;
};

// Reads a rule set. Throws veltrano::Error "{where}.{field}: ..." naming the first faulty field; `where`
// prefixes the names (a preset's name, or "garde").
Rules rules_from_json(const nlohmann::json& json, const std::string& where = "garde");
nlohmann::ordered_json rules_to_json(const Rules& rules);

// "17:00" <-> 1020; throws veltrano::Error for a time that is not HH:MM within the day.
int parse_reset_time(const std::string& text, const std::string& field);
std::string reset_time_text(int minutes);

}  // namespace veltrano::guard
