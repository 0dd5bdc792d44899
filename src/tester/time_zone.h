#pragma once
// The time zone whose local day bounds the daily limits of a test. Read from the zone database files
// (TZif, /usr/share/zoneinfo) or given as a fixed offset, never from the machine's own zone, so that a
// test gives the same result on every machine.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrano::tester {

class TimeZone {
 public:
  // "UTC", "UTC+3", "UTC-05:30", "+02:00", or a zone name such as "Europe/Paris". Throws veltrano::Error
  // with a French message for an unknown or malformed zone.
  static TimeZone named(const std::string& name);

  const std::string& name() const { return name_; }
  // Seconds east of UTC in force at the instant `utc` (epoch seconds).
  int64_t offset_at(double utc) const;

 private:
  std::string name_;
  int64_t fixed_ = 0;
  std::vector<int64_t> transitions_;  // instants where the offset changes, ascending
  std::vector<int64_t> offsets_;      // offset from each transition on
  int64_t before_first_ = 0;
};

}  // namespace veltrano::tester
