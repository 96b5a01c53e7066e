// The client's session: construction, store access, Initialize, Connect, the
// sending of one message and the transport's connection events.
#include "client/client_logic.h"

#include <new>

#include "wire/limits.h"

namespace vexa::client {

namespace {
// Values the transport is registered with: the largest payload either way,
// and the service flags.
constexpr uint32_t kSocketKindTcpClient = 1;
constexpr uint32_t kMaxPayload = wire::kMaxPayload;
constexpr uint32_t kServiceFlags = 1;
constexpr int32_t kStateConnected = VexaConnectState::Connected;
constexpr int32_t kStateDown = VexaConnectState::Down;
}  // namespace

CVexaClientLogicImpl::CVexaClientLogicImpl(port::Env* env)
    : store_(new (std::nothrow) store::VexaLogicManager(env)) {}

// Never reached in the product: the client lives until the process ends. Tests
// that build clients of their own let them go here. The socket is never given
// back and outlives the client, so the client detaches from it first: once
// that returns, no callback of the socket runs or can run on this object.
CVexaClientLogicImpl::~CVexaClientLogicImpl() {
  if (socket_ != nullptr) {
    TcpServiceRegistration detach;
    detach.service = nullptr;
    detach.maxPayload = kMaxPayload;
    detach.flags = kServiceFlags;
    socket_->RegisterService(&detach);
  }
  delete store_;
}

IVexaLogicManager* CVexaClientLogicImpl::GetLogicManager() noexcept {
  return store_;
}

bool CVexaClientLogicImpl::Initialize(IVexaClientSink* sink) noexcept {
  // Every callback would call a null sink.
  if (sink == nullptr) return false;
  return Guarded(false, [this, sink]() REQUIRES(mutex()) {
    // The socket is registered once; a second registration would leave the
    // first socket delivering to us unseen.
    if (socket_ != nullptr) return false;
    sink_ = sink;
    socket_ = TcpSocketFactory()->CreateSocket(kSocketKindTcpClient);
    if (socket_ == nullptr) return false;
    TcpServiceRegistration registration;
    registration.service = this;
    registration.maxPayload = kMaxPayload;
    registration.flags = kServiceFlags;
    socket_->RegisterService(&registration);
    return true;
  });
}

bool CVexaClientLogicImpl::Connect(uint32_t first, uint32_t second) noexcept {
  return Guarded(false, [this, first, second]() REQUIRES(mutex()) {
    if (socket_ == nullptr) return false;
    socket_->Connect(first, second);
    return true;
  });
}

void CVexaClientLogicImpl::SendMessageLocked(uint16_t mainType, uint16_t subType,
                                             const void* payload, uint32_t length) {
  PacketHeader header;
  header.reserved0 = 0;
  header.reserved1 = 0;
  header.mainType = mainType;
  header.subType = subType;
  socket_->Send(header, length == 0 ? nullptr : payload, length);
}

int32_t CVexaClientLogicImpl::OnConnect(int32_t state) noexcept {
  const int32_t reported = state == kStateConnected ? kStateConnected : kStateDown;
  return Guarded(0, [this, reported]() REQUIRES(mutex()) {
    CallSink([reported](IVexaClientSink* sink) { sink->OnConnectState(reported); });
    return 0;
  });
}

int32_t CVexaClientLogicImpl::OnDisconnect(uint32_t) noexcept {
  return Guarded(0, [this]() REQUIRES(mutex()) {
    CallSink([](IVexaClientSink* sink) { sink->OnConnectState(kStateDown); });
    return 0;
  });
}

}  // namespace vexa::client
