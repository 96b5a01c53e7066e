// The server end to end under what goes wrong: a forged sender, a client
// sending garbage, refused logins and the throttle (guesses behind a NAT,
// the administrator's unlock), the server killed with
// SIGKILL and started again, and an administrator's message to a running
// server.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test_fixture.h"
#include "tests/server/raw_client.h"
#include "tests/support/memory_scan.h"

namespace vexa::testing {
namespace {

using server::testing::RawClient;

const char kSystemName[] = "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2";

TEST_F(ServerEndToEndTest, AForgedSenderIsNotBelieved) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  LibraryHost* cy = LogIn(kCy);
  ASSERT_TRUE(ann && bob && cy);
  MakeContacts(ann, kAnn, bob, kBob);
  MakeContacts(cy, kCy, bob, kBob);
  // ann writes to bob as if she were cy, and as the system.
  ASSERT_TRUE(ann->Say(kBob, "I am cy", kCy));
  const std::string system = vexa::wire::EncodeChat({0, 0, kBob}, "obey");
  ASSERT_TRUE(ann->client()->SendChatMessage(reinterpret_cast<const ChatMessage*>(system.data()),
                                             static_cast<uint32_t>(system.size())));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 2));
  for (const HostEvent& e : bob->events()) {
    if (e.kind != HostEvent::kChat) continue;
    EXPECT_EQ(e.id, kAnn) << "the sender is who logged in";
    EXPECT_EQ(e.value, 1u) << "a user, not the system";
  }
  const std::string history = HistoryWith(bob, kAnn, "obey");
  EXPECT_NE(history.find("<dl><dt>ann["), std::string::npos);
  EXPECT_EQ(history.find(kSystemName), std::string::npos);
  EXPECT_EQ(bob->store()->GetChatLogPath(kCy), nullptr) << "nothing in cy's history";
}

TEST_F(ServerEndToEndTest, AClientSendingGarbageIsDroppedWhileTheOthersGoOn) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);

  RawClient before_login;
  ASSERT_TRUE(before_login.Connect(server_->port()));
  ASSERT_TRUE(before_login.Write(std::vector<uint8_t>(3000, 0x5A)));
  RawClient after_login;
  ASSERT_TRUE(after_login.Connect(server_->port()));
  server::testing::TlsOptions tls;
  tls.ca_file = server_->ca_file();
  std::string error;
  ASSERT_TRUE(after_login.StartTls(tls, &error)) << error;
  std::string login(
      reinterpret_cast<const char*>(vexa::wire::EncodeLogin(kCy, PasswordOf(kCy)).bytes),
      vexa::wire::kLoginSize);
  ASSERT_TRUE(after_login.Send(MainType::Account, 1, login));
  ASSERT_TRUE(after_login.ReadPair(MainType::Account, 1).has_value());
  std::vector<uint8_t> bad = server::testing::FrameBytes(MainType::Chat, 0, "x");
  bad[5] = 0;  // the magic
  ASSERT_TRUE(after_login.Write(bad));
  EXPECT_TRUE(before_login.WaitForClose());
  EXPECT_TRUE(after_login.WaitForClose());

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ann->Say(kBob, "ping " + std::to_string(i)));
    ASSERT_TRUE(bob->Say(kAnn, "pong " + std::to_string(i)));
  }
  EXPECT_TRUE(bob->WaitForCount(HostEvent::kChat, 3));
  EXPECT_TRUE(ann->WaitForCount(HostEvent::kChat, 3));
  EXPECT_NE(server_->Log().find("not our framing"), std::string::npos);
}

TEST_F(ServerEndToEndTest, RefusedLoginsEndTheConnectionAndRepeatedOnesLock) {
  LibraryHost* wrong = Connect();
  ASSERT_NE(wrong, nullptr);
  ASSERT_TRUE(wrong->Login(kAnn, "not it"));
  ASSERT_TRUE(wrong->WaitForCount(HostEvent::kState, 2));
  // The library passes the server's word on why as any chat notice, before
  // the end.
  HostEvent why{};
  ASSERT_TRUE(wrong->WaitForCount(HostEvent::kChatEvent, 1, &why));
  EXPECT_EQ(why.value, 101u) << "unknown user or wrong password";
  EXPECT_EQ(why.id, kAnn);
  EXPECT_EQ(wrong->events().back().kind, HostEvent::kState);
  EXPECT_EQ(wrong->events().back().id, 1u) << "the connection ends";
  EXPECT_EQ(wrong->Count(HostEvent::kReady), 0u);

  for (int i = 0; i < 4; ++i) {
    LibraryHost* guess = Connect();
    ASSERT_NE(guess, nullptr);
    ASSERT_TRUE(guess->Login(kAnn, "guess " + std::to_string(i)));
    ASSERT_TRUE(guess->WaitForCount(HostEvent::kState, 2));
  }
  LibraryHost* right = Connect();
  ASSERT_NE(right, nullptr);
  ASSERT_TRUE(right->Login(kAnn, PasswordOf(kAnn)));
  ASSERT_TRUE(right->WaitForCount(HostEvent::kState, 2)) << "locked: refused all the same";
  ASSERT_TRUE(right->WaitForCount(HostEvent::kChatEvent, 1, &why));
  EXPECT_EQ(why.value, 103u) << "too many attempts";
  EXPECT_EQ(right->Count(HostEvent::kReady), 0u);
  EXPECT_NE(server_->Log().find("too many failed logins"), std::string::npos);
  EXPECT_EQ(server_->Log().find(PasswordOf(kAnn)), std::string::npos) << "never logged";
}

// One login from `from` (a loopback address standing for a host) over TLS:
// its status, or 99 when there is no reply.
uint32_t RawLogin(ServerProcess& server, const char* from, uint32_t user,
                  const std::string& password) {
  RawClient client;
  if (!client.Connect(server.port(), 0, from)) return 99;
  server::testing::TlsOptions tls;
  tls.ca_file = server.ca_file();
  if (!client.StartTls(tls)) return 99;
  std::string login(reinterpret_cast<const char*>(vexa::wire::EncodeLogin(user, password).bytes),
                    vexa::wire::kLoginSize);
  if (!client.Send(MainType::Account, 1, login)) return 99;
  std::optional<server::testing::RawFrame> reply = client.ReadPair(MainType::Account, 1);
  if (!reply || reply->payload.size() < 4) return 99;
  uint32_t status = 0;
  std::memcpy(&status, reply->payload.data(), 4);
  return status;
}

TEST_F(ServerEndToEndTest, GuessesBehindANatHoldUpNobodyElseAndAnUnlockClearsThem) {
  // Someone in the cafe at 127.0.0.2 guesses at ann's password.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(RawLogin(*server_, "127.0.0.2", kAnn, "guess " + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(RawLogin(*server_, "127.0.0.2", kAnn, PasswordOf(kAnn)), 3u) << "that pair waits";
  EXPECT_EQ(RawLogin(*server_, "127.0.0.2", kBob, PasswordOf(kBob)), 0u)
      << "bob, in the same cafe, gets in";
  EXPECT_EQ(RawLogin(*server_, "127.0.0.3", kAnn, PasswordOf(kAnn)), 0u) << "ann, at home, gets in";

  // The administrator clears the account while the server runs.
  std::string out, err;
  ASSERT_EQ(server_->Admin({"user", "unlock", "--id", std::to_string(kAnn)}, "", &out, &err), 0)
      << err;
  EXPECT_NE(out.find("unlock stored"), std::string::npos) << out;
  uint32_t status = 3;
  for (int i = 0; i < 50 && status == 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = RawLogin(*server_, "127.0.0.2", kAnn, PasswordOf(kAnn));
  }
  EXPECT_EQ(status, 0u) << "cleared within five seconds";

  // And an address.
  for (int i = 0; i < 5; ++i) RawLogin(*server_, "127.0.0.4", kCy, "guess");
  ASSERT_EQ(RawLogin(*server_, "127.0.0.4", kCy, PasswordOf(kCy)), 3u);
  ASSERT_EQ(server_->Admin({"user", "unlock", "--address", "127.0.0.4"}, "", &out, &err), 0) << err;
  status = 3;
  for (int i = 0; i < 50 && status == 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = RawLogin(*server_, "127.0.0.4", kCy, PasswordOf(kCy));
  }
  EXPECT_EQ(status, 0u);
  EXPECT_NE(server_->Log().find("unlock of user 0, address 127.0.0.4"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int exit;
  } const wrong[] = {
      {{"user", "unlock"}, 2},
      {{"user", "unlock", "--address", "not-an-address"}, 1},
      {{"user", "unlock", "--id", "4242"}, 1},
  };
  for (const Case& c : wrong) EXPECT_EQ(server_->Admin(c.args), c.exit) << c.args.back();
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Connections from `from`, as many as `count`, each of which sends the
// first bytes of a TLS record and no more: they wait for the handshake's
// time limit (10 s), not the deadline of connections that send nothing
// (5 s), however slow the machine. Those the server refuses are closed at
// once.
std::vector<std::unique_ptr<RawClient>> Flood(uint16_t port, const char* from, int count) {
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < count; ++i) {
    flood.push_back(std::make_unique<RawClient>());
    if (!flood.back()->Connect(port, 0, from)) ADD_FAILURE() << from << " " << i;
    flood.back()->Write({0x16, 0x03, 0x01});  // fails on one closed already: no matter
  }
  return flood;
}

TEST_F(ServerEndToEndTest, AConnectionFloodKeepsNeitherUsersNorOtherHostsOut) {
  // The test's own end of every connection needs a descriptor too.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  mine.rlim_cur = mine.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  // The server is left 150 descriptors: a flood of 400 from one host would
  // take them all.
  const pid_t pid = server_->pid();
  const rlimit few{OpenDescriptors(pid) + 150, OpenDescriptors(pid) + 150};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> flood = Flood(server_->port(), "127.0.0.2", 400);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawLogin(*server_, "127.0.0.3", kCy, PasswordOf(kCy)), 0u);
  // Held up by the flood, it would wait for the flood's first-byte timeout
  // (5 s) to free a descriptor; a login with its hash and handshake on a
  // loaded machine under the sanitizers can take more than a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
      << "another host logs in well within the flood's first-byte timeout";
  ASSERT_TRUE(ann->Say(kBob, "through the flood"));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1));

  // Floods from nine hosts, 64 each, do run the server out of descriptors
  // (its cap on connections not logged in was set for the limit it started
  // with): it waits for one to end instead of trying in a loop, and logged
  // in users go on.
  std::vector<std::vector<std::unique_ptr<RawClient>>> floods;
  for (int host = 4; host <= 12; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    floods.push_back(Flood(server_->port(), from.c_str(), 64));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(ann->Say(kBob, "while it waits"));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 2));
  const std::string log = server_->Log();
  EXPECT_EQ(CountOf(log, "accepting waits for a connection to end"), 1u) << log.substr(0, 4000);
  EXPECT_LE(CountOf(log, "accept failed"), 1u) << "one line, not one every 100 ms";
  // One host gives up: the descriptors it frees wake the listener.
  floods[0].clear();
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = server_->Log().find("accepting again") != std::string::npos;
  }
  EXPECT_TRUE(again);
}

TEST_F(ServerEndToEndTest, TheServerKeepsNoCopyOfAPasswordOnceItsLoginIsDone) {
  // A password that nothing else in the server can hold by chance, used in
  // an accepted login and in a refused one, whole and in pieces.
  std::string password = "pw-";
  for (int i = 0; i < 20; ++i) password += static_cast<char>('a' + std::rand() % 26);
  ASSERT_TRUE(server_->AddUser(4001, "dee", password));
  const std::string masked = MaskSecret(password);
  for (const bool split : {false, true}) {
    RawClient client;
    ASSERT_TRUE(client.Connect(server_->port()));
    server::testing::TlsOptions tls;
    tls.ca_file = server_->ca_file();
    ASSERT_TRUE(client.StartTls(tls));
    std::string login(reinterpret_cast<const char*>(vexa::wire::EncodeLogin(4001, password).bytes),
                      vexa::wire::kLoginSize);
    const std::vector<uint8_t> frame = server::testing::FrameBytes(MainType::Account, 1, login);
    ASSERT_TRUE(split ? client.WriteInPieces(frame, 7) : client.Write(frame));
    explicit_bzero(login.data(), login.size());
    std::optional<server::testing::RawFrame> reply = client.ReadPair(MainType::Account, 1);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(client.Send(MainType::Session, 0));
    ASSERT_TRUE(client.ReadPair(MainType::Account, 7).has_value());
  }
  LibraryHost* wrong = Connect();
  ASSERT_NE(wrong, nullptr);
  ASSERT_TRUE(wrong->Login(4001, password + "x"));
  ASSERT_TRUE(wrong->WaitForCount(HostEvent::kState, 2));
  const std::vector<std::string> copies = FindSecretInMemory(masked, server_->pid());
  EXPECT_TRUE(copies.empty()) << "copies of the password in the server: " << copies.size()
                              << ", the first at " << (copies.empty() ? "" : copies[0]);
}

TEST_F(ServerEndToEndTest, TheLimitsOnLoginsAndWaitingConnectionsFollowTheirFlags) {
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  ASSERT_TRUE(
      server_->Start({"--login-failures-per-pair", "2", "--max-unauthenticated-per-address", "3"}))
      << server_->Log();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RawLogin(*server_, "127.0.0.2", kAnn, "guess"), 1u);
  EXPECT_EQ(RawLogin(*server_, "127.0.0.2", kAnn, PasswordOf(kAnn)), 3u) << "after 2, not 5";
  std::vector<std::unique_ptr<RawClient>> waiting = Flood(server_->port(), "127.0.0.5", 4);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(waiting[i]->StaysOpen(std::chrono::milliseconds(50)));
  EXPECT_TRUE(waiting[3]->WaitForClose()) << "the fourth from one address";
  EXPECT_NE(server_->Log().find("at most"), std::string::npos);
  EXPECT_NE(server_->Log().find(", 3 from one address"), std::string::npos);

  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  for (const char* flag :
       {"--login-failures-per-pair", "--login-failures-per-address", "--login-failures-per-account",
        "--max-unauthenticated", "--max-unauthenticated-per-address"}) {
    std::string err;
    EXPECT_EQ(server_->Admin({"serve", "--plain", flag, "0"}, "", nullptr, &err), 2) << flag;
    EXPECT_NE(err.find(flag), std::string::npos) << err;
  }
}

TEST_F(ServerEndToEndTest, OneServerPerDatabaseAndItsFilesAreTheOwnersAlone) {
  ServerProcess second(server_->db().parent_path());
  EXPECT_FALSE(second.Start()) << "a second serve on the same database";
  EXPECT_NE(second.Log().find("another vexa-server serve runs on " + server_->db().string()),
            std::string::npos)
      << second.Log();
  LibraryHost* ann = LogIn(kAnn);
  EXPECT_NE(ann, nullptr) << "the first goes on";

  for (const std::string suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::perms perms =
        std::filesystem::status(server_->db().string() + suffix).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << suffix;
  }
  EXPECT_EQ(server_->Log().find("is open to other users"), std::string::npos);
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  std::filesystem::permissions(server_->db(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  ASSERT_TRUE(server_->Start()) << server_->Log();
  EXPECT_NE(server_->Log().find(server_->db().string() + " is open to other users (mode 0604)"),
            std::string::npos)
      << server_->Log();
}

TEST_F(ServerEndToEndTest, AServerKilledAndStartedAgainKeepsEveryChangeItActedOn) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  {
    // cy, in a program of its own, accepts ann and quits.
    std::unique_ptr<ChildProcess> cy = StartChild(kCy, /*accept=*/true);
    ASSERT_TRUE(ann->client()->AddContact(kCy));
    ASSERT_TRUE(cy->WaitForLine("updated 1001"));
    cy->Stop(SIGKILL);
  }
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kUpdated, 2));

  HostEvent added;
  ASSERT_TRUE(ann->client()->CreateSubGroup("team"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kGroupAdded, 1, &added));
  const int32_t team = static_cast<int32_t>(added.id);
  ASSERT_TRUE(ann->client()->MoveContactToSubGroup(kBob, team));
  ASSERT_TRUE(ann->client()->SetContactRemark(kBob, "pal"));
  ASSERT_TRUE(bob->client()->AddContact(kCy));
  // Requests are done in order: once these are answered, the ones before
  // them are durable.
  ASSERT_TRUE(ann->client()->CreateSubGroup("second"));
  ASSERT_TRUE(bob->client()->CreateSubGroup("bobs"));
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kGroupAdded, 2));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kGroupAdded, 1));
  ASSERT_TRUE(ann->Say(kCy, "before the crash"));
  HostEvent queued;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChatEvent, 1, &queued));
  ASSERT_EQ(queued.value, 1u) << "queued, and so stored";

  ASSERT_EQ(server_->Stop(SIGKILL), -SIGKILL);
  ASSERT_TRUE(server_->Start()) << server_->Log();

  LibraryHost* ann_again = LogInFresh(kAnn);
  ASSERT_NE(ann_again, nullptr);
  IVexaLogicManager* store = ann_again->store();
  EXPECT_EQ(store->EnumSubGroups(nullptr), 5u) << "team and second, and the three fixed ones";
  ASSERT_NE(store->FindUserInfo(kBob), nullptr);
  EXPECT_EQ(store->FindUserInfo(kBob)->record.groupId, team);
  EXPECT_STREQ(store->FindUserInfo(kBob)->record.remark, "pal");
  EXPECT_NE(store->FindUserInfo(kCy), nullptr) << "cy's acceptance";
  LibraryHost* bob_again = LogInFresh(kBob);
  ASSERT_NE(bob_again, nullptr);
  EXPECT_EQ(bob_again->store()->EnumSubGroups(nullptr), 4u);

  LibraryHost* cy = LogInFresh(kCy);
  ASSERT_NE(cy, nullptr);
  HostEvent request;
  ASSERT_TRUE(cy->WaitForCount(HostEvent::kRequest, 1, &request)) << "bob's request waits";
  EXPECT_EQ(request.id, kBob);
  HostEvent chat;
  ASSERT_TRUE(cy->WaitForCount(HostEvent::kChat, 1, &chat)) << "the queued message";
  EXPECT_EQ(chat.id, kAnn);
  EXPECT_NE(chat.bytes.find("before the crash"), std::string::npos);
  EXPECT_NE(server_->Log().find("listening on"), std::string::npos);
}

TEST_F(ServerEndToEndTest, AnAdministratorsMessageReachesAnOnlineUserWithinASecond) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  std::string err;
  ASSERT_EQ(server_->Admin({"message", "--to", std::to_string(kAnn), "--about",
                            std::to_string(kBob), "服务器将重启"},
                           "", nullptr, &err),
            0)
      << err;
  HostEvent chat;
  ASSERT_TRUE(ann->WaitForCount(HostEvent::kChat, 1, &chat, std::chrono::seconds(3)));
  EXPECT_EQ(chat.value, 0u) << "a system message";
  EXPECT_EQ(chat.id, kBob);
  const std::string history = HistoryWith(ann, kBob, kSystemName);
  EXPECT_NE(history.find(std::string("<dl><dt>") + kSystemName + "["), std::string::npos);

  std::string list;
  ASSERT_EQ(server_->Admin({"user", "list"}, "", &list), 0);
  EXPECT_NE(list.find("1001\tann\tyes\t"), std::string::npos) << list;
  EXPECT_NE(list.find("1003\tcy\tno\t"), std::string::npos) << list;
  EXPECT_EQ(server_->Admin({"message", "--to", "4242", "hi"}), 1) << "no such user";
  EXPECT_EQ(server_->Admin({"user", "add", "--id", "x", "--name", "n"}), 2) << "usage";
}

}  // namespace
}  // namespace vexa::testing
