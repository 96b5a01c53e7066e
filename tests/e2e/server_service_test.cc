// vexa-server as a service manager and an operator see it: the
// notifications of a Type=notify unit, read from a datagram socket the test
// binds and hands to the server as NOTIFY_SOCKET (ready once listening,
// reloading then ready around SIGHUP, stopping on SIGTERM).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/server_process.h"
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

}  // namespace
}  // namespace vexa::testing
