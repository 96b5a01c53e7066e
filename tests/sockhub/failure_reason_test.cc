// Why a connection failed, as the socket records it for its host: one case per
// reason (refused, no answer, a certificate from another authority, expired,
// for another name, a TLS server met with TLS off, a plain server met with
// TLS, broken settings, a connection the server closed), each with the words
// that say so; a successful attempt clears the record; the process's copy
// (SockhubLastFailure) follows the socket's. A TLS server met with TLS off
// gets no more than the first five bytes of the first frame, so a login's
// password never leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sockhub/failure_record.h"
#include "sockhub/tcp_client_socket.h"
#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/sockhub/tls_fronts.h"

namespace sockhub::testing {
namespace {

using std::chrono::milliseconds;

class FailureReasonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    socket_.reset();
    for (uint16_t front : fronts_) TlsFronts::Get().Close(front);
  }

  static TcpClientOptions Options(bool tls) {
    TcpClientOptions options;
    options.tls = tls;
    options.ca_file = TlsFronts::Get().authority_file();
    options.connect_timeout = milliseconds(1500);
    return options;
  }

  // Connects with `options` to `port` and waits for the attempt's outcome.
  // Returns the events' shape.
  std::string Attempt(const TcpClientOptions& options, uint16_t port) {
    socket_.reset();
    service_ = std::make_unique<RecordingService>();
    socket_ = std::make_unique<TcpClientSocket>(options);
    const TcpServiceRegistration registration = service_->Registration();
    EXPECT_EQ(socket_->RegisterService(&registration), kSocketOk);
    EXPECT_EQ(socket_->Connect(kLoopback, port), kSocketOk);
    return Shape(service_->WaitForEvents(1));
  }

  uint16_t Front(FrontCertificate certificate) {
    const uint16_t port = TlsFronts::Get().Open(certificate, peer_.port());
    EXPECT_NE(port, 0);
    fronts_.push_back(port);
    return port;
  }

  LoopbackPeer peer_;
  std::vector<uint16_t> fronts_;
  std::unique_ptr<RecordingService> service_;
  std::unique_ptr<TcpClientSocket> socket_;
};

TEST_F(FailureReasonTest, EachFailedAttemptIsNamed) {
  // A port nothing listens on: taken, then given back.
  uint16_t closed_port;
  {
    LoopbackPeer gone;
    closed_port = gone.port();
  }
  const std::string authority = TlsFronts::Get().authority_file().string();
  TcpClientOptions broken = Options(true);
  broken.settings_error = "/etc/game/sockhub.conf:3: unknown key \"tsl\"";
  const struct {
    const char* what;
    TcpClientOptions options;
    std::function<uint16_t()> port;
    uint32_t reason;
    std::string says;
  } cases[] = {
      {"nothing listens", Options(true), [&] { return closed_port; }, kSockhubRefused,
       "connection refused"},
      {"a server that never answers the handshake", Options(true), [&] { return peer_.port(); },
       kSockhubTimedOut, "did not finish within 1500 ms"},
      {"another authority", Options(true), [&] { return Front(FrontCertificate::kOtherAuthority); },
       kSockhubUntrusted, "not issued by an authority of ca_file " + authority},
      {"expired", Options(true), [&] { return Front(FrontCertificate::kExpired); }, kSockhubExpired,
       "expired"},
      {"another name", Options(true), [&] { return Front(FrontCertificate::kOtherName); },
       kSockhubNameMismatch, "not for 127.0.0.1"},
      {"broken settings", broken, [&] { return peer_.port(); }, kSockhubSettingsUnusable,
       "unknown key \"tsl\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Attempt(c.options, c.port()), "C1");
    const Failure failure = socket_->LastFailure();
    EXPECT_EQ(failure.reason, c.reason) << failure.text;
    EXPECT_NE(failure.text.find(c.says), std::string::npos) << failure.text;
    // The process's record, which SockhubLastFailure hands out, is the same.
    EXPECT_EQ(ProcessFailures().Get().reason, c.reason);
    // The silent peer's connection, if it took one, goes with the attempt.
    while (auto inner = peer_.Accept(milliseconds(1))) inner->Close();
  }
}

TEST_F(FailureReasonTest, AServerOfTheOtherKindIsNamedBeforeAnyLoginLeaves) {
  {
    SCOPED_TRACE("a plain server met with TLS: it closes at the greeting");
    TcpClientOptions options = Options(true);
    socket_.reset();
    service_ = std::make_unique<RecordingService>();
    socket_ = std::make_unique<TcpClientSocket>(options);
    const TcpServiceRegistration registration = service_->Registration();
    ASSERT_EQ(socket_->RegisterService(&registration), kSocketOk);
    ASSERT_EQ(socket_->Connect(kLoopback, peer_.port()), kSocketOk);
    auto inner = peer_.Accept();
    ASSERT_NE(inner, nullptr);
    // What a plain server does with a ClientHello: not its framing, closed.
    EXPECT_EQ(inner->ReadRaw(1).size(), 1u);
    inner->Close();
    EXPECT_EQ(Shape(service_->WaitForEvents(1)), "C1");
    const Failure failure = socket_->LastFailure();
    EXPECT_EQ(failure.reason, kSockhubServerSpeaksPlain) << failure.text;
    EXPECT_NE(failure.text.find("does not speak TLS"), std::string::npos) << failure.text;
  }
  {
    SCOPED_TRACE("a TLS server met with TLS off");
    EXPECT_EQ(Attempt(Options(false), Front(FrontCertificate::kGood)), "C2");
    // The client sends its login at once; only its first bytes go.
    const std::string secret = "the password in the login";
    ASSERT_EQ(socket_->Send(PacketHeader{0, 0, 1, 1}, secret.data(),
                            static_cast<uint32_t>(secret.size())),
              kSocketOk);
    EXPECT_TRUE(service_->WaitUntil([](const std::vector<Event>& e) { return Shape(e) == "C2 D0"; },
                                    kWait));
    const Failure failure = socket_->LastFailure();
    EXPECT_EQ(failure.reason, kSockhubServerSpeaksTls) << failure.text;
    EXPECT_NE(failure.text.find("tls = off"), std::string::npos) << failure.text;
    // The front handed nothing on: no handshake was ever made.
    EXPECT_EQ(peer_.Accept(kQuiet), nullptr);
  }
  {
    SCOPED_TRACE("a server that reads the first five bytes and then closes, as TLS servers do");
    EXPECT_EQ(Attempt(Options(false), peer_.port()), "C2");
    auto inner = peer_.Accept();
    ASSERT_NE(inner, nullptr);
    const std::string secret = "the password in the login";
    ASSERT_EQ(socket_->Send(PacketHeader{0, 0, 1, 1}, secret.data(),
                            static_cast<uint32_t>(secret.size())),
              kSocketOk);
    const std::vector<uint8_t> start = inner->ReadRaw(5);
    ASSERT_EQ(start.size(), 5u);
    EXPECT_EQ(start[0], secret.size()) << "the payload's length comes first";
    EXPECT_TRUE(inner->StaysQuiet(milliseconds(20))) << "the rest waits";
    inner->Close();
    EXPECT_TRUE(service_->WaitUntil([](const std::vector<Event>& e) { return Shape(e) == "C2 D0"; },
                                    kWait));
    EXPECT_EQ(socket_->LastFailure().reason, kSockhubServerSpeaksTls);
  }
  {
    SCOPED_TRACE("a plain server that keeps quiet gets the whole frame after the wait");
    EXPECT_EQ(Attempt(Options(false), peer_.port()), "C2");
    EXPECT_EQ(socket_->LastFailure().reason, kSockhubNoFailure) << "cleared by the success";
    auto inner = peer_.Accept();
    ASSERT_NE(inner, nullptr);
    const std::string text = "hello";
    ASSERT_EQ(socket_->Send(PacketHeader{0, 0, 2, 3}, text.data(), 5), kSocketOk);
    const auto frame = inner->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, text);
    inner->Close();
    EXPECT_TRUE(service_->WaitUntil([](const std::vector<Event>& e) { return Shape(e) == "C2 D0"; },
                                    kWait));
    EXPECT_EQ(socket_->LastFailure().reason, kSockhubClosedByServer);
  }
}

TEST(FailureCopyTest, TheSentenceIsCutAtACharacterAndAlwaysTerminated) {
  const Failure failure{kSockhubUntrusted, "证书 ok"};  // two 3-byte characters, then ASCII
  const struct {
    uint32_t capacity;
    std::string copied;
  } cases[] = {
      {1, ""}, {3, ""}, {4, "证"}, {6, "证"}, {7, "证书"}, {9, "证书 o"}, {64, "证书 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::vector<char> buffer(c.capacity, 'x');
    EXPECT_EQ(CopyFailure(failure, buffer.data(), c.capacity), kSockhubUntrusted);
    EXPECT_EQ(std::string(buffer.data()), c.copied);
  }
  EXPECT_EQ(CopyFailure(failure, nullptr, 0), kSockhubUntrusted) << "the reason alone";
}

}  // namespace
}  // namespace sockhub::testing
