#include "common/clock.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(LocalClock, CivilTimeAndDayStartFollowTheOffset) {
  // 2026-03-15 23:30:00 UTC; at +02:00 it is already 2026-03-16 01:30 locally.
  ManualClock clock(1773617400.0, 2 * 3600);
  const LocalDateTime t = to_local(clock, clock.now());
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 16);
  EXPECT_EQ(t.hour, 1);
  EXPECT_EQ(t.minute, 30);
  EXPECT_DOUBLE_EQ(local_day_start(clock, clock.now()), 1773617400.0 - 5400.0);

  clock.set_utc_offset(-5 * 3600);  // 18:30 on the 15th
  EXPECT_DOUBLE_EQ(local_day_start(clock, clock.now()), 1773617400.0 - 18.5 * 3600);
}

TEST(ManualClock, AdvancesWallAndMonotonicTogether) {
  ManualClock clock;
  const double wall = clock.now();
  const double mono = clock.monotonic();
  clock.advance(2.5);
  EXPECT_DOUBLE_EQ(clock.now() - wall, 2.5);
  EXPECT_DOUBLE_EQ(clock.monotonic() - mono, 2.5);
  clock.set_wall(wall);
  EXPECT_DOUBLE_EQ(clock.monotonic() - mono, 2.5);
}

}  // namespace
}  // namespace veltrano
