// A token bucket for one session's requests: `rate` a second on average,
// bursts up to `burst`. Used on the session's own thread only.
#ifndef VEXA_SERVER_SESSION_RATE_LIMITER_H_
#define VEXA_SERVER_SESSION_RATE_LIMITER_H_

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "server/base/clock.h"

namespace vexa::server {

class RateLimiter {
 public:
  // A rate of 0 turns the limit off.
  RateLimiter(uint32_t rate, uint32_t burst, Clock::TimePoint now)
      : rate_(rate), burst_(std::max<uint32_t>(burst, 1)), tokens_(burst_), last_(now) {}

  bool enabled() const { return rate_ != 0; }

  // Takes one token; false when none is left. `now` need not be read when
  // the limit is off.
  bool Take(Clock::TimePoint now) {
    if (rate_ == 0) return true;
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (elapsed > 0) tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  uint32_t rate_;
  uint32_t burst_;
  double tokens_;
  Clock::TimePoint last_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_SESSION_RATE_LIMITER_H_
