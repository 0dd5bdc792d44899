#include "common/calendar.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace veltrano {
namespace {

struct DateRow {
  int64_t year;
  int month;
  int day;
  int64_t days;  // since 1970-01-01, from `date -u -d Y-M-D +%s` / 86400
  int weekday;   // 0 Sunday
};

TEST(CalendarTest, CivilDatesAndDaysAgreeBothWays) {
  const DateRow rows[] = {
      {1970, 1, 1, 0, 4},      {1969, 12, 31, -1, 3},  {2000, 2, 29, 11016, 2}, {2026, 1, 5, 20458, 1},
      {2026, 12, 31, 20818, 4}, {2038, 1, 19, 24855, 2}, {2100, 3, 1, 47541, 1},  {1900, 3, 1, -25508, 4},
  };
  for (const DateRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.year << "-" << row.month << "-" << row.day);
    EXPECT_TRUE(is_civil_date(row.year, row.month, row.day));
    EXPECT_EQ(days_from_civil(row.year, row.month, row.day), row.days);
    const CivilDate back = civil_from_days(row.days);
    EXPECT_EQ(back.year, row.year);
    EXPECT_EQ(back.month, row.month);
    EXPECT_EQ(back.day, row.day);
    EXPECT_EQ(weekday_from_days(row.days), row.weekday);
  }
}

TEST(CalendarTest, DaysThatTheCalendarDoesNotHaveAreRefused) {
  EXPECT_FALSE(is_civil_date(2026, 2, 30));
  EXPECT_FALSE(is_civil_date(2026, 2, 29));
  EXPECT_FALSE(is_civil_date(1900, 2, 29));
  EXPECT_TRUE(is_civil_date(2000, 2, 29));
  EXPECT_FALSE(is_civil_date(2026, 13, 1));
  EXPECT_FALSE(is_civil_date(2026, 0, 1));
  EXPECT_FALSE(is_civil_date(2026, 4, 31));
  EXPECT_FALSE(is_civil_date(99999, 1, 1));
}

TEST(CalendarTest, FloorDivisionRoundsTowardsTheEarlierDay) {
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(-86400, 86400), -1);
  EXPECT_EQ(floor_div(86399, 86400), 0);
  EXPECT_EQ(floor_div(7, -2), -4);
}

}  // namespace
}  // namespace veltrano
