// The shared library through its export alone, as the client uses it: the
// factory, the socket kinds and one message each way.
#include <gtest/gtest.h>

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "transport/sockhub.h"

namespace sockhub::testing {
namespace {

TEST(SockhubFactoryTest, OneFactoryMakesTcpClientSocketsOfKindOneOnly) {
  TcpSocketFactoryInterface* factory = TcpSocketFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(TcpSocketFactory(), factory);
  for (uint32_t kind : {0u, 2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(factory->CreateSocket(kind), nullptr) << kind;
  }
  TcpClientSocketInterface* a = factory->CreateSocket(1);
  TcpClientSocketInterface* b = factory->CreateSocket(1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST(SockhubFactoryTest, SocketExchangesMessagesWithAServer) {
  LoopbackPeer peer;
  // Like the client: the service and the socket are never released.
  auto* service = new RecordingService;
  TcpClientSocketInterface* socket = TcpSocketFactory()->CreateSocket(1);
  ASSERT_NE(socket, nullptr);
  const TcpServiceRegistration registration = service->Registration();
  socket->RegisterService(&registration);
  socket->Connect(kLoopback, peer.port());
  auto connection = peer.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(Shape(service->WaitForEvents(1)), "C2");

  const char text[] = "hello";
  socket->Send(PacketHeader{0, 0, 2, 0}, text, sizeof text);
  const auto frame = connection->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.mainType, 2);
  EXPECT_EQ(frame->payload, std::string(text, sizeof text));

  connection->Write(FrameBytes(1, 5, "back"));
  const auto events = service->WaitForEvents(2);
  ASSERT_EQ(Shape(events), "C2 R");
  EXPECT_EQ(events[1].header.mainType, 1);
  EXPECT_EQ(events[1].header.subType, 5);
  EXPECT_EQ(events[1].payload, "back");
  EXPECT_FALSE(service->overlapped());
}

}  // namespace
}  // namespace sockhub::testing
