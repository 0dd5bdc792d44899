#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "common/calendar.h"

namespace veltrano {

LocalDateTime to_local(const Clock& clock, double wall) {
  const double local = wall + static_cast<double>(clock.utc_offset(wall));
  const double whole = std::floor(local);
  const auto secs = static_cast<int64_t>(whole);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  LocalDateTime t;
  const CivilDate date = civil_from_days(days);
  t.year = static_cast<int>(date.year);
  t.month = date.month;
  t.day = date.day;
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);
  t.fraction = local - whole;
  return t;
}

double local_day_start(const Clock& clock, double wall) {
  const LocalDateTime t = to_local(clock, wall);
  const double into_day = t.hour * 3600.0 + t.minute * 60.0 + t.second + t.fraction;
  double start = wall - into_day;
  // Across a change of offset during the day (daylight saving), midnight is judged on its own offset.
  const int64_t delta = clock.utc_offset(start) - clock.utc_offset(wall);
  start -= static_cast<double>(delta);
  return start;
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::utc_offset(double wall) const {
  const std::time_t t = static_cast<std::time_t>(std::floor(wall));
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  utc.tm_isdst = local.tm_isdst;
  return static_cast<int64_t>(std::difftime(std::mktime(&local), std::mktime(&utc)));
#else
  localtime_r(&t, &local);
  return static_cast<int64_t>(local.tm_gmtoff);
#endif
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace veltrano
