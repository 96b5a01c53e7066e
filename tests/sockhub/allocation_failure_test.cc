// The client socket when memory runs out on its I/O thread: the program's
// allocation functions are replaced by ones that fail on request
// (tests/support/failing_new), and a whole
// connection (connect, receive a small and a gathered frame, send, close) is
// run once for every allocation it makes, failing that one or every one from
// it on. Whichever fails, each Connect is answered exactly once, an
// established connection either works or is reported lost by itself, and the
// socket connects normally afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sockhub/tcp_client_socket.h"
#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/support/failing_new.h"
#include "wire/limits.h"

namespace {

// What the replaced allocation functions do. Allocations on the test's own
// thread and inside the service's callbacks (the test's recording) never fail.
struct Faults {
  std::atomic<bool> armed{false};
  std::atomic<long> pass{0};  // allocations still let through before the first failure
  std::atomic<bool> every{false};
  std::atomic<long> failed{0};
  std::atomic<std::thread::id> spared{};
};
Faults faults;
thread_local int in_callback = 0;

bool FailThisOne() {
  if (!faults.armed.load(std::memory_order_relaxed) || in_callback != 0 ||
      faults.spared.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return false;
  }
  if (faults.pass.fetch_sub(1) > 0) return false;
  if (!faults.every.load()) faults.armed = false;
  faults.failed.fetch_add(1);
  return true;
}

}  // namespace

namespace sockhub::testing {
namespace {

// Records like RecordingService; what it allocates to do so is spared.
class SparedService final : public Trelm::TcpClientServiceInterface {
 public:
  int32_t OnConnect(int32_t state) override {
    Spare spare;
    return inner_.OnConnect(state);
  }
  int32_t OnDisconnect(uint32_t reason) override {
    Spare spare;
    return inner_.OnDisconnect(reason);
  }
  int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) override {
    Spare spare;
    return inner_.OnReceive(header, payload, length);
  }
  RecordingService& recorded() { return inner_; }

 private:
  struct Spare {
    Spare() { ++in_callback; }
    ~Spare() { --in_callback; }
  };
  RecordingService inner_;
};

size_t Count(const std::vector<Event>& events, Event::Kind kind) {
  size_t n = 0;
  for (const Event& e : events) n += e.kind == kind;
  return n;
}

// One connection's life with the faults armed. Returns the shape of its
// events; `lost_by_itself` tells whether a loss was reported before Close.
// Each run has a listener of its own, so that no attempt of an earlier run
// waits in its queue.
std::string RunConnection(TcpClientSocket& socket, SparedService& service, long pass, bool every,
                          bool* lost_by_itself) {
  LoopbackPeer peer;
  RecordingService& recorded = service.recorded();
  const size_t before = recorded.events().size();
  const auto since = [&](const std::vector<Event>& all) {
    return std::vector<Event>(all.begin() + long(before), all.end());
  };
  faults.failed = 0;
  faults.pass = pass;
  faults.every = every;
  vexa::testing::SetAllocationFilter(FailThisOne);
  faults.armed = true;

  EXPECT_EQ(socket.Connect(kLoopback, peer.port()), kSocketOk);
  EXPECT_TRUE(recorded.WaitUntil([&](const auto& all) { return since(all).size() >= 1; }));
  *lost_by_itself = false;
  std::unique_ptr<PeerConnection> connection;
  if (Shape(since(recorded.events())) == "C2") connection = peer.Accept();
  if (connection) {
    // A small frame, and one larger than a read, which the decoder gathers.
    std::vector<uint8_t> bytes = FrameBytes(1, 0, "small");
    const auto large = FrameBytes(2, 0, std::string(100000, 'g'));
    bytes.insert(bytes.end(), large.begin(), large.end());
    connection->Write(bytes);
    const auto settled = [&](const auto& all) {
      const auto events = since(all);
      return Count(events, Event::kReceive) == 2 || Count(events, Event::kDisconnect) == 1;
    };
    EXPECT_TRUE(recorded.WaitUntil(settled))
        << "neither delivered nor reported lost: " << Shape(since(recorded.events()));
    *lost_by_itself = Count(since(recorded.events()), Event::kDisconnect) == 1;
    if (!*lost_by_itself) {
      const std::string text = "ping";
      if (socket.Send(PacketHeader{0, 0, 3, 0}, text.data(), uint32_t(text.size())) == kSocketOk) {
        const auto frame = connection->ReadFrame();
        if (!frame) {
          // Then the loss must be reported, by the socket itself.
          EXPECT_TRUE(recorded.WaitUntil(
              [&](const auto& all) { return Count(since(all), Event::kDisconnect) == 1; }));
        } else {
          EXPECT_EQ(frame->payload, text);
        }
      }
      *lost_by_itself = Count(since(recorded.events()), Event::kDisconnect) == 1;
    }
  }
  socket.Close();
  faults.armed = false;
  // Every answer has come once the socket is quiet again.
  if (Count(since(recorded.events()), Event::kConnect) == 1 &&
      Shape(since(recorded.events())).rfind("C2", 0) == 0) {
    recorded.WaitUntil([&](const auto& all) { return Count(since(all), Event::kDisconnect) == 1; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Shape(since(recorded.events()));
}

TEST(TcpClientSocketAllocationTest, EveryFailureIsAnsweredAndTheSocketRecovers) {
  faults.spared = std::this_thread::get_id();
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every ? "every allocation from the chosen one on fails"
                       : "the chosen allocation fails");
    SparedService service;
    // Plain TCP: with TLS most allocations are OpenSSL's or Schannel's,
    // which these replaced functions do not see.
    TcpClientOptions plain;
    plain.tls = false;
    TcpClientSocket socket(plain);
    const TcpServiceRegistration registration{&service, vexa::wire::kMaxPayload, 1};
    ASSERT_EQ(socket.RegisterService(&registration), kSocketOk);
    bool reached_the_end = false;
    long last_pass = 0;
    for (long pass = 0; pass < 400 && !reached_the_end; ++pass) {
      last_pass = pass;
      SCOPED_TRACE(::testing::Message() << "allocations let through: " << pass);
      bool lost_by_itself = false;
      const std::string shape = RunConnection(socket, service, pass, every, &lost_by_itself);
      reached_the_end = faults.failed == 0;
      if (reached_the_end) {
        EXPECT_EQ(shape, "C2 R R D0");
      } else {
        EXPECT_TRUE(shape == "C1" || shape == "C2 D0" || shape == "C2 R D0" || shape == "C2 R R D0")
            << shape;
      }
      // The socket itself survived: a connection without faults works.
      bool lost = false;
      EXPECT_EQ(RunConnection(socket, service, 1 << 30, false, &lost), "C2 R R D0");
      EXPECT_FALSE(lost);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(reached_the_end) << "the connection makes more allocations than the test tries";
    EXPECT_GT(last_pass, 0) << "no allocation failed: operator new is not the test's";
    std::printf("%s: a connection's life makes %ld allocations on the I/O thread\n",
                every ? "every one from the chosen one" : "one", last_pass);
  }
}

}  // namespace
}  // namespace sockhub::testing
