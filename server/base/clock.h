// Time as the server sees it, behind an interface so that tests can set it:
// a steady clock for limits and timeouts, and the calendar time it stores.
#ifndef VEXA_SERVER_BASE_CLOCK_H_
#define VEXA_SERVER_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace vexa::server {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t UnixSeconds() = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  int64_t UnixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_CLOCK_H_
