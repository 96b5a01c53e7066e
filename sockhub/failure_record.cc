// The failure records of the sockets and of the process.
#include "sockhub/failure_record.h"

#include <cstring>

namespace sockhub {

void FailureRecord::Set(Failure failure) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(failure);
}

Failure FailureRecord::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

FailureRecord& ProcessFailures() {
  // Never destroyed: a socket's I/O thread may still write it at exit.
  static FailureRecord* record = new FailureRecord;
  return *record;
}

uint32_t CopyFailure(const Failure& failure, char* text, uint32_t capacity) {
  if (text != nullptr && capacity != 0) {
    size_t n = failure.text.size();
    if (n > capacity - 1) {
      n = capacity - 1;
      // Back to the start of a character.
      while (n > 0 && (static_cast<unsigned char>(failure.text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(text, failure.text.data(), n);
    text[n] = '\0';
  }
  return failure.reason;
}

}  // namespace sockhub
