#include "common/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace veltrano {
namespace {

struct Row {
  double value;
  const char* expected;
};

TEST(FormatG, GeneralFormat) {
  const Row rows[] = {{0.1, "0.1"},       {2.0, "2"},          {0.25, "0.25"},      {1.0 / 3, "0.333333"},
                      {1e6, "1e+06"},     {123456.0, "123456"}, {0.0001, "0.0001"},  {0.00001, "1e-05"},
                      {-1.5, "-1.5"},     {0.0, "0"},           {1234567.0, "1.23457e+06"},
                      {std::numeric_limits<double>::infinity(), "inf"},
                      {-std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(format_g(row.value), row.expected);
  }
}

TEST(FormatRepr, ShortestRoundTripWithOneDecimalForWholeValues) {
  const Row rows[] = {{2.0, "2.0"},
                      {0.1, "0.1"},
                      {0.1 + 0.2, "0.30000000000000004"},
                      {1000000000000000.0, "1000000000000000.0"},
                      {1e16, "1e+16"},
                      {1.57e22, "1.57e+22"},
                      {0.0001, "0.0001"},
                      {0.00001, "1e-05"},
                      {1.5e-7, "1.5e-07"},
                      {-3.25, "-3.25"},
                      {0.0, "0.0"},
                      {-0.0, "-0.0"},
                      {123.456, "123.456"},
                      {1e300, "1e+300"},
                      {5.0, "5.0"},
                      {std::numeric_limits<double>::quiet_NaN(), "nan"},
                      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(format_repr(row.value), row.expected);
  }
}

TEST(FormatFixed, RoundsFromTheExactBinaryValue) {
  EXPECT_EQ(format_fixed(0.05, 1), "0.1");    // 0.05 is slightly above a half in binary
  EXPECT_EQ(format_fixed(0.25, 1), "0.2");    // exact tie goes to even
  EXPECT_EQ(format_fixed(0.35, 1), "0.3");    // 0.35 is slightly below a half in binary
  EXPECT_EQ(format_fixed(1.123455, 5), "1.12346");
  EXPECT_EQ(format_fixed(2.0, 5), "2.00000");
  EXPECT_EQ(format_fixed(-0.04, 1), "-0.0");
}

TEST(RoundHalfEven, TiesToEvenOnTheExactValue) {
  EXPECT_DOUBLE_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_DOUBLE_EQ(round_half_even(3.5, 0), 4.0);
  EXPECT_DOUBLE_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_DOUBLE_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_DOUBLE_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 lies below the tie in binary
  EXPECT_DOUBLE_EQ(round_half_even(1.100045, 5), 1.10004);  // 1.100045 lies below the tie in binary
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

}  // namespace
}  // namespace veltrano

namespace veltrano {
namespace {

// A desktop start switches LC_NUMERIC to the user's locale; French uses a decimal comma.
TEST(FormatLocale, NumberTextsIgnoreTheProcessLocale) {
  const char* french = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  if (french == nullptr) GTEST_SKIP() << "no French locale on this machine";
  EXPECT_EQ(format_g(0.25), "0.25");
  EXPECT_EQ(format_fixed(1.5, 2), "1.50");
  EXPECT_DOUBLE_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(format_repr(2.5), "2.5");
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace veltrano
