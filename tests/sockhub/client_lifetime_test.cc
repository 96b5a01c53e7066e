// The messenger client deleted while its connection is up, with the real
// transport: the socket lives on (the factory never takes it back), so the
// client must detach from it, and nothing the server sends afterwards may
// reach the freed client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/client_logic.h"
#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/transport_settings.h"
#include "tests/support/memory_env.h"
#include "tests/support/null_sink.h"

namespace sockhub::testing {
namespace {

// Counts the connection states the host is told of.
class StateSink final : public vexa::testing::NullSink {
 public:
  std::atomic<int> states{0};
  std::atomic<int32_t> last{0};
  void OnConnectState(int32_t state) override {
    last = state;
    ++states;
  }
};

TEST(ClientLifetimeTest, DeletingAConnectedClientDetachesItFromItsSocket) {
  UseTransportSettings("tls = off\n");  // a matter of the socket, the same with TLS
  LoopbackPeer peer;
  vexa::testing::MemoryEnv env;
  StateSink sink;
  auto* client = new vexa::client::CVexaClientLogicImpl(&env);
  ASSERT_TRUE(client->Initialize(&sink));
  ASSERT_TRUE(client->Connect(kLoopback, peer.port()));
  auto connection = peer.Accept();
  ASSERT_NE(connection, nullptr);
  for (int i = 0; i < 10000 && sink.states == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sink.last, 2);

  delete client;
  // The server goes on talking and then hangs up; the client's end must
  // already be closed, and no callback may run on the freed object (which
  // AddressSanitizer would report).
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 100; ++i) {
    const auto frame = FrameBytes(2, 0, std::string(40, 'x'));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  connection->Write(bytes);
  EXPECT_TRUE(connection->WaitForEof());
  connection->Close();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(sink.states, 1);
}

}  // namespace
}  // namespace sockhub::testing
