#include "common/calendar.h"

#include <chrono>

namespace veltrano {
namespace {

std::chrono::year_month_day ymd(int64_t year, int month, int day) {
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)},
                                     std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}};
}

}  // namespace

bool is_civil_date(int64_t year, int month, int day) {
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  return ymd(year, month, day).ok();
}

int64_t days_from_civil(int64_t year, int month, int day) {
  return std::chrono::sys_days{ymd(year, month, day)}.time_since_epoch().count();
}

int64_t days_from_civil(const CivilDate& date) { return days_from_civil(date.year, date.month, date.day); }

CivilDate civil_from_days(int64_t days) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return CivilDate{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day()))};
}

int weekday_from_days(int64_t days) {
  return static_cast<int>(std::chrono::weekday{std::chrono::sys_days{std::chrono::days{days}}}.c_encoding());
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace veltrano
