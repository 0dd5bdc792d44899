// A reset falls at a local time, so its instant moves with the zone's offset: the offset in force at the
// reset is found by asking twice (once at a guess, once at the instant that guess gives), which settles
// on either side of a summer-time change because the reset hour is never the hour the clocks jump.
#include "guard/guard_day.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/calendar.h"
#include "common/error.h"

namespace veltrano::guard {

namespace {
constexpr int64_t kDay = 86400;
}

GuardDay::GuardDay(const ResetRule& rule, const Clock& clock)
    : reset_seconds_(int64_t{rule.minutes} * 60), clock_(&clock) {
  if (rule.zone != "local") zone_ = TimeZone::named(rule.zone);
}

int64_t GuardDay::offset_at(double utc) const { return zone_ ? zone_->offset_at(utc) : clock_->utc_offset(utc); }

int64_t GuardDay::day_of(double utc) const {
  const auto whole = static_cast<int64_t>(std::floor(utc));
  return floor_div(whole + offset_at(utc) - reset_seconds_, kDay);
}

double GuardDay::start_of(int64_t day) const {
  const int64_t local = day * kDay + reset_seconds_;
  int64_t utc = local - offset_at(static_cast<double>(local));
  utc = local - offset_at(static_cast<double>(utc));
  // A reset inside a skipped hour does not exist locally: the day then starts when the clocks have jumped.
  while (day_of(static_cast<double>(utc)) < day) utc += 900;
  while (day_of(static_cast<double>(utc - 1)) >= day) utc -= 900;
  return static_cast<double>(utc);
}

std::string GuardDay::date_text(int64_t day) {
  const CivilDate d = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

int64_t GuardDay::date_day(const std::string& text, const std::string& field) {
  int year = 0;
  int month = 0;
  int day = 0;
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                      std::from_chars(text.data(), text.data() + 4, year).ptr == text.data() + 4 &&
                      std::from_chars(text.data() + 5, text.data() + 7, month).ptr == text.data() + 7 &&
                      std::from_chars(text.data() + 8, text.data() + 10, day).ptr == text.data() + 10;
  if (!shaped || !is_civil_date(year, month, day)) throw Error(field + ": date \"" + text + "\" invalide (AAAA-MM-JJ)");
  return days_from_civil(year, month, day);
}

}  // namespace veltrano::guard
