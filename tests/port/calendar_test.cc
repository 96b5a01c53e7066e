// UTC calendar conversion: month boundaries, leap days and the range limits.
#include <gtest/gtest.h>

#include "port/env.h"

namespace vexa::port {
namespace {

TEST(UtcCalendarTest, ConvertsKnownInstants) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},            // leap day of a century leap year
      {1711931400 - 3600, 2024, 3, 31, 23, 30, 0},  // last hour of March
      {1711931400, 2024, 4, 1, 0, 30, 0},
      {2147483647, 2038, 1, 19, 3, 14, 7},  // past a 32-bit time_t's end
      {2147483648, 2038, 1, 19, 3, 14, 8},
      {kLastCalendarSecond, 3000, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    CivilTime t;
    ASSERT_TRUE(UtcCalendar(c.seconds, &t)) << c.seconds;
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.month, c.month) << c.seconds;
    EXPECT_EQ(t.day, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.seconds;
    EXPECT_EQ(t.second, c.second) << c.seconds;
  }
}

TEST(UtcCalendarTest, RefusesTimesOutsideTheRange) {
  for (int64_t seconds : {int64_t{-1}, INT64_MIN, kLastCalendarSecond + 1, INT64_MAX}) {
    CivilTime t;
    EXPECT_FALSE(UtcCalendar(seconds, &t)) << seconds;
  }
}

}  // namespace
}  // namespace vexa::port
