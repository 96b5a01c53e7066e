// Creation, Initialize, Connect, the connection events and OnReceive.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "client/client_logic.h"
#include "tests/support/fault_env.h"
#include "tests/support/strict_sink.h"
#include "tests/support/temp_dir.h"
#include "vexa/testing/fake_transport.h"

namespace vexa::client {
namespace {

using vexa::testing::FakeTransport;

// Records the connection states; every other call fails the test.
class StateSink final : public vexa::testing::StrictSink {
 public:
  std::vector<int32_t> states;
  std::function<void()> on_state;  // runs inside the callback
  void OnConnectState(int32_t state) override {
    states.push_back(state);
    if (on_state) on_state();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeTransport::Get().Reset(); }
  vexa::testing::ScopedTempCwd cwd_;
  vexa::testing::FaultEnv env_;
  FakeTransport& transport_ = FakeTransport::Get();
};

TEST_F(SessionTest, ConstructionCreatesTheStoreAndTheDataDirectory) {
  CVexaClientLogicImpl client(&env_);
  IVexaLogicManager* store = client.GetLogicManager();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store, client.GetLogicManager());
  EXPECT_EQ(store->GetUserDir(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(cwd_.path() / "Vexa"));
  EXPECT_TRUE(transport_.created_kinds().empty());
}

TEST_F(SessionTest, InitializeCreatesAndRegistersOneSocket) {
  CVexaClientLogicImpl client(&env_);
  StateSink sink;
  ASSERT_TRUE(client.Initialize(&sink));
  EXPECT_EQ(transport_.created_kinds(), std::vector<uint32_t>{1});
  ASSERT_EQ(transport_.register_count(), 1);
  const vexa::testing::Registration reg = transport_.last_registration();
  EXPECT_EQ(reg.service, static_cast<Trelm::TcpClientServiceInterface*>(&client));
  EXPECT_EQ(reg.maxPayload, 102400u);
  EXPECT_EQ(reg.flags, 1u);

  // A second Initialize changes nothing: no new socket, the first sink stays.
  StateSink other;
  EXPECT_FALSE(client.Initialize(&other));
  EXPECT_EQ(transport_.created_kinds().size(), 1u);
  EXPECT_EQ(transport_.register_count(), 1);
  transport_.FireConnect(2);
  EXPECT_EQ(sink.states, std::vector<int32_t>{2});
  EXPECT_TRUE(other.states.empty());
}

TEST_F(SessionTest, InitializeRefusesANullSink) {
  CVexaClientLogicImpl client(&env_);
  EXPECT_FALSE(client.Initialize(nullptr));
  EXPECT_TRUE(transport_.created_kinds().empty());
  EXPECT_FALSE(client.Connect(0x7F000001, 5000));
  StateSink sink;
  EXPECT_TRUE(client.Initialize(&sink));
}

TEST_F(SessionTest, InitializeWithoutASocketFailsAndMayBeRetried) {
  CVexaClientLogicImpl client(&env_);
  StateSink sink;
  transport_.set_fail_create_socket(true);
  EXPECT_FALSE(client.Initialize(&sink));
  EXPECT_EQ(transport_.register_count(), 0);
  EXPECT_FALSE(client.Connect(1, 2));
  EXPECT_TRUE(transport_.connects().empty());

  transport_.set_fail_create_socket(false);
  EXPECT_TRUE(client.Initialize(&sink));
  EXPECT_EQ(transport_.register_count(), 1);
}

TEST_F(SessionTest, ConnectPassesBothValuesUnchanged) {
  CVexaClientLogicImpl client(&env_);
  EXPECT_FALSE(client.Connect(0x7F000001, 4000));  // before Initialize
  EXPECT_TRUE(transport_.connects().empty());
  StateSink sink;
  ASSERT_TRUE(client.Initialize(&sink));
  EXPECT_TRUE(client.Connect(0x7F000001, 4000));
  EXPECT_TRUE(client.Connect(0xFFFFFFFF, 0));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x7F000001, 4000}, {0xFFFFFFFF, 0}};
  EXPECT_EQ(transport_.connects(), expected);
}

TEST_F(SessionTest, ConnectionEventsBecomeConnectStates) {
  CVexaClientLogicImpl client(&env_);
  StateSink sink;
  ASSERT_TRUE(client.Initialize(&sink));
  struct Case {
    bool disconnect;
    uint32_t value;
    int32_t expected;
  };
  const Case cases[] = {
      {false, 2, 2},
      {false, 0, 1},
      {false, 1, 1},
      {false, 3, 1},
      {false, static_cast<uint32_t>(-2), 1},
      {true, 0, 1},
      {true, 2, 1},
      {true, 0xFFFFFFFF, 1},
  };
  for (const Case& c : cases) {
    sink.states.clear();
    const int32_t result = c.disconnect ? transport_.FireDisconnect(c.value)
                                        : transport_.FireConnect(static_cast<int32_t>(c.value));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink.states, std::vector<int32_t>{c.expected})
        << (c.disconnect ? "OnDisconnect(" : "OnConnect(") << c.value << ")";
  }
}

TEST_F(SessionTest, OnReceiveReturnsZeroForEveryMessage) {
  CVexaClientLogicImpl client(&env_);
  StateSink sink;
  ASSERT_TRUE(client.Initialize(&sink));
  const char payload[200] = {};
  for (uint16_t main : {0, 3, 4, 6, 0xFFFF}) {
    for (uint16_t sub : {0, 9, 0xFFFF}) {
      EXPECT_EQ(transport_.FireReceive(main, sub, payload, 0), 0);
      EXPECT_EQ(transport_.FireReceive(main, sub, payload, 7), 0);
    }
  }
  // A header or payload the transport should never give is ignored.
  EXPECT_EQ(client.OnReceive(nullptr, payload, 4), 0);
  PacketHeader header{};
  EXPECT_EQ(client.OnReceive(&header, nullptr, 4), 0);
}

// The host's connection callback hands the work to another thread and waits
// for it, as a window's message loop does. Were the library's lock still held
// during the callback, the other thread would block on it for ever.
TEST_F(SessionTest, CallbacksRunWithTheLockReleased) {
  CVexaClientLogicImpl client(&env_);
  StateSink sink;
  bool connect_result = false;
  const char* user_dir = "not called";
  sink.on_state = [&] {
    std::thread other([&] {
      user_dir = client.GetLogicManager()->GetUserDir();
      connect_result = client.Connect(0x7F000001, 4000);
    });
    other.join();
  };
  ASSERT_TRUE(client.Initialize(&sink));
  // From the transport's own thread, as the real transport delivers.
  std::thread transport_thread([&] {
    transport_.FireConnect(2);
    transport_.FireDisconnect(0);
  });
  transport_thread.join();
  EXPECT_EQ(sink.states, (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(connect_result);
  EXPECT_EQ(user_dir, nullptr);
  EXPECT_EQ(transport_.connects().size(), 2u);
}

}  // namespace
}  // namespace vexa::client
