// Seconds since 1970-01-01 00:00:00 UTC of a calendar date and time, counted
// independently of the run time's conversions, so tests can check those.
#ifndef VEXA_TESTS_SUPPORT_CIVIL_SECONDS_H_
#define VEXA_TESTS_SUPPORT_CIVIL_SECONDS_H_

#include <cstdint>

namespace vexa::testing {

// The proleptic Gregorian calendar, hours 0 to 23.
inline int64_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_CIVIL_SECONDS_H_
