#pragma once
// The wall, local and monotonic clocks, injected wherever logic reads time. Nothing else in the system
// reads the time directly, so tests and soak runs can drive a ManualClock instead of sleeping.
#include <atomic>
#include <cstdint>

namespace veltrano {

// A civil date and time on the local clock.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  double fraction = 0.0;  // sub-second part, [0, 1)
};

// Thread-safe: every implementation may be read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock: seconds since the Unix epoch, UTC.
  virtual double now() const = 0;
  // Monotonic clock: seconds from an arbitrary origin; only differences mean anything.
  virtual double monotonic() const = 0;
  // Local clock: the offset east of UTC, in seconds, in force at the wall-clock instant `wall`.
  virtual int64_t utc_offset(double wall) const = 0;
};

LocalDateTime to_local(const Clock& clock, double wall);
// The instant of 00:00:00 local time on the local day that holds `wall`.
double local_day_start(const Clock& clock, double wall);

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  int64_t utc_offset(double wall) const override;
};

// The process-wide system clock.
const Clock& system_clock();

// A clock that moves only when told. Wall and monotonic time advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1767225600.0 /* 2026-01-01 00:00:00 UTC */, int64_t utc_offset = 0)
      : wall_(wall), mono_(1000.0), offset_(utc_offset) {}

  double now() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  int64_t utc_offset(double) const override { return offset_.load(); }

  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    mono_.store(mono_.load() + seconds);
  }
  // Moves the wall clock only (a user changing the system time); the monotonic clock is unaffected.
  void set_wall(double wall) { wall_.store(wall); }
  void set_utc_offset(int64_t seconds) { offset_.store(seconds); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
  std::atomic<int64_t> offset_;
};

}  // namespace veltrano
