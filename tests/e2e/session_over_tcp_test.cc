// A host's whole session over TCP: the shipped library and its transport talk
// to a server that the test plays on a loopback port, over TLS (the server
// behind a TLS front whose authority the settings trust) and over plain TCP
// (tls = off). First login on an empty
// machine (the account data comes from the server and lands in the files),
// chat both ways with the history written, then a second login that opens the
// local files and asks the server for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/tls_fronts.h"
#include "tests/sockhub/transport_settings.h"
#include "tests/support/strict_sink.h"
#include "tests/support/temp_dir.h"
#include "vexa/vexa.h"
#include "wire/chat_block.h"

namespace {

namespace fs = std::filesystem;
using sockhub::testing::FrameBytes;
using sockhub::testing::FrontCertificate;
using sockhub::testing::kLoopback;
using sockhub::testing::LoopbackPeer;
using sockhub::testing::PeerConnection;
using sockhub::testing::TlsFronts;
using sockhub::testing::TrustLine;
using sockhub::testing::UseTransportSettings;

template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Records what the library reports, from the transport's thread, and lets the
// test wait for it; any other call fails the test.
class WaitingSink final : public vexa::testing::StrictSink {
 public:
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), done);
  }
  std::vector<int32_t> states() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return states_;
  }
  std::vector<VersionInfo> ready() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return ready_;
  }
  std::vector<std::string> chats() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return chats_;
  }
  void OnConnectState(int32_t state) override {
    Note([&] { states_.push_back(state); });
  }
  void OnUserDataReady(VersionInfo version) override {
    Note([&] { ready_.push_back(version); });
  }
  void OnChatMessage(const ChatMessage* message, uint32_t length) override {
    Note([&] { chats_.emplace_back(reinterpret_cast<const char*>(message), length); });
  }

 private:
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Recursive: a predicate given to WaitFor reads through the accessors.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::vector<int32_t> states_;
  std::vector<VersionInfo> ready_;
  std::vector<std::string> chats_;
};

VersionInfo Accepted(uint32_t userId, uint32_t dataVersion) {
  VersionInfo v;
  std::memset(&v, 0, sizeof(v));
  v.userId = userId;
  v.dataVersion = dataVersion;
  v.serverValue1 = 0xABCD;
  return v;
}

UserRecord Contact(uint32_t userId, const char* name, int32_t groupId) {
  UserRecord r;
  std::memset(&r, 0, sizeof(r));
  r.groupId = groupId;
  r.profile.userId = userId;
  std::strncpy(r.profile.body, name, sizeof(r.profile.body) - 1);
  return r;
}

// One host session. Like a host's, the client and its sink live until the
// process ends (the transport may still call the sink as the test winds
// down), so sessions are never destroyed; the list keeps them reachable.
struct Session {
  IVexaClient* client = nullptr;
  WaitingSink sink;
  std::unique_ptr<PeerConnection> server;
};
std::vector<Session*>* g_sessions = new std::vector<Session*>;

Session& NewSession() {
  g_sessions->push_back(new Session);
  return *g_sessions->back();
}

// Creates a client, connects it to the peer and logs it in with the given
// login block; returns once the server has read the login request.
void ConnectAndLogIn(LoopbackPeer& peer, uint16_t port, Session* s, uint8_t login_tag) {
  s->client = CreateVexaLogic();
  ASSERT_NE(s->client, nullptr);
  ASSERT_TRUE(s->client->Initialize(&s->sink));
  ASSERT_TRUE(s->client->Connect(kLoopback, port));
  s->server = peer.Accept();
  ASSERT_NE(s->server, nullptr);
  ASSERT_TRUE(s->sink.WaitFor([&] { return !s->sink.states().empty(); }));
  EXPECT_EQ(s->sink.states(), std::vector<int32_t>{2});

  LoginData login;
  std::memset(&login, login_tag, sizeof(login));
  ASSERT_TRUE(s->client->Login(login));
  auto request = s->server->ReadFrame();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.mainType, MainType::Account);
  EXPECT_EQ(request->header.subType, 1);
  EXPECT_EQ(request->payload, Bytes(login));
}

class SessionOverTcpTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(, SessionOverTcpTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Tls" : "Plain";
                         });

TEST_P(SessionOverTcpTest, FirstLoginChatAndSecondLogin) {
  vexa::testing::ScopedTempCwd cwd;
  LoopbackPeer peer;
  // The settings are read as each client makes its socket.
  uint16_t port = peer.port();
  if (GetParam()) {
    port = TlsFronts::Get().Open(FrontCertificate::kGood, peer.port());
    ASSERT_NE(port, 0);
    UseTransportSettings(TrustLine(TlsFronts::Get().authority_file()));
  } else {
    UseTransportSettings("tls = off\n");
  }
  const uint32_t me = 1001;
  const VersionInfo accepted = Accepted(me, 7);

  // First login: nothing on disk, so the library asks for the account data.
  Session& first = NewSession();
  ConnectAndLogIn(peer, port, &first, 0x11);
  PeerConnection& server = *first.server;
  server.Write(FrameBytes(MainType::Account, 1, Bytes(accepted)));
  auto ask = server.ReadFrame();
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(ask->header.mainType, MainType::Session);
  EXPECT_EQ(ask->header.subType, 0);
  EXPECT_TRUE(ask->payload.empty());
  EXPECT_TRUE(first.sink.ready().empty()) << "nothing is ready before the account data";

  SubGroupInfo group;
  std::memset(&group, 0, sizeof(group));
  group.groupId = 5;
  std::strcpy(group.name, "team");
  ProfileInfo profile;
  std::memset(&profile, 0, sizeof(profile));
  profile.userId = me;
  std::strcpy(profile.body, "me");
  server.Write(FrameBytes(MainType::Account, 2, Bytes(group)));
  server.Write(FrameBytes(MainType::Account, 3, Bytes(profile)));
  server.Write(FrameBytes(MainType::Account, 5,
                          Bytes(Contact(2002, "ann", 5)) + Bytes(Contact(3003, "bob", 0))));
  server.Write(FrameBytes(MainType::Account, 7, Bytes(Contact(4004, "cy", 0))));
  ASSERT_TRUE(first.sink.WaitFor([&] { return !first.sink.ready().empty(); }));
  EXPECT_EQ(Bytes(first.sink.ready()[0]), Bytes(accepted));

  IVexaLogicManager* store = first.client->GetLogicManager();
  ASSERT_NE(store->GetUserDir(), nullptr);
  const fs::path user_dir = store->GetUserDir();
  EXPECT_EQ(store->EnumUserIds(nullptr), 3u);
  EXPECT_EQ(fs::file_size(user_dir / "userinfo.vx"), 3 * sizeof(UserInfo));
  EXPECT_EQ(fs::file_size(user_dir / "subgroupinfo.vx"), sizeof(SubGroupInfo));
  EXPECT_EQ(fs::file_size(user_dir / "myinfo.vx"), sizeof(ProfileInfo));
  EXPECT_EQ(vexa::testing::ReadBytes(user_dir / "version.vx"), Bytes(accepted));

  // A message from a contact reaches the host and its history.
  const std::string incoming = vexa::wire::EncodeChat({1, 2002, me}, "hi <me>");
  server.Write(FrameBytes(MainType::Chat, 0, incoming));
  ASSERT_TRUE(first.sink.WaitFor([&] { return !first.sink.chats().empty(); }));
  EXPECT_EQ(first.sink.chats()[0], incoming);
  // The entry is written just after the host was told.
  ASSERT_TRUE(first.sink.WaitFor([&] { return store->GetChatLogPath(2002) != nullptr; }));
  const std::string history = vexa::testing::ReadBytes(store->GetChatLogPath(2002));
  EXPECT_NE(history.find("<dl><dt>ann["), std::string::npos);
  EXPECT_NE(history.find("]:</dt><dd>hi &lt;me&gt;</dd></dl></body></html>"), std::string::npos);

  // And one to a contact goes out whole, logged under the own name.
  const std::string outgoing = vexa::wire::EncodeChat({1, me, 3003}, "see you");
  ASSERT_TRUE(first.client->SendChatMessage(reinterpret_cast<const ChatMessage*>(outgoing.data()),
                                            static_cast<uint32_t>(outgoing.size())));
  auto sent = server.ReadFrame();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.mainType, MainType::Chat);
  EXPECT_EQ(sent->payload, outgoing);
  ASSERT_NE(store->GetChatLogPath(3003), nullptr);
  EXPECT_NE(vexa::testing::ReadBytes(store->GetChatLogPath(3003)).find("<dl><dt>me["),
            std::string::npos);

  // The server goes away: the host hears of it once.
  server.Close();
  ASSERT_TRUE(first.sink.WaitFor([&] { return first.sink.states().size() == 2; }));
  EXPECT_EQ(first.sink.states(), (std::vector<int32_t>{2, 1}));

  // Second login, same data version: the local files are complete, so the
  // host is ready at once and the server is asked for nothing.
  Session& second = NewSession();
  ConnectAndLogIn(peer, port, &second, 0x22);
  second.server->Write(FrameBytes(MainType::Account, 1, Bytes(accepted)));
  ASSERT_TRUE(second.sink.WaitFor([&] { return !second.sink.ready().empty(); }));
  EXPECT_EQ(Bytes(second.sink.ready()[0]), Bytes(accepted));
  EXPECT_TRUE(second.server->StaysQuiet());
  IVexaLogicManager* again = second.client->GetLogicManager();
  EXPECT_EQ(again->EnumUserIds(nullptr), 3u);
  // The server's group and the three default groups.
  EXPECT_EQ(again->EnumSubGroups(nullptr), 4u);
  ASSERT_NE(again->FindUserInfo(2002), nullptr);
  EXPECT_EQ(again->FindUserInfo(2002)->record.groupId, 5);
  EXPECT_STREQ(again->GetMyInfo()->body, "me");
}

}  // namespace
