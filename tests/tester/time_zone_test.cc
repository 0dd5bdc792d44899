// The zone of the trading day: fixed offsets and the zone database, never the machine's own zone.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "tester/time_zone.h"

namespace veltrano::tester {
namespace {

TEST(TesterTimeZone, FixedOffsets) {
  const struct {
    const char* name;
    int64_t offset;
  } rows[] = {{"UTC", 0}, {"UTC+3", 10800}, {"UTC-05:30", -19800}, {"+02:00", 7200}, {"-11", -39600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TimeZone::named(row.name).offset_at(1767571200.0), row.offset);
  }
  for (const char* bad : {"UTC+15", "+1:5", "Mars/Olympus", "../etc/passwd", "/etc/localtime", ""}) {
    EXPECT_THROW(TimeZone::named(bad), Error) << bad;
  }
}

TEST(TesterTimeZone, DatabaseZonesFollowTheirTransitions) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no zone database";
  const TimeZone paris = TimeZone::named("Europe/Paris");
  EXPECT_EQ(paris.offset_at(1767571200.0), 3600);  // January
  // Summer time from 2026-03-29 01:00 UTC.
  EXPECT_EQ(paris.offset_at(1774746000.0 - 1), 3600);
  EXPECT_EQ(paris.offset_at(1774746000.0), 7200);
  EXPECT_EQ(TimeZone::named("Asia/Tokyo").offset_at(1767571200.0), 32400);
}

}  // namespace
}  // namespace veltrano::tester
