// The shared library through its export alone, as the client uses it: the
// factory, the socket kinds, one message each way over TLS and over plain
// TCP as the settings say, and what it does with no settings or broken ones.
#include <gtest/gtest.h>

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/sockhub/tls_fronts.h"
#include "tests/sockhub/transport_settings.h"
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

// One message each way through a socket of the factory, which takes its
// settings from SOCKHUB_CONF (set before the socket is made).
void ExpectAnExchange(uint16_t port, LoopbackPeer& peer) {
  // Like the client: the service and the socket are never released.
  auto* service = new RecordingService;
  TcpClientSocketInterface* socket = TcpSocketFactory()->CreateSocket(1);
  ASSERT_NE(socket, nullptr);
  const TcpServiceRegistration registration = service->Registration();
  socket->RegisterService(&registration);
  socket->Connect(kLoopback, port);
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

// The first events of a new factory socket connecting to `port`.
std::string FirstEvents(uint16_t port, size_t count) {
  auto* service = new RecordingService;
  TcpClientSocketInterface* socket = TcpSocketFactory()->CreateSocket(1);
  if (socket == nullptr) return "no socket";
  const TcpServiceRegistration registration = service->Registration();
  socket->RegisterService(&registration);
  for (size_t i = 0; i < count; ++i) socket->Connect(kLoopback, port);
  service->WaitForEvents(count);
  return Shape(service->events());
}

TEST(SockhubFactoryTest, SocketExchangesMessagesOverTlsWithTheConfiguredAuthority) {
  LoopbackPeer peer;
  const uint16_t front = TlsFronts::Get().Open(FrontCertificate::kGood, peer.port());
  UseTransportSettings("# the fronts' authority\n" + TrustLine(TlsFronts::Get().authority_file()));
  ExpectAnExchange(front, peer);
  TlsFronts::Get().Close(front);
}

TEST(SockhubFactoryTest, SocketExchangesMessagesOverPlainTcpWhenTheSettingsSayTlsOff) {
  LoopbackPeer peer;
  UseTransportSettings("tls = off\n");
  ExpectAnExchange(peer.port(), peer);
}

TEST(SockhubFactoryTest, WithNoSettingsAtAllAServerThatCannotBeVerifiedIsRefused) {
  // No SOCKHUB_CONF, and no sockhub.conf beside the library in the build.
  ForgetTransportSettings();
  LoopbackPeer peer;
  const uint16_t front = TlsFronts::Get().Open(FrontCertificate::kGood, peer.port());
  EXPECT_EQ(FirstEvents(front, 1), "C1");
  while (auto inner = peer.Accept(kQuiet)) {
    EXPECT_FALSE(inner->ReadFrame(kQuiet).has_value());
  }
  TlsFronts::Get().Close(front);
}

TEST(SockhubFactoryTest, ABrokenSettingsFileFailsEveryAttemptNeverFallingBackToPlain) {
  LoopbackPeer peer;
  const auto file = UseTransportSettings("tls = off\nconnect_timeout = 5\n");
  ::testing::internal::CaptureStderr();
  const std::string events = FirstEvents(peer.port(), 2);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events, "C1 C1");
  EXPECT_EQ(peer.Accept(kQuiet), nullptr);
  EXPECT_NE(said.find(file.string() + ":2: unknown key \"connect_timeout\""), std::string::npos)
      << said;
}

}  // namespace
}  // namespace sockhub::testing
