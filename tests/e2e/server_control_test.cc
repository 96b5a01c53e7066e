// Sessions and users managed on a running server, as an operator does it
// with vexa-server's commands, while hosts of the shipped library watch what
// they receive: status and sessions list them, kick closes one (ChatEvent
// 111, its contact sees it leave), disable and enable, delete (its contact
// loses it with the removal notice; the id can no longer log in), broadcast
// to one online and one offline user; and the control socket itself (0600,
// a stale one replaced, a live one refused).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <string>

#include "tests/e2e/server_test_fixture.h"
#include "tests/e2e/unstarted_server_test.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// Whether the host has had the event.
bool Saw(LibraryHost* host, HostEvent::Kind kind, uint32_t id, uint32_t value,
         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return host->WaitFor(
      [&](const std::vector<HostEvent>& events) {
        for (const HostEvent& e : events) {
          if (e.kind == kind && e.id == id && e.value == value) return true;
        }
        return false;
      },
      timeout);
}

// The ChatEvent a session's end is told by (id: the session's user).
bool ToldEnd(LibraryHost* host, uint32_t user, uint32_t code) {
  return Saw(host, HostEvent::kChatEvent, user, code);
}

// The connection is down (VexaConnectState::Down).
bool Down(LibraryHost* host) {
  return Saw(host, HostEvent::kState, VexaConnectState::Down, 0);
}

// A contact's presence as a host hears it (OnRelayValue(user, flag)).
bool SeenOffline(LibraryHost* host, uint32_t user) {
  return Saw(host, HostEvent::kRelayValue, user, VexaPresence::Offline);
}

class ServerControlTest : public ServerEndToEndTest {
 protected:
  // `vexa-server ARGS... --db DB`, with its exit status checked.
  std::string Run(std::vector<std::string> args, int status = 0) {
    std::string out;
    std::string err;
    EXPECT_EQ(server_->Admin(args, "", &out, &err), status) << out << err;
    return out + err;
  }
  Json RunJson(const std::string& command) {
    Json reply = Json::parse(Run({command, "--json"}), nullptr, false);
    EXPECT_TRUE(reply.is_object()) << reply;
    return reply;
  }
  // A login that the server refuses: the ChatEvent it is told by.
  bool LoginRefused(uint32_t user) {
    LibraryHost* host = Connect();
    return host != nullptr && host->Login(user, PasswordOf(user)) &&
           Saw(host, HostEvent::kChatEvent, user, VexaChatEvent::LoginWrongCredentials);
  }
};

TEST_F(ServerControlTest, StatusAndSessionsShowTheTwoAndAKickClosesOne) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  MakeContacts(ann, kAnn, bob, kBob);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ann->Say(kBob, "hello " + std::to_string(i)));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 3));

  const Json status = RunJson("status");
  EXPECT_EQ(status.value("logged_in", 0), 2);
  EXPECT_EQ(status.value("connections", 0), 2);
  EXPECT_EQ(status.value("not_logged_in", -1), 0);
  EXPECT_EQ(status.value("messages", 0), 3) << "ann's three";
  EXPECT_FALSE(status.value("version", std::string()).empty());
  EXPECT_GE(status.value("uptime_seconds", -1), 0);
  EXPECT_EQ(status["database"].value("state", std::string()), "ok");
  EXPECT_EQ(status["database"].value("path", std::string()), server_->db().string());
  const std::string text = Run({"status"});
  EXPECT_THAT(text, HasSubstr("connections  2 (2 logged in, 0 not yet)"));
  EXPECT_THAT(text, HasSubstr("messages     3 in all"));
  EXPECT_THAT(text, HasSubstr(": ok (one read took"));

  const Json sessions = RunJson("sessions");
  ASSERT_EQ(sessions["sessions"].size(), 2u) << sessions;
  std::set<uint32_t> users;
  std::set<uint64_t> ids;
  for (const Json& s : sessions["sessions"]) {
    users.insert(s.value("user", 0u));
    ids.insert(s.value("session", uint64_t{0}));
    EXPECT_THAT(s.value("peer", std::string()), HasSubstr("127.0.0.1:"));
    EXPECT_THAT(s.value("protocol", std::string()), HasSubstr("TLSv1."));
    EXPECT_GT(s.value("bytes_in", 0), 0);
    EXPECT_GT(s.value("bytes_out", 0), 0);
    EXPECT_GT(s.value("since", 0), 1700000000);
  }
  EXPECT_EQ(users, (std::set<uint32_t>{kAnn, kBob}));
  EXPECT_EQ(ids.size(), 2u) << "each its own session id";
  const std::string listed = Run({"sessions"});
  EXPECT_THAT(listed, HasSubstr("\t" + std::to_string(kAnn) + "\t127.0.0.1:"));
  EXPECT_THAT(listed, HasSubstr("\tTLSv1."));

  EXPECT_THAT(Run({"kick", "--id", std::to_string(kBob), "--reason", "spam run"}),
              HasSubstr("closed the session of user 1002"));
  EXPECT_TRUE(ToldEnd(bob, kBob, VexaChatEvent::SessionClosedByOperator));
  EXPECT_TRUE(Down(bob));
  EXPECT_TRUE(SeenOffline(ann, kBob)) << "the contact sees it leave";
  for (const HostEvent& e : ann->events()) {
    EXPECT_FALSE(e.kind == HostEvent::kChatEvent && e.value >= 110u)
        << "ann's session is not the one closed";
  }
  EXPECT_THAT(server_->Log(), HasSubstr("closed by the operator (spam run)"));
  EXPECT_THAT(Run({"kick", "--id", std::to_string(kBob)}, 1), HasSubstr("not online"));
  EXPECT_EQ(RunJson("status").value("logged_in", 0), 1);

  // Kicked, not barred: it logs in again.
  EXPECT_NE(LogIn(kBob), nullptr);
}

TEST_F(ServerControlTest, ADisabledUserIsClosedAndRefusedUntilEnabled) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  MakeContacts(ann, kAnn, bob, kBob);

  EXPECT_THAT(Run({"user", "disable", "--id", std::to_string(kBob)}), HasSubstr("disabled"));
  EXPECT_TRUE(ToldEnd(bob, kBob, VexaChatEvent::AccountDisabled));
  EXPECT_TRUE(Down(bob));
  EXPECT_TRUE(SeenOffline(ann, kBob));
  EXPECT_TRUE(LoginRefused(kBob)) << "refused as a wrong password is";
  EXPECT_THAT(server_->Log(), HasSubstr("user 1002 disabled by the operator"));

  Run({"user", "enable", "--id", std::to_string(kBob)});
  LibraryHost* back = LogIn(kBob);
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back->store()->FindUserInfo(kAnn), nullptr) << "its data stayed";
  EXPECT_THAT(Run({"user", "disable", "--id", "4242"}, 1), HasSubstr("no user 4242"));
}

TEST_F(ServerControlTest, ADeletedUserLeavesItsContactsListsAndCannotLogIn) {
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  MakeContacts(ann, kAnn, bob, kBob);
  ASSERT_NE(ann->store()->FindUserInfo(kBob), nullptr);

  EXPECT_THAT(Run({"user", "delete", "--id", std::to_string(kBob)}),
              HasSubstr("1 accounts lose it as a contact"));
  EXPECT_TRUE(ToldEnd(bob, kBob, VexaChatEvent::AccountDisabled));
  EXPECT_TRUE(Down(bob));
  EXPECT_TRUE(Saw(ann, HostEvent::kRemoved, kBob, 0)) << "the removal notice";
  // The host hears of the removal just before the library drops the contact from
  // its store, so the store is looked at until it has (or a bound passes).
  bool dropped = false;
  for (int i = 0; i < 500 && !dropped; ++i) {
    dropped = ann->store()->FindUserInfo(kBob) == nullptr;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped) << "bob still in ann's store 5 s after the removal notice";
  EXPECT_TRUE(LoginRefused(kBob));
  EXPECT_THAT(Run({"user", "list"}), ::testing::Not(HasSubstr("1002\tbob")));

  // What a fresh machine of ann's gets from the server: no bob either.
  LibraryHost* fresh = LogInFresh(kAnn);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->store()->FindUserInfo(kBob), nullptr);
}

TEST_F(ServerControlTest, ABroadcastReachesTheOnlineAtOnceAndTheOfflineAtTheirLogin) {
  LibraryHost* ann = LogIn(kAnn);
  ASSERT_NE(ann, nullptr);
  const std::string text = "maintenance at noon";
  Run({"broadcast", text});
  const auto got_it = [&](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kChat && e.value == VexaSenderKind::System &&
          e.bytes.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(ann->WaitFor(got_it)) << "online: within a second";
  LibraryHost* cy = LogIn(kCy);
  ASSERT_NE(cy, nullptr);
  EXPECT_TRUE(cy->WaitFor(got_it)) << "offline: at its next login";
  EXPECT_TRUE(ann->NoMore(HostEvent::kChat)) << "once";
}

// The control socket as a second server and a crash leave it.
class ControlSocketTest : public UnstartedServerTest {};

// One request line sent to the socket as it is; the reply line, or "".
std::string AskRaw(const fs::path& socket, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[512];
    for (ssize_t n; reply.find('\n') == std::string::npos &&
                    (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST_F(ControlSocketTest, IsTheOwnersAloneAStaleOneIsReplacedAndALiveOneRefused) {
  const fs::path socket = server_->db().string() + ".sock";
  // A socket file left by a server that died: bound, never removed.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  std::string out;
  EXPECT_EQ(server_->Admin({"status"}, "", &out, &out), 1);
  EXPECT_THAT(out, HasSubstr("no server answers on"));

  ASSERT_TRUE(server_->Start()) << server_->first_line();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  out.clear();
  EXPECT_EQ(server_->Admin({"status"}, "", &out, &out), 0) << out;
  // Requests it does not know, in bytes that are not text, are refused in
  // words; the server goes on.
  EXPECT_THAT(AskRaw(socket, "bogus\xff\xfe request\n"), HasSubstr("unknown request"));
  EXPECT_THAT(AskRaw(socket, "kick 0\n"), HasSubstr("kick needs a user id"));
  EXPECT_THAT(AskRaw(socket, "kick 4242 x\n"), HasSubstr("user 4242 is not online"));

  // A second server told to use the live one's socket does not start.
  const fs::path other = cwd_.path() / "other";
  fs::create_directory(other);
  ServerProcess second(other);
  ASSERT_TRUE(second.InitTls());
  EXPECT_FALSE(second.Start({"--control-socket", socket.string()}));
  EXPECT_THAT(second.Log(), HasSubstr("answers on the control socket"));
  out.clear();
  EXPECT_EQ(server_->Admin({"status"}, "", &out, &out), 0) << "the first still answers: " << out;

  // Stopped, the server takes its socket along.
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  out.clear();
  EXPECT_EQ(server_->Admin({"status"}, "", &out, &out), 1);
  EXPECT_THAT(out, HasSubstr("no server runs here"));
}

}  // namespace
}  // namespace vexa::testing
