// A host's unit test on the fake transport (vexa::testing): no server and no
// network. The test plays the server: it fires the connection and the server's
// messages, and checks what the library asked the transport to send and what
// reached the host's sink. The fake calls the library on the test's own
// thread, so the sink's calls have all happened when a Fire call returns.
//
// The library keeps the account's files below the current directory, so the
// test runs in a scratch directory of its own, made before the library is
// created and removed at the end. Exits 0 when every check holds, 1 otherwise.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vexa/testing/fake_transport.h"
#include "vexa/vexa.h"

namespace {

int g_failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                   \
    }                                                                 \
  } while (0)

// The host's sink, reduced to a record of what it was told.
class Sink : public IVexaClientSink {
 public:
  std::vector<int32_t> states;
  std::vector<uint32_t> ready_users;
  std::vector<uint32_t> online, offline;
  std::vector<uint32_t> chat_codes;
  void OnConnectState(int32_t state) override { states.push_back(state); }
  void OnUserDataReady(VersionInfo version) override { ready_users.push_back(version.userId); }
  void OnChatMessage(const ChatMessage*, uint32_t) override {}
  void OnChatEvent(const void* payload, uint32_t length) override {
    uint32_t code = 0;
    if (length >= kVexaChatEventSize) std::memcpy(&code, payload, sizeof(code));
    chat_codes.push_back(code);
  }
  void OnContactRequest(uint32_t, const uint8_t*) override {}
  void OnRelayValue(uint32_t userId, uint32_t flag) override {
    (flag == VexaPresence::Online ? online : offline).push_back(userId);
  }
  void OnRelayData(const RelayBlock*) override {}
  void OnContactAnswer(uint32_t, const char*, uint32_t) override {}
  void OnContactUpdated(uint32_t) override {}
  void OnContactRemoved(uint32_t) override {}
  void OnReserved() override {}
  void OnSubGroupAdded(int32_t) override {}

 private:
  ~Sink() {}  // never deleted: the sink outlives the client
};

// The server's records, as the wire carries them (little-endian hosts).
std::string Bytes(const void* data, size_t n) {
  return std::string(static_cast<const char*>(data), n);
}
std::string U32s(uint32_t a, uint32_t b) {
  const uint32_t words[2] = {a, b};
  return Bytes(words, sizeof(words));
}

}  // namespace

int main() {
  std::string scratch = (std::filesystem::temp_directory_path() / "vexa-host-test-XXXXXX").string();
  if (mkdtemp(&scratch[0]) == nullptr) return 1;
  std::filesystem::current_path(scratch);

  vexa::testing::FakeTransport& server = vexa::testing::FakeTransport::Get();
  IVexaClient* client = CreateVexaLogic();
  CHECK(client != nullptr);
  if (client == nullptr) return 1;
  Sink* sink = new Sink;  // lives as long as the client: the process
  CHECK(client->Initialize(sink));

  // Connect goes to the transport unchanged; the test says it succeeded.
  CHECK(client->Connect(0x7F000001, 7700));
  CHECK(server.connects().size() == 1 && server.connects()[0].second == 7700);
  server.FireConnect(VexaConnectState::Connected);
  CHECK(sink->states == std::vector<int32_t>{VexaConnectState::Connected});

  // The login block goes out whole as Account/1.
  LoginData login;
  std::memset(&login, 0, sizeof(login));
  const uint32_t me = 1001;
  std::memcpy(login.bytes, &me, sizeof(me));
  std::strcpy(reinterpret_cast<char*>(login.bytes + 4), "secret");
  CHECK(client->Login(login));
  std::vector<vexa::testing::SentMessage> sent = server.sent();
  CHECK(sent.size() == 1 && sent[0].main() == MainType::Account && sent[0].sub() == 1 &&
        sent[0].payload == Bytes(&login, sizeof(login)));
  server.ClearSent();

  // Accepted, with no local files yet: the library asks for the account data
  // (Session/0), and the host hears of the account once the last contact
  // batch (Account/7) is in.
  VersionInfo version = {VexaLoginStatus::Accepted, me, 1, 0, 0};
  server.FireReceive(MainType::Account, 1, &version, sizeof(version));
  sent = server.sent();
  CHECK(sent.size() == 1 && sent[0].main() == MainType::Session && sent[0].sub() == 0);
  ProfileInfo profile;
  std::memset(&profile, 0, sizeof(profile));
  profile.userId = me;
  std::strcpy(profile.body, "me");
  server.FireReceive(MainType::Account, 3, &profile, sizeof(profile));
  UserRecord contact;
  std::memset(&contact, 0, sizeof(contact));
  contact.profile.userId = 1002;
  std::strcpy(contact.profile.body, "peer");
  CHECK(sink->ready_users.empty());
  server.FireReceive(MainType::Account, 7, &contact, sizeof(contact));
  CHECK(sink->ready_users == std::vector<uint32_t>{me});
  CHECK(client->GetLogicManager()->FindUserInfo(1002) != nullptr);

  // Presence arrives as OnRelayValue(userId, flag); a chat event as its code
  // and a user id.
  const uint32_t peer = 1002;
  server.FireReceive(MainType::Relay, 2, &peer, sizeof(peer));
  server.FireReceive(MainType::Relay, 3, &peer, sizeof(peer));
  CHECK(sink->online == std::vector<uint32_t>{peer});
  CHECK(sink->offline == std::vector<uint32_t>{peer});
  server.FireReceive(MainType::Chat, 1, U32s(VexaChatEvent::Queued, peer));
  CHECK(sink->chat_codes == std::vector<uint32_t>{VexaChatEvent::Queued});

  // The connection is lost.
  server.FireDisconnect(0);
  CHECK(sink->states.size() == 2 && sink->states[1] == VexaConnectState::Down);

  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(scratch);
  if (g_failures == 0) std::printf("host unit test passed\n");
  return g_failures == 0 ? 0 : 1;
}
