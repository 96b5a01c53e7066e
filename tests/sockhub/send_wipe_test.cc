// The transport leaves no copy of a login frame in its memory once the frame
// is written: a child host (send_wipe_child.cc) sends one to a peer of this
// process, over plain TCP and over TLS, then scans its own memory.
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

TEST(SendWipeTest, NoCopyOfTheLoginFrameOutlivesItsWrite) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // Printable, so that it passes through argv; random, so that nothing
    // else in the child holds it by chance.
    std::string password = "pw-";
    for (int i = 0; i < 20; ++i) password += static_cast<char>('a' + (std::rand() % 26));
    const std::string masked = vexa::testing::MaskSecret(password);
    ASSERT_EQ(masked.find('\0'), std::string::npos);

    LoopbackPeer peer;
    const uint16_t port =
        tls ? TlsFronts::Get().Open(FrontCertificate::kGood, peer.port()) : peer.port();
    ASSERT_NE(port, 0);
    std::vector<std::string> args = {SOCKHUB_WIPE_CHILD, std::to_string(port), masked};
    if (tls) args.push_back(TlsFronts::Get().authority_file().string());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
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

    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the password is still in the host's memory (see "
                                         "its standard error); more: it did not get that far";
    if (tls) TlsFronts::Get().Close(port);
  }
}

}  // namespace
}  // namespace sockhub::testing
