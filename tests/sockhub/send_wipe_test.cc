// The transport leaves no copy of a login frame in its memory once the frame
// is written: a child host (send_wipe_child.cc) sends one to a peer of this
// process, over plain TCP and over TLS, then scans its own memory. The login
// goes alone, and in one write with a large frame (behind it, which makes the
// buffer holding it grow; in front of it).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/tls_fronts.h"
#include "tests/support/child_guard.h"
#include "tests/support/memory_scan.h"

namespace sockhub::testing {
namespace {

// The peer's answer to each frame.
const std::vector<uint8_t> kAnswer = FrameBytes(1, 1, std::string(20, '\0'));

// Printable, so that it passes through argv; random, so that nothing else in
// the child holds it by chance.
std::string RandomPassword() {
  std::string password = "pw-";
  for (int i = 0; i < 20; ++i) password += static_cast<char>('a' + (std::rand() % 26));
  return password;
}

// Starts the child with `args` (the first its path); -1 if fork failed.
pid_t StartChild(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The child's verdict on its own memory.
void ExpectNoCopyLeft(vexa::testing::ChildGuard& child) {
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the password is still in the host's memory (see "
                                       "its standard error); more: it did not get that far";
}

TEST(SendWipeTest, NoCopyOfTheLoginFrameOutlivesItsWrite) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::string password = RandomPassword();
    const std::string masked = vexa::testing::MaskSecret(password);
    ASSERT_EQ(masked.find('\0'), std::string::npos);

    LoopbackPeer peer;
    const uint16_t port =
        tls ? TlsFronts::Get().Open(FrontCertificate::kGood, peer.port()) : peer.port();
    ASSERT_NE(port, 0);
    std::vector<std::string> args = {SOCKHUB_WIPE_CHILD, std::to_string(port), masked};
    if (tls) args.push_back(TlsFronts::Get().authority_file().string());
    const pid_t pid = StartChild(args);
    ASSERT_GE(pid, 0);
    vexa::testing::ChildGuard child(pid);

    std::unique_ptr<PeerConnection> c = peer.Accept();
    ASSERT_NE(c, nullptr);
    std::optional<Frame> login = c->ReadFrame();
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(login->payload.size(), 72u);
    EXPECT_EQ(login->payload.substr(4, password.size()), password) << "the frame went out whole";
    c->Write(kAnswer);
    ASSERT_TRUE(c->ReadFrame().has_value());
    c->Write(kAnswer);

    ExpectNoCopyLeft(child);
    if (tls) TlsFronts::Get().Close(port);
  }
}

// The login and a frame of 100,000 bytes queued together, while the child
// holds its I/O thread in a callback: one buffer, one write past the size
// that is overwritten whole after writing, so only the login's own wiping
// keeps the password from outliving it.
TEST(SendWipeTest, NoCopyOfALoginWrittenWithALargeFrame) {
  struct Case {
    const char* mode;
    bool login_first;
  };
  for (const Case& order : {Case{"--login-then-large", true}, Case{"--large-then-login", false}}) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(std::string(order.mode) + (tls ? " TLS" : " plain"));
      const std::string password = RandomPassword();
      const std::string masked = vexa::testing::MaskSecret(password);
      ASSERT_EQ(masked.find('\0'), std::string::npos);

      LoopbackPeer peer;
      const uint16_t port =
          tls ? TlsFronts::Get().Open(FrontCertificate::kGood, peer.port()) : peer.port();
      ASSERT_NE(port, 0);
      std::vector<std::string> args = {SOCKHUB_WIPE_CHILD, order.mode, std::to_string(port),
                                       masked};
      if (tls) args.push_back(TlsFronts::Get().authority_file().string());
      const pid_t pid = StartChild(args);
      ASSERT_GE(pid, 0);
      vexa::testing::ChildGuard child(pid);

      std::unique_ptr<PeerConnection> c = peer.Accept();
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->ReadFrame().has_value());  // the frame whose answer holds the child
      c->Write(kAnswer);
      std::optional<Frame> first = c->ReadFrame();
      std::optional<Frame> second = c->ReadFrame();
      ASSERT_TRUE(first.has_value() && second.has_value());
      const Frame& login = order.login_first ? *first : *second;
      const Frame& large = order.login_first ? *second : *first;
      EXPECT_EQ(login.header.mainType, 0);
      EXPECT_EQ(login.header.subType, 1);
      ASSERT_EQ(login.payload.size(), 72u);
      EXPECT_EQ(login.payload.substr(4, password.size()), password) << "the frame went out whole";
      EXPECT_EQ(large.payload, std::string(100000, 'x'));
      c->Write(kAnswer);
      ASSERT_TRUE(c->ReadFrame().has_value());
      c->Write(kAnswer);

      ExpectNoCopyLeft(child);
      if (tls) TlsFronts::Get().Close(port);
    }
  }
}

}  // namespace
}  // namespace sockhub::testing
