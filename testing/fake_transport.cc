// The fake transport's socket, factory and TcpSocketFactory().
#include "vexa/testing/fake_transport.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "transport/sockhub.h"

namespace vexa::testing {

// What the fake socket and factory do to the records.
class FakeTransportAccess {
 public:
  static TcpClientSocketInterface* CreateSocket(uint32_t kind);
  static void RecordRegister(const TcpServiceRegistration* registration);
  static void RecordConnect(uint32_t first, uint32_t second);
  static void RecordSend(const PacketHeader& header, const void* payload, uint32_t length);
};

namespace {

class FakeSocket final : public TcpClientSocketInterface {
 public:
  int32_t RegisterService(const TcpServiceRegistration* registration) override {
    FakeTransportAccess::RecordRegister(registration);
    return 0;
  }
  int32_t Connect(uint32_t first, uint32_t second) override {
    FakeTransportAccess::RecordConnect(first, second);
    return 0;
  }
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override {
    FakeTransportAccess::RecordSend(header, payload, length);
    return 0;
  }
  int32_t Close() override { return 0; }
};

class FakeFactory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t kind) override {
    return FakeTransportAccess::CreateSocket(kind);
  }
};

void TellStandardError(const char* what) {
  std::fprintf(stderr, "fake transport: %s\n", what);
}

}  // namespace

FakeTransport& FakeTransport::Get() {
  static FakeTransport* transport = new FakeTransport;
  return *transport;
}

void FakeTransport::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  fail_create_socket_ = false;
  created_kinds_.clear();
  register_count_ = 0;
  last_registration_ = Registration();
  connects_.clear();
  sent_.clear();
}

void FakeTransport::set_fail_create_socket(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_create_socket_ = fail;
}

std::vector<uint32_t> FakeTransport::created_kinds() {
  std::lock_guard<std::mutex> lock(mu_);
  return created_kinds_;
}

int FakeTransport::register_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return register_count_;
}

void FakeTransport::set_misuse_handler(MisuseHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  misuse_handler_ = handler;
}

Registration FakeTransport::last_registration() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_registration_;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeTransport::connects() {
  std::lock_guard<std::mutex> lock(mu_);
  return connects_;
}

std::vector<SentMessage> FakeTransport::sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void FakeTransport::ClearSent() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
}

TcpClientSocketInterface* FakeTransportAccess::CreateSocket(uint32_t kind) {
  FakeTransport& t = FakeTransport::Get();
  std::lock_guard<std::mutex> lock(t.mu_);
  t.created_kinds_.push_back(kind);
  if (t.fail_create_socket_) return nullptr;
  // Sockets are never released, as with the real transport; the list keeps
  // them reachable for the leak checker.
  static auto* sockets = new std::vector<std::unique_ptr<FakeSocket>>;
  sockets->push_back(std::make_unique<FakeSocket>());
  return sockets->back().get();
}

void FakeTransportAccess::RecordRegister(const TcpServiceRegistration* registration) {
  FakeTransport& t = FakeTransport::Get();
  std::lock_guard<std::mutex> lock(t.mu_);
  ++t.register_count_;
  t.last_registration_.service = registration->service;
  t.last_registration_.maxPayload = registration->maxPayload;
  t.last_registration_.flags = registration->flags;
}

void FakeTransportAccess::RecordConnect(uint32_t first, uint32_t second) {
  FakeTransport& t = FakeTransport::Get();
  std::lock_guard<std::mutex> lock(t.mu_);
  t.connects_.emplace_back(first, second);
}

void FakeTransportAccess::RecordSend(const PacketHeader& header, const void* payload,
                                     uint32_t length) {
  SentMessage message;
  message.header = header;
  message.payload_null = payload == nullptr;
  if (payload != nullptr) message.payload.assign(static_cast<const char*>(payload), length);
  FakeTransport& t = FakeTransport::Get();
  std::lock_guard<std::mutex> lock(t.mu_);
  t.sent_.push_back(std::move(message));
}

Trelm::TcpClientServiceInterface* FakeTransport::service(const char* call) {
  MisuseHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_registration_.service != nullptr) return last_registration_.service;
    handler = misuse_handler_ != nullptr ? misuse_handler_ : &TellStandardError;
  }
  const std::string what = std::string(call) + " with no service registered";
  handler(what.c_str());
  return nullptr;
}

int32_t FakeTransport::FireConnect(int32_t state) {
  auto* target = service("FireConnect");
  return target == nullptr ? -1 : target->OnConnect(state);
}

int32_t FakeTransport::FireDisconnect(uint32_t value) {
  auto* target = service("FireDisconnect");
  return target == nullptr ? -1 : target->OnDisconnect(value);
}

int32_t FakeTransport::FireReceive(uint16_t mainType, uint16_t subType, const void* payload,
                                   uint32_t length) {
  auto* target = service("FireReceive");
  if (target == nullptr) return -1;
  PacketHeader header{};
  header.mainType = mainType;
  header.subType = subType;
  // The payload is copied into a block of exactly its length, so a handler
  // that reads past the length trips the address sanitizer.
  std::unique_ptr<char[]> copy;
  if (payload != nullptr && length != 0) {
    copy.reset(new char[length]);
    std::memcpy(copy.get(), payload, length);
  }
  return target->OnReceive(&header, copy.get(), length);
}

}  // namespace vexa::testing

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  static vexa::testing::FakeFactory* factory = new vexa::testing::FakeFactory;
  return factory;
}
