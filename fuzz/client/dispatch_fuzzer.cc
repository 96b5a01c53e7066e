// Fuzzes the client as the server and the host drive it: the input chooses
// the account files on disk, the login reply (whose data version decides
// whether the account is loaded from them or fetched), and then a sequence of
// received messages interleaved with the host's requests. The host reads
// every byte it is handed and the socket every byte it is given, so that any
// read past a payload, a text or a record trips the address sanitizer.
//
// Input:
//   [files: 1 byte, bit i: file i of kFiles is on disk]
//   [the login reply's data version: 1 byte]
//   for each file on disk, in kFiles order: [length: 2 bytes LE][its bytes]
//   then steps until the input ends, each beginning with a tag byte:
//     tag < 0xC0: a received message: [sub][length: 2 bytes LE][payload], of
//       main type tag % 8 and sub type sub % 10, which covers every routed
//       pair and the unrouted ones around them;
//     tag >= 0xC0: a host request, (tag - 0xC0) % 16 of them in slot order
//       (Login ... SendRelayValue), with its arguments from the input.
// A length past the input's end takes what is left; missing bytes are zero.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client_logic.h"
#include "tests/support/memory_env.h"
#include "tests/support/null_transport.h"
#include "transport/sockhub.h"
#include "wire/chat_block.h"
#include "wire/limits.h"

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

// Reads every byte it is given and checks the header's fields.
class CheckingSocket final : public vexa::testing::NullSocket {
 public:
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override {
    if (header.reserved0 != 0 || header.reserved1 != 0) Fail("reserved header words set");
    if ((payload == nullptr) != (length == 0)) Fail("payload pointer and length disagree");
    if (length > vexa::wire::kMaxPayload) Fail("payload above the registered limit");
    if (payload != nullptr) Touch(payload, length);
    return 0;
  }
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

// Takes bytes from the front of the input; past its end, zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  uint8_t Byte() { return left_ == 0 ? 0 : (--left_, *p_++); }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  std::string Bytes(size_t n) {
    if (n > left_) n = left_;
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return out;
  }
  // A short text: a length byte (up to 63), then its bytes.
  std::string Text() { return Bytes(Byte() % 64); }

 private:
  const uint8_t* p_;
  size_t left_;
};

const char* const kFiles[] = {"version.vx", "myinfo.vx", "userinfo.vx", "subgroupinfo.vx",
                              "gamemate.vx"};
constexpr uint32_t kUser = 1;

vexa::testing::MemoryEnv* g_env;
vexa::client::CVexaClientLogicImpl* g_client;
std::string* g_user_dir;

void Deliver(uint16_t mainType, uint16_t subType, const void* bytes, uint32_t length) {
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

// A user id: mostly one of the contacts the store holds, so that requests
// reach them; otherwise any value.
uint32_t UserId(Input& in) {
  const uint8_t pick = in.Byte();
  IVexaLogicManager* store = g_client->GetLogicManager();
  std::vector<uint32_t> ids(store->EnumUserIds(nullptr));
  store->EnumUserIds(ids.data());
  if (pick < 0xF0 && !ids.empty()) return ids[pick % ids.size()];
  return in.U32();
}

// A group id: mostly one the store holds.
int32_t GroupId(Input& in) {
  const uint8_t pick = in.Byte();
  IVexaLogicManager* store = g_client->GetLogicManager();
  std::vector<SubGroupInfo> groups(store->EnumSubGroups(nullptr));
  store->EnumSubGroups(groups.data());
  if (pick < 0xF0 && !groups.empty()) return groups[pick % groups.size()].groupId;
  return int32_t(in.U32());
}

void Request(uint8_t which, Input& in) {
  IVexaClient* client = g_client;
  switch (which) {
    case 0: {
      LoginData login;
      const std::string bytes = in.Bytes(sizeof(login.bytes));
      std::memset(&login, 0, sizeof(login));
      std::memcpy(login.bytes, bytes.data(), bytes.size());
      client->Login(login);
      break;
    }
    case 1:
      client->RequestAccountData();
      break;
    case 2:
      client->AddContact(UserId(in));
      break;
    case 3: {
      const uint32_t id = UserId(in);
      client->AnswerContactRequest(id, in.Byte() & 1);
      break;
    }
    case 4: {
      const uint32_t id = UserId(in);
      client->SetContactRemark(id, in.Text().c_str());
      break;
    }
    case 5:
      client->DeleteContact(UserId(in));
      break;
    case 6:
      client->SendSessionValue(in.U32());
      break;
    case 7: {
      const uint32_t id = UserId(in);
      const std::string text1 = in.Text();
      const std::string text2 = in.Text();
      client->AddRecentPlaymate(id, text1.c_str(), text2.c_str(), in.U32());
      break;
    }
    case 8:
      client->RemoveRecentPlaymate(UserId(in));
      break;
    case 9: {
      // A well-formed block, as a host hands it over: the head, then the
      // text with its NUL inside the length.
      const uint32_t to = UserId(in);
      const std::string text = in.Text();
      const uint32_t kind = in.Byte() & 1;
      const std::string block = vexa::wire::EncodeChat({kind, kUser, to}, text);
      client->SendChatMessage(reinterpret_cast<const ChatMessage*>(block.data()),
                              uint32_t(block.size()));
      break;
    }
    case 10:
      client->CreateSubGroup(in.Text().c_str());
      break;
    case 11: {
      const int32_t group = GroupId(in);
      client->ChangeSubGroupName(group, in.Text().c_str());
      break;
    }
    case 12:
      client->DeleteSubGroup(GroupId(in));
      break;
    case 13: {
      const uint32_t id = UserId(in);
      client->MoveContactToSubGroup(id, GroupId(in));
      break;
    }
    case 14: {
      RelayBlock block;
      const std::string bytes = in.Bytes(sizeof(block.bytes));
      std::memset(&block, 0, sizeof(block));
      std::memcpy(block.bytes, bytes.data(), bytes.size());
      client->SendRelayData(block);
      break;
    }
    case 15:
      client->SendRelayValue(in.U32());
      break;
  }
}

}  // namespace

extern "C" TcpSocketFactoryInterface* VEXA_CALL TcpSocketFactory(void) {
  static auto* factory = new vexa::testing::NullFactory<CheckingSocket>;
  return factory;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_env = new vexa::testing::MemoryEnv;
  g_client = new vexa::client::CVexaClientLogicImpl(g_env);
  static TouchingSink sink;
  if (!g_client->Initialize(&sink)) Fail("Initialize failed");
  // Where the account's files live: the directory a login opens.
  const VersionInfo login = {0, kUser, 1, 0, 0};
  Deliver(MainType::Account, 1, &login, sizeof(login));
  const char* dir = g_client->GetLogicManager()->GetUserDir();
  if (dir == nullptr) Fail("account not open");
  g_user_dir = new std::string(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  g_env->Clear();
  const uint8_t files = in.Byte();
  const VersionInfo login = {0, kUser, in.Byte(), 0x5A5A5A5A, 0xA5A5A5A5};
  for (int i = 0; i < 5; ++i) {
    if ((files & (1u << i)) == 0) continue;
    const std::string bytes = in.Bytes(in.U16());
    g_env->WriteFileViaTemp(*g_user_dir + "/" + kFiles[i], bytes.data(), bytes.size(), false);
  }
  // The login reply: the account opens from these files, or is asked for.
  Deliver(MainType::Account, 1, &login, sizeof(login));
  if (g_client->GetLogicManager()->GetUserDir() == nullptr) Fail("account not open");

  while (!in.empty()) {
    const uint8_t tag = in.Byte();
    if (tag >= 0xC0) {
      Request(uint8_t((tag - 0xC0) % 16), in);
      continue;
    }
    const uint16_t mainType = tag % 8;
    const uint16_t subType = in.Byte() % 10;
    const std::string payload = in.Bytes(in.U16());
    Deliver(mainType, subType, payload.data(), uint32_t(payload.size()));
  }
  return 0;
}
