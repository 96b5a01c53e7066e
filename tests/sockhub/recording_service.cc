// The recording transport service of the socket tests.
#include "tests/sockhub/recording_service.h"

namespace sockhub::testing {

std::string Shape(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case Event::kConnect:
        out += 'C';
        out += std::to_string(e.value);
        break;
      case Event::kDisconnect:
        out += 'D';
        out += std::to_string(e.value);
        break;
      case Event::kReceive:
        out += "R";
        break;
    }
  }
  return out;
}

int32_t RecordingService::OnConnect(int32_t state) {
  Event e;
  e.kind = Event::kConnect;
  e.value = state;
  Record(std::move(e));
  return 0;
}

int32_t RecordingService::OnDisconnect(uint32_t reason) {
  Event e;
  e.kind = Event::kDisconnect;
  e.value = reason;
  Record(std::move(e));
  return 0;
}

int32_t RecordingService::OnReceive(const PacketHeader* header, const void* payload,
                                    uint32_t length) {
  Event e;
  e.kind = Event::kReceive;
  e.header = *header;
  e.payload_null = payload == nullptr;
  if (payload != nullptr) e.payload.assign(static_cast<const char*>(payload), length);
  Record(std::move(e));
  return 0;
}

void RecordingService::Record(Event event) {
  if (inside_.fetch_add(1) != 0) overlapped_ = true;
  std::function<void(const Event&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_ == std::thread::id()) {
      thread_ = std::this_thread::get_id();
    } else if (thread_ != std::this_thread::get_id()) {
      changed_thread_ = true;
    }
    events_.push_back(event);
    hook = hook_;
    cv_.notify_all();
  }
  if (hook) hook(event);
  // Stay inside a moment, so that a second callback made at the same time
  // would be caught overlapping.
  std::this_thread::yield();
  inside_.fetch_sub(1);
}

TcpServiceRegistration RecordingService::Registration(uint32_t max_payload) {
  TcpServiceRegistration registration;
  registration.service = this;
  registration.maxPayload = max_payload;
  registration.flags = 1;
  return registration;
}

void RecordingService::set_hook(std::function<void(const Event&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<Event> RecordingService::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<Event> RecordingService::WaitForEvents(size_t count,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  return events_;
}

bool RecordingService::WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

size_t RecordingService::receives() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Event& e : events_) n += e.kind == Event::kReceive;
  return n;
}

bool RecordingService::changed_thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return changed_thread_;
}

std::thread::id RecordingService::callback_thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_;
}

}  // namespace sockhub::testing
