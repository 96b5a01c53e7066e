// The fake transport's socket, factory and TcpSocketFactory().
#include "tests/support/fake_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vexa::testing {

namespace {

class FakeSocket final : public TcpClientSocketInterface {
 public:
  int32_t RegisterService(const TcpServiceRegistration* registration) override {
    FakeTransport::Get().RecordRegister(registration);
    return 0;
  }
  int32_t Connect(uint32_t first, uint32_t second) override {
    FakeTransport::Get().RecordConnect(first, second);
    return 0;
  }
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override {
    FakeTransport::Get().RecordSend(header, payload, length);
    return 0;
  }
  int32_t Close() override { return 0; }
};

class FakeFactory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t kind) override {
    return FakeTransport::Get().CreateSocket(kind);
  }
};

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
  last_registration_ = TcpServiceRegistration{};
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

TcpServiceRegistration FakeTransport::last_registration() {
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

TcpClientSocketInterface* FakeTransport::CreateSocket(uint32_t kind) {
  std::lock_guard<std::mutex> lock(mu_);
  created_kinds_.push_back(kind);
  if (fail_create_socket_) return nullptr;
  // Sockets are never released, as with the real transport; the list keeps
  // them reachable for the leak checker.
  static auto* sockets = new std::vector<std::unique_ptr<FakeSocket>>;
  sockets->push_back(std::make_unique<FakeSocket>());
  return sockets->back().get();
}

void FakeTransport::RecordRegister(const TcpServiceRegistration* registration) {
  std::lock_guard<std::mutex> lock(mu_);
  ++register_count_;
  last_registration_ = *registration;
}

void FakeTransport::RecordConnect(uint32_t first, uint32_t second) {
  std::lock_guard<std::mutex> lock(mu_);
  connects_.emplace_back(first, second);
}

void FakeTransport::RecordSend(const PacketHeader& header, const void* payload, uint32_t length) {
  SentMessage message;
  message.header = header;
  message.payload_null = payload == nullptr;
  if (payload != nullptr) message.payload.assign(static_cast<const char*>(payload), length);
  std::lock_guard<std::mutex> lock(mu_);
  sent_.push_back(std::move(message));
}

Trelm::TcpClientServiceInterface* FakeTransport::service() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_registration_.service;
}

int32_t FakeTransport::FireConnect(int32_t state) {
  auto* target = service();
  EXPECT_NE(target, nullptr) << "no service registered";
  return target == nullptr ? -1 : target->OnConnect(state);
}

int32_t FakeTransport::FireDisconnect(uint32_t value) {
  auto* target = service();
  EXPECT_NE(target, nullptr) << "no service registered";
  return target == nullptr ? -1 : target->OnDisconnect(value);
}

int32_t FakeTransport::FireReceive(uint16_t mainType, uint16_t subType, const void* payload,
                                   uint32_t length) {
  auto* target = service();
  EXPECT_NE(target, nullptr) << "no service registered";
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
