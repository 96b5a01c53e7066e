// Why a socket's last connection failed, kept for its host (sockhub/failure.h):
// the reason and a sentence, set on the I/O thread before the event that
// reports the failure, read from any thread.
#ifndef VEXA_SOCKHUB_FAILURE_RECORD_H_
#define VEXA_SOCKHUB_FAILURE_RECORD_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "sockhub/failure.h"

namespace sockhub {

struct Failure {
  uint32_t reason = kSockhubNoFailure;
  std::string text;  // UTF-8, one sentence; empty for kSockhubNoFailure
};

// One record; every socket keeps its own and also writes the process's
// (ProcessFailures()), which SockhubLastFailure reads.
class FailureRecord {
 public:
  void Set(Failure failure);
  Failure Get() const;

 private:
  mutable std::mutex mu_;
  Failure failure_;  // guarded by mu_
};

FailureRecord& ProcessFailures();

// Copies the sentence into text[0, capacity), cut at a UTF-8 character
// boundary and NUL-terminated; returns the reason.
uint32_t CopyFailure(const Failure& failure, char* text, uint32_t capacity);

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_FAILURE_RECORD_H_
