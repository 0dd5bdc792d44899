#pragma once
// A named time zone: the tester's trading day and the account guard's reset time are bounded by one.
// Read from the zone database files (TZif) or given as a fixed offset, never from the machine's own zone,
// so that a rule or a test gives the same result on every machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// The rule of a POSIX TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), as a TZif file's footer gives it for
// the instants after its last listed transition. Offsets are seconds east of UTC.
struct PosixZoneRule {
  // When a summer-time edge falls in a year: a day of that year and the local time on it.
  struct Edge {
    enum class Kind { Julian, ZeroBased, MonthWeekDay } kind = Kind::MonthWeekDay;
    int day = 0;    // Jn: 1..365, never counting 29 February; n: 0..365
    int month = 0;  // Mm.w.d
    int week = 0;   // 1..5, 5 the last
    int weekday = 0;  // 0 Sunday .. 6
    int64_t time = 7200;  // local seconds after midnight, -167 to 167 hours
  };
  int64_t standard = 0;
  bool has_summer = false;
  int64_t summer = 0;
  Edge start;  // into summer time, in standard local time
  Edge end;    // back, in summer local time

  // Throws veltrano::Error on a malformed string.
  static PosixZoneRule parse(std::string_view text);
  int64_t offset_at(int64_t utc) const;
};

class TimeZone {
 public:
  // "UTC", "UTC+3", "UTC-05:30", "+02:00", or a zone name such as "Europe/Paris". Throws veltrano::Error
  // with a French message for an unknown or malformed zone.
  static TimeZone named(const std::string& name);
  // A zone from the bytes of a TZif file (exposed for tests).
  static TimeZone from_tzif(const std::string& name, const std::string& data);

  // Where zone files are looked up, first first: TZDIR when set; else the system's database, then the
  // zoneinfo folder where the program finds its page (common/resource_root.h): the Windows zip carries one.
  static std::vector<std::filesystem::path> database_folders();

  const std::string& name() const { return name_; }
  // Seconds east of UTC in force at the instant `utc` (epoch seconds).
  int64_t offset_at(double utc) const;

 private:
  std::string name_;
  int64_t fixed_ = 0;
  std::vector<int64_t> transitions_;  // instants where the offset changes, ascending
  std::vector<int64_t> offsets_;      // offset from each transition on
  int64_t before_first_ = 0;          // before the first transition, or throughout without one
  std::optional<PosixZoneRule> rule_;  // after the last transition (TZif version 2 and later)
};

}  // namespace veltrano
