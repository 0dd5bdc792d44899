#pragma once
// Civil dates of the proleptic Gregorian calendar and their count of days since 1970-01-01, the one place
// the program turns one into the other (C++20 <chrono> civil dates underneath). Years must lie within
// <chrono>'s range (-32767..32767), which every caller's input already does (instants are bounded to the
// year 3000 where they come from outside).
#include <cstdint>

namespace veltrano {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Whether year-month-day names a day of the calendar (2026-02-30 does not).
bool is_civil_date(int64_t year, int month, int day);
// Days since 1970-01-01 of a valid civil date.
int64_t days_from_civil(int64_t year, int month, int day);
int64_t days_from_civil(const CivilDate& date);
// The civil date `days` after 1970-01-01 (negative before).
CivilDate civil_from_days(int64_t days);
// 0 Sunday .. 6 Saturday.
int weekday_from_days(int64_t days);
// Division rounded towards negative infinity, for splitting instants into days.
int64_t floor_div(int64_t a, int64_t b);

}  // namespace veltrano
