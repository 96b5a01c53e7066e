// The client's session: construction, store access, Initialize, Connect, the
// transport's connection events and the hand-off of received messages.
#include "client/client_logic.h"

#include <new>

#include "client/dispatch.h"

namespace vexa::client {

namespace {
// Values the transport is registered with: the largest payload either way,
// and the service flags.
constexpr uint32_t kSocketKindTcpClient = 1;
constexpr uint32_t kMaxPayload = 102400;
constexpr uint32_t kServiceFlags = 1;
constexpr int32_t kStateConnected = 2;
constexpr int32_t kStateDown = 1;
}  // namespace

CVexaClientLogicImpl::CVexaClientLogicImpl(port::Env* env)
    : store_(new (std::nothrow) store::VexaLogicManager(env)) {}

// Never reached in the product: the client lives until the process ends. Tests
// that build clients of their own let them go here.
CVexaClientLogicImpl::~CVexaClientLogicImpl() {
  delete store_;
}

IVexaLogicManager* CVexaClientLogicImpl::GetLogicManager() {
  return store_;
}

bool CVexaClientLogicImpl::Initialize(IVexaClientSink* sink) {
  // Every callback would call a null sink.
  if (sink == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex());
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
}

bool CVexaClientLogicImpl::Connect(uint32_t first, uint32_t second) {
  std::lock_guard<std::recursive_mutex> lock(mutex());
  if (socket_ == nullptr) return false;
  socket_->Connect(first, second);
  return true;
}

void CVexaClientLogicImpl::SendMessage(uint16_t mainType, uint16_t subType, const void* payload,
                                       uint32_t length) {
  PacketHeader header;
  header.reserved0 = 0;
  header.reserved1 = 0;
  header.mainType = mainType;
  header.subType = subType;
  socket_->Send(header, length == 0 ? nullptr : payload, length);
}

int32_t CVexaClientLogicImpl::OnConnect(int32_t state) {
  std::unique_lock<std::recursive_mutex> lock(mutex());
  const int32_t reported = state == kStateConnected ? kStateConnected : kStateDown;
  CallSink(lock, [reported](IVexaClientSink* sink) { sink->OnConnectState(reported); });
  return 0;
}

int32_t CVexaClientLogicImpl::OnDisconnect(uint32_t) {
  std::unique_lock<std::recursive_mutex> lock(mutex());
  CallSink(lock, [](IVexaClientSink* sink) { sink->OnConnectState(kStateDown); });
  return 0;
}

int32_t CVexaClientLogicImpl::OnReceive(const PacketHeader* header, const void* payload,
                                        uint32_t length) {
  if (header == nullptr || (payload == nullptr && length != 0)) return 0;
  DispatchMessage(*this, *header, payload, length);
  return 0;
}

}  // namespace vexa::client
