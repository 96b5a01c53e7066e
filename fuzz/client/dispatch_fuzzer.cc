// Fuzzes the incoming dispatch: sequences of (main type, sub type, payload)
// delivered to a client whose account is open, with a host that reads every
// byte it is handed, so that any read past a payload or a text trips the
// address sanitizer.
//
// Input: records of [main][sub][length, 2 bytes little-endian][payload]. The
// main byte is taken modulo 8 and the sub byte modulo 10, which covers every
// routed pair and the unrouted ones around them; a length past the input's
// end takes what is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/client_logic.h"
#include "tests/support/memory_env.h"
#include "transport/sockhub.h"

namespace {

volatile uint32_t g_touched;

void Touch(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  g_touched = g_touched + sum;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class NullSocket final : public TcpClientSocketInterface {
 public:
  int32_t RegisterService(const TcpServiceRegistration*) override { return 0; }
  int32_t Connect(uint32_t, uint32_t) override { return 0; }
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override {
    if (header.reserved0 != 0 || header.reserved1 != 0) Fail("reserved header words set");
    if ((payload == nullptr) != (length == 0)) Fail("payload pointer and length disagree");
    if (payload != nullptr) Touch(payload, length);
    return 0;
  }
  int32_t Close() override { return 0; }
};

class NullFactory final : public TcpSocketFactoryInterface {
 public:
  TcpClientSocketInterface* CreateSocket(uint32_t) override { return &socket_; }

 private:
  NullSocket socket_;
};

class TouchingSink final : public IVexaClientSink {
 public:
  void OnConnectState(int32_t) override {}
  void OnUserDataReady(VersionInfo version) override { Touch(&version, sizeof(version)); }
  void OnChatMessage(const ChatMessage* message, uint32_t length) override {
    Touch(message, length);
  }
  void OnChatEvent(const void* payload, uint32_t length) override { Touch(payload, length); }
  void OnContactRequest(uint32_t, const uint8_t* details) override { Touch(details, 116); }
  void OnRelayValue(uint32_t value, uint32_t flag) override {
    if (flag > 1) Fail("relay flag other than 0 or 1");
    Touch(&value, sizeof(value));
  }
  void OnRelayData(const RelayBlock* block) override { Touch(block, sizeof(*block)); }
  void OnContactAnswer(uint32_t, const char* text, uint32_t) override {
    Touch(text, std::strlen(text) + 1);
  }
  void OnContactUpdated(uint32_t) override {}
  void OnContactRemoved(uint32_t) override {}
  void OnReserved() override { Fail("the reserved slot was called"); }
  void OnSubGroupAdded(int32_t) override {}
};

vexa::testing::MemoryEnv* g_env;
vexa::client::CVexaClientLogicImpl* g_client;

void Deliver(uint16_t mainType, uint16_t subType, const uint8_t* bytes, uint32_t length) {
  PacketHeader header{};
  header.mainType = mainType;
  header.subType = subType;
  // A block of exactly the payload's length, as a transport's buffer may be.
  std::unique_ptr<uint8_t[]> payload;
  if (length != 0) {
    payload.reset(new uint8_t[length]);
    std::memcpy(payload.get(), bytes, length);
  }
  if (g_client->OnReceive(&header, payload.get(), length) != 0) Fail("OnReceive returned non-zero");
}

}  // namespace

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  static NullFactory* factory = new NullFactory;
  return factory;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_env = new vexa::testing::MemoryEnv;
  g_client = new vexa::client::CVexaClientLogicImpl(g_env);
  static TouchingSink sink;
  if (!g_client->Initialize(&sink)) Fail("Initialize failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input starts on an empty disk with the account of user 1 open.
  g_env->Clear();
  const VersionInfo login = {0, 1, 1, 0, 0};
  Deliver(MainType::Account, 1, reinterpret_cast<const uint8_t*>(&login), sizeof(login));
  if (g_client->GetLogicManager()->GetUserDir() == nullptr) Fail("account not open");

  size_t at = 0;
  while (size - at >= 4) {
    const uint16_t mainType = data[at] % 8;
    const uint16_t subType = data[at + 1] % 10;
    size_t length = static_cast<size_t>(data[at + 2]) | static_cast<size_t>(data[at + 3]) << 8;
    at += 4;
    if (length > size - at) length = size - at;
    Deliver(mainType, subType, data + at, static_cast<uint32_t>(length));
    at += length;
  }
  return 0;
}
