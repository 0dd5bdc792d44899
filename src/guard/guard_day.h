#pragma once
// The guard's day: from one reset to the next, at a local time of the rule's zone. A day is named by the
// date its reset falls on, so "2026-03-09" with a reset at 17:00 New York runs from 17:00 that evening to
// 17:00 the next, whatever the summer time does in between.
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/time_zone.h"
#include "guard/rules.h"

namespace veltrano::guard {

class GuardDay {
 public:
  // Throws veltrano::Error with a French message for an unknown zone. "local" follows `clock`'s local
  // offset, which the caller keeps alive.
  GuardDay(const ResetRule& rule, const Clock& clock);

  // The day holding the instant (days since 1970-01-01 of its reset's local date).
  int64_t day_of(double utc) const;
  // The instant of the day's reset.
  double start_of(int64_t day) const;
  double next_reset_after(double utc) const { return start_of(day_of(utc) + 1); }

  // "2026-03-09" <-> a day; date_day throws veltrano::Error naming `field` for another text.
  static std::string date_text(int64_t day);
  static int64_t date_day(const std::string& text, const std::string& field);

 private:
  int64_t offset_at(double utc) const;

  int64_t reset_seconds_;
  const Clock* clock_;
  std::optional<TimeZone> zone_;
};

}  // namespace veltrano::guard
