// A transport service for tests: records every callback in order, notices
// callbacks that overlap or change thread, and lets a test wait for events or
// act from inside a callback.
#ifndef VEXA_TESTS_SOCKHUB_RECORDING_SERVICE_H_
#define VEXA_TESTS_SOCKHUB_RECORDING_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/sockhub.h"
#include "wire/limits.h"

namespace sockhub::testing {

struct Event {
  enum Kind { kConnect, kDisconnect, kReceive };
  Kind kind = kConnect;
  int64_t value = 0;  // OnConnect's state, OnDisconnect's reason
  PacketHeader header{};
  std::string payload;
  bool payload_null = false;
};

// "C2" for OnConnect(2), "D0" for OnDisconnect(0), "R" for OnReceive: the
// shape of a run of events at a glance.
std::string Shape(const std::vector<Event>& events);

class RecordingService final : public Trelm::TcpClientServiceInterface {
 public:
  int32_t OnConnect(int32_t state) override;
  int32_t OnDisconnect(uint32_t reason) override;
  int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) override;

  TcpServiceRegistration Registration(uint32_t max_payload = vexa::wire::kMaxPayload);

  // Runs inside every callback, after the event is recorded.
  void set_hook(std::function<void(const Event&)> hook);

  std::vector<Event> events();
  // Waits until at least `count` events are recorded; returns all of them.
  std::vector<Event> WaitForEvents(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `pred` holds for the events recorded so far.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t receives();

  // Faults seen across all callbacks so far.
  bool overlapped() const { return overlapped_; }
  bool changed_thread();
  std::thread::id callback_thread();

 private:
  void Record(Event event);

  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
  std::thread::id thread_;
  bool changed_thread_ = false;
};

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_RECORDING_SERVICE_H_
