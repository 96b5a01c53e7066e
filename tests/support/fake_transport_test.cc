// The fake transport's own promises to a host's test: what the library does to
// its socket is recorded, the callbacks reach the registered service, and a
// callback fired with nobody registered is reported rather than crashing.
#include "vexa/testing/fake_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/sockhub.h"

namespace {

using vexa::testing::FakeTransport;

// A service that records each callback as a line.
class RecordingService final : public Trelm::TcpClientServiceInterface {
 public:
  std::vector<std::string> calls;
  int32_t OnConnect(int32_t state) override {
    calls.push_back("connect " + std::to_string(state));
    return 7;
  }
  int32_t OnDisconnect(uint32_t reason) override {
    calls.push_back("disconnect " + std::to_string(reason));
    return 0;
  }
  int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) override {
    calls.push_back("receive " + std::to_string(header->mainType) + "/" +
                    std::to_string(header->subType) + " " +
                    std::string(static_cast<const char*>(payload), length));
    return 0;
  }
};

std::vector<std::string>* g_misuses = nullptr;
void RecordMisuse(const char* what) {
  g_misuses->push_back(what);
}
void FailOnMisuse(const char* what) {
  ADD_FAILURE() << what;
}

class FakeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { transport_.Reset(); }
  void TearDown() override { transport_.set_misuse_handler(&FailOnMisuse); }
  FakeTransport& transport_ = FakeTransport::Get();
};

TEST_F(FakeTransportTest, RecordsTheSocketsUseAndCallsItsService) {
  TcpClientSocketInterface* socket = TcpSocketFactory()->CreateSocket(1);
  ASSERT_NE(socket, nullptr);
  RecordingService service;
  TcpServiceRegistration registration = {&service, 4096, 1};
  socket->RegisterService(&registration);
  socket->Connect(0x7F000001, 7700);
  PacketHeader header = {};
  header.mainType = 2;
  header.subType = 0;
  socket->Send(header, "hi", 2);
  socket->Send(header, nullptr, 0);

  EXPECT_EQ(transport_.created_kinds(), std::vector<uint32_t>{1});
  EXPECT_EQ(transport_.register_count(), 1);
  EXPECT_EQ(transport_.last_registration().service, &service);
  EXPECT_EQ(transport_.last_registration().maxPayload, 4096u);
  ASSERT_EQ(transport_.connects().size(), 1u);
  EXPECT_EQ(transport_.connects()[0], std::make_pair(0x7F000001u, 7700u));
  const std::vector<vexa::testing::SentMessage> sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].main(), 2);
  EXPECT_EQ(sent[0].payload, "hi");
  EXPECT_TRUE(sent[1].payload_null);

  EXPECT_EQ(transport_.FireConnect(2), 7);  // the service's own result
  transport_.FireReceive(5, 3, std::string("abc"));
  transport_.FireDisconnect(0);
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"connect 2", "receive 5/3 abc", "disconnect 0"}));

  transport_.set_fail_create_socket(true);
  EXPECT_EQ(TcpSocketFactory()->CreateSocket(1), nullptr);
  EXPECT_EQ(transport_.created_kinds(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(FakeTransportTest, AFireWithNoServiceIsReportedAndReturnsMinusOne) {
  std::vector<std::string> misuses;
  g_misuses = &misuses;
  transport_.set_misuse_handler(&RecordMisuse);
  EXPECT_EQ(transport_.FireConnect(2), -1);
  EXPECT_EQ(transport_.FireDisconnect(0), -1);
  EXPECT_EQ(transport_.FireReceive(2, 0, std::string("x")), -1);
  EXPECT_EQ(misuses, (std::vector<std::string>{"FireConnect with no service registered",
                                               "FireDisconnect with no service registered",
                                               "FireReceive with no service registered"}));
  g_misuses = nullptr;
}

}  // namespace
