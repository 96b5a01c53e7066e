// vexa-server as a service manager and an operator see it: the
// notifications of a Type=notify unit, read from a datagram socket the test
// binds and hands to the server as NOTIFY_SOCKET (ready once listening,
// reloading then ready around SIGHUP, stopping on SIGTERM); the log file
// rotated by a rename and SIGHUP; and the debug log of a login and a chat,
// as JSON, with the frames of each connection but no password and no text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_process.h"
#include "tests/e2e/server_test_fixture.h"
#include "tests/e2e/unstarted_server_test.h"
#include "tests/server/raw_client.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::LogIn;
using server::testing::RawClient;
using server::testing::TlsOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a
// path, each datagram one notification.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(address.sun_path)) return;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }

  // The next notification, or nothing within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

class ServerServiceTest : public UnstartedServerTest {
 protected:
  int LogInOverTls() {
    RawClient client;
    if (!client.Connect(server_->port())) return -1;
    TlsOptions options;
    options.ca_file = server_->ca_file();
    if (!client.StartTls(options)) return -2;
    return LogIn(client, kAnn, kPassword);
  }
};

TEST_F(ServerServiceTest, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.ok()) << std::strerror(errno);
  // Only the server's environment has it: the test's own helpers stay out.
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  const bool started = server_->Start();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started) << server_->first_line();

  std::optional<std::string> message = notify.Next();
  ASSERT_TRUE(message.has_value()) << "no READY=1";
  EXPECT_THAT(*message, HasSubstr("READY=1\n"));
  EXPECT_THAT(*message,
              HasSubstr("STATUS=listening on 127.0.0.1:" + std::to_string(server_->port())));
  // Ready means serving.
  EXPECT_EQ(LogInOverTls(), 0);

  for (int reload = 0; reload < 2; ++reload) {
    const uint64_t before = MonotonicMicroseconds();
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    message = notify.Next();
    ASSERT_TRUE(message.has_value()) << "no RELOADING=1";
    EXPECT_THAT(*message, HasSubstr("RELOADING=1\n"));
    const size_t at = message->find("MONOTONIC_USEC=");
    ASSERT_NE(at, std::string::npos) << *message;
    const uint64_t stamp = std::stoull(message->substr(at + 15));
    EXPECT_GE(stamp, before) << "the server's CLOCK_MONOTONIC, after the signal was sent";
    EXPECT_LE(stamp, MonotonicMicroseconds());
    message = notify.Next();
    ASSERT_TRUE(message.has_value()) << "no READY=1 after the reload";
    EXPECT_THAT(*message, HasSubstr("READY=1\n"));
    EXPECT_EQ(LogInOverTls(), 0) << "serving after reload " << reload;
  }

  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  message = notify.Next();
  ASSERT_TRUE(message.has_value()) << "no STOPPING=1";
  EXPECT_THAT(*message, HasSubstr("STOPPING=1"));
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_FALSE(notify.Next(std::chrono::milliseconds(200)).has_value()) << "nothing after";
}

// The file's text once it holds `needle`, or what it holds after 20 s.
std::string WaitForText(const fs::path& path, const std::string& needle) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = ReadBytes(path);
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

TEST_F(ServerServiceTest, SighupReopensTheLogFileSoThatARotationNeedsNoRestart) {
  const fs::path log = dir_ / "vexa-server.log";
  const fs::path rotated = dir_ / "vexa-server.log.1";
  ASSERT_TRUE(server_->Start({"--log-file", log.string()})) << server_->first_line();
  EXPECT_THAT(WaitForText(log, "listening on"), HasSubstr("listening on"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0137, 0u) << "at most 0640: " << std::oct << (st.st_mode & 0777);
  EXPECT_THAT(server_->Log(), Not(HasSubstr("listening on"))) << "not on standard error";

  // A rotation: the file is moved away; until SIGHUP the server writes on
  // into the moved file.
  fs::rename(log, rotated);
  EXPECT_EQ(LogInOverTls(), 0);
  EXPECT_THAT(WaitForText(rotated, "event=login"), HasSubstr("event=login"));
  EXPECT_FALSE(fs::exists(log));

  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  EXPECT_THAT(WaitForText(log, "reopened"), HasSubstr("log file " + log.string() + " reopened"));
  EXPECT_EQ(LogInOverTls(), 0);
  const std::string fresh = WaitForText(log, "event=login");
  // Each text line: time, level, connection, user, event, message.
  const std::regex login_line(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info  conn=\d+ user=1001 event=login logged in )");
  EXPECT_TRUE(std::regex_search(fresh, login_line)) << fresh;
  EXPECT_THAT(ReadBytes(rotated), Not(HasSubstr("reopened"))) << "it ends before the reopening";
  const size_t rotated_size = ReadBytes(rotated).size();
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_THAT(ReadBytes(log), HasSubstr("event=server stopped"));
  EXPECT_EQ(ReadBytes(rotated).size(), rotated_size) << "nothing more went to the moved file";
}

// The parsed JSON lines of a log (others, such as the administration
// commands' output before the server started, are left out).
std::vector<nlohmann::json> JsonLines(const std::string& log) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

TEST_F(ServerEndToEndTest, ADebugLogInJsonShowsTheFramesOfEachSessionButNoPasswordOrText) {
  // The fixture's server again, logging at the debug level as JSON.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  ASSERT_TRUE(server_->Start({"--log-level", "debug", "--log-format", "json"}))
      << server_->first_line();
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  const std::string text = "the eagle lands at noon";
  ASSERT_TRUE(ann->Say(kBob, text));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1));
  ASSERT_EQ(server_->Stop(SIGTERM), 0);

  const std::string log = server_->Log();
  for (const uint32_t user : {kAnn, kBob}) {
    EXPECT_EQ(log.find(PasswordOf(user)), std::string::npos) << "a password in the log";
  }
  EXPECT_EQ(log.find(text), std::string::npos) << "a message text in the log";
  EXPECT_EQ(log.find("eagle"), std::string::npos) << "a piece of it";

  const std::vector<nlohmann::json> lines = JsonLines(log);
  ASSERT_GT(lines.size(), 10u) << log;
  bool login_in = false;
  bool chat_in = false;
  bool chat_out = false;
  for (const nlohmann::json& line : lines) {
    ASSERT_TRUE(line.is_object()) << "not JSON: " << log;
    for (const char* key : {"time", "level", "conn", "user", "event", "message"}) {
      EXPECT_TRUE(line.contains(key)) << key << " missing from " << line.dump();
    }
    if (line.value("event", "") != "frame") continue;
    EXPECT_EQ(line["level"], "debug");
    EXPECT_TRUE(line["conn"].is_number()) << line.dump();
    const std::string message = line.value("message", "");
    const uint32_t user = line["user"].is_number() ? line["user"].get<uint32_t>() : 0;
    // The login frame comes before the session knows its user.
    login_in = login_in || message.rfind("in Account/1, 72 bytes", 0) == 0;
    chat_in = chat_in || (message.rfind("in Chat/0,", 0) == 0 && user == kAnn);
    chat_out = chat_out || (message.rfind("out Chat/0,", 0) == 0 && user == kBob);
  }
  EXPECT_TRUE(login_in) << log;
  EXPECT_TRUE(chat_in) << "ann's message coming in, on her session";
  EXPECT_TRUE(chat_out) << "and going out on bob's";
}

}  // namespace
}  // namespace vexa::testing
