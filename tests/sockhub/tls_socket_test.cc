// The socket's TLS against servers it must not talk to: certificates from
// another authority, expired or for another name; servers that do not speak
// TLS (plain frames, garbage, an alert, a close, a handshake that stalls); a
// TLS server met with TLS off; settings that cannot be used. Each attempt
// fails before anything reaches OnReceive, and nothing falls back to plain
// TCP. Also the names a certificate may be checked against.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sockhub/tcp_client_socket.h"
#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/sockhub/tls_fronts.h"

namespace sockhub::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

class TlsSocketTest : public ::testing::Test {
 protected:
  // A connect timeout that ends a stalled attempt soon, and one that cannot
  // end an attempt within any wait of these tests.
  static constexpr milliseconds kShortTimeout{1500};
  static constexpr milliseconds kBeyondAnyWait{std::chrono::minutes(10)};

  // TLS on, trusting the fronts' authority, with a short connect timeout.
  static TcpClientOptions Trusting(milliseconds connect_timeout = kShortTimeout) {
    TcpClientOptions options;
    options.tls = true;
    options.ca_file = TlsFronts::Get().authority_file();
    options.connect_timeout = connect_timeout;
    return options;
  }

  void Start(const TcpClientOptions& options) {
    socket_.reset();
    service_ = std::make_unique<RecordingService>();
    socket_ = std::make_unique<TcpClientSocket>(options);
    const TcpServiceRegistration registration = service_->Registration();
    ASSERT_EQ(socket_->RegisterService(&registration), kSocketOk);
  }

  void TearDown() override {
    socket_.reset();
    for (uint16_t front : fronts_) TlsFronts::Get().Close(front);
  }

  // A fresh socket that trusts the fronts' authority and checks `server_name`,
  // connecting to a front with `certificate`.
  void ConnectToFront(FrontCertificate certificate, const char* server_name) {
    TcpClientOptions options = Trusting();
    options.server_name = server_name;
    Start(options);
    ASSERT_EQ(socket_->Connect(kLoopback, Front(certificate)), kSocketOk);
  }

  uint16_t Front(FrontCertificate certificate) {
    const uint16_t port = TlsFronts::Get().Open(certificate, peer_.port());
    EXPECT_NE(port, 0);
    fronts_.push_back(port);
    return port;
  }

  bool WaitForShape(const std::string& shape, milliseconds timeout = kWait) {
    return service_->WaitUntil([&](const std::vector<Event>& e) { return Shape(e) == shape; },
                               timeout);
  }

  // The fronts hand over only connections whose handshake they completed.
  // OpenSSL checks the certificate before its last handshake message, so
  // none of a refused server is; Schannel checks after it, and then closes:
  // the peer may see a connection, but nothing on it.
  void ExpectNothingReachedThePeer() {
    while (auto inner = peer_.Accept(kQuiet)) {
      EXPECT_TRUE(inner->WaitForEof());
      EXPECT_FALSE(inner->ReadFrame(kQuiet).has_value());
    }
  }

  int32_t Send(const std::string& text) {
    return socket_->Send(PacketHeader{0, 0, 1, 1}, text.data(), uint32_t(text.size()));
  }

  LoopbackPeer peer_;  // behind the fronts, or itself the server
  std::vector<uint16_t> fronts_;
  std::unique_ptr<RecordingService> service_;
  std::unique_ptr<TcpClientSocket> socket_;
};

TEST_F(TlsSocketTest, ServersWhoseCertificateFailsAreRefusedBeforeAnyMessage) {
  const struct {
    const char* what;
    FrontCertificate certificate;
    const char* server_name;  // "" : the address given to Connect
  } cases[] = {
      {"a certificate from another authority", FrontCertificate::kOtherAuthority, ""},
      {"an expired certificate", FrontCertificate::kExpired, ""},
      {"a certificate for another address", FrontCertificate::kOtherName, ""},
      {"a certificate for another host name", FrontCertificate::kGood, "other.example"},
      {"a certificate for another IP address", FrontCertificate::kGood, "10.9.8.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectToFront(c.certificate, c.server_name);
    EXPECT_TRUE(WaitForShape("C1"));
    EXPECT_EQ(Send("secret"), kSocketNotConnected);
    ExpectNothingReachedThePeer();
    EXPECT_EQ(Shape(service_->events()), "C1");
  }
}

TEST_F(TlsSocketTest, TheNameCheckedIsTheAddressOrTheConfiguredName) {
  const struct {
    const char* what;
    FrontCertificate certificate;
    const char* server_name;
  } cases[] = {
      {"the address connected to", FrontCertificate::kGood, ""},
      {"a host name of the certificate", FrontCertificate::kGood, "localhost"},
      {"the configured host name, not the address", FrontCertificate::kOtherName, "other.example"},
      {"the configured address, not the one connected to", FrontCertificate::kOtherName,
       "10.9.8.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectToFront(c.certificate, c.server_name);
    auto peer = peer_.Accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(WaitForShape("C2"));
    ASSERT_EQ(Send("up"), kSocketOk);
    const auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "up");
    peer->Write(FrameBytes(2, 0, "down"));
    ASSERT_TRUE(WaitForShape("C2 R"));
    EXPECT_EQ(service_->events()[1].payload, "down");
  }
}

TEST_F(TlsSocketTest, ServersThatDoNotSpeakTlsFailTheAttemptBeforeAnyMessage) {
  const auto junk = [](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 131 + 7);
    return bytes;
  };
  // How the attempt ends: by the failure, at once; by the connect timeout;
  // or either, as the TLS library decides.
  enum End { kAtOnce, kByTimeout, kEither };
  const struct {
    const char* what;
    std::function<void(PeerConnection&)> act;
    End end;
  } cases[] = {
      {"a plain server that speaks first",
       [](PeerConnection& p) {
         std::vector<uint8_t> frames = FrameBytes(1, 1, "hello");
         const auto more = FrameBytes(2, 0, "chat");
         frames.insert(frames.end(), more.begin(), more.end());
         p.Write(frames);
       },
       kAtOnce},
      {"a plain server that answers the hello with frames",
       [](PeerConnection& p) {
         p.ReadRaw(5);
         p.Write(FrameBytes(0, 1, std::string(20, '\0')));
       },
       kAtOnce},
      {"garbage", [&](PeerConnection& p) { p.Write(junk(300)); }, kAtOnce},
      {"a handshake record of garbage",
       [&](PeerConnection& p) {
         std::vector<uint8_t> record = {0x16, 0x03, 0x03, 0x00, 0x40};
         const auto body = junk(0x40);
         record.insert(record.end(), body.begin(), body.end());
         p.Write(record);
       },
       // OpenSSL refuses the message at once; Schannel (under Wine at least)
       // waits for the rest of a message whose length it read from the junk.
       kEither},
      {"an alert",
       [](PeerConnection& p) {
         p.Write({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
       },
       kAtOnce},
      {"a server that closes at once", [](PeerConnection& p) { p.Close(); }, kAtOnce},
      {"a server that reads the hello and says nothing", [](PeerConnection& p) { p.ReadRaw(5); },
       kByTimeout},
      {"a server that stops in the middle of its hello",
       [](PeerConnection& p) {
         p.ReadRaw(5);
         p.Write({0x16, 0x03, 0x03, 0x00, 0x7A, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03});
       },
       kByTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing here is timed against a bound a loaded machine could break. An
    // attempt that must end by its failure gets a timeout beyond the wait, so
    // an end seen within the wait is the failure's. One that must end by the
    // timeout gets the short one and cannot end sooner: the timer starts
    // after Connect is called, and the time is counted from before.
    Start(Trusting(c.end == kAtOnce ? kBeyondAnyWait : kShortTimeout));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(socket_->Connect(kLoopback, peer_.port()), kSocketOk);
    auto peer = peer_.Accept();
    ASSERT_NE(peer, nullptr);
    c.act(*peer);
    EXPECT_TRUE(WaitForShape("C1")) << (c.end == kAtOnce ? "no failure without the timeout" : "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.end == kByTimeout) {
      EXPECT_GE(elapsed, kShortTimeout) << "ended before the connect timeout";
    }
    EXPECT_EQ(Send("secret"), kSocketNotConnected);
    EXPECT_FALSE(WaitForShape("C1 R", kQuiet));
    EXPECT_EQ(Shape(service_->events()), "C1");
  }
}

TEST_F(TlsSocketTest, ATlsServerMetWithTlsOffDropsTheConnectionBeforeAnyMessage) {
  // Plain TCP has no handshake of its own: the connection is established, and
  // ends at the first bytes, which the server cannot read as TLS.
  TcpClientOptions options;
  options.tls = false;
  Start(options);
  ASSERT_EQ(socket_->Connect(kLoopback, Front(FrontCertificate::kGood)), kSocketOk);
  ASSERT_TRUE(WaitForShape("C2"));
  EXPECT_EQ(Send("login"), kSocketOk);
  EXPECT_TRUE(WaitForShape("C2 D0"));
  EXPECT_EQ(peer_.Accept(kQuiet), nullptr);
  EXPECT_EQ(Shape(service_->events()), "C2 D0");
}

TEST_F(TlsSocketTest, WithoutAnyAuthorityConfiguredOnlyTheSystemsStoreIsTrusted) {
  // What the settings give when there are none: TLS on, the system's store.
  Start(TcpClientOptions::FromSettings(LoadedSettings()));
  for (FrontCertificate certificate :
       {FrontCertificate::kGood, FrontCertificate::kOtherAuthority}) {
    SCOPED_TRACE(Name(certificate));
    const size_t before = service_->events().size();
    ASSERT_EQ(socket_->Connect(kLoopback, Front(certificate)), kSocketOk);
    ASSERT_TRUE(service_->WaitUntil([&](const auto& e) { return e.size() > before; }));
    EXPECT_EQ(service_->events()[before].value, 1);
  }
  ExpectNothingReachedThePeer();
  EXPECT_EQ(Shape(service_->events()), "C1 C1");
}

TEST_F(TlsSocketTest, UnusableSettingsFailEveryAttemptAndSaySoOnce) {
  const auto missing = TlsFronts::Get().authority_file().parent_path() / "no-such-authority.pem";
  // A file that is there but holds no certificate.
  const auto empty = TlsFronts::Get().authority_file().string() + ".empty";
  if (std::FILE* f = std::fopen(empty.c_str(), "wb")) std::fclose(f);
  const struct {
    const char* what;
    std::function<void(TcpClientOptions&)> set;
    const char* says;
  } cases[] = {
      {"a broken settings file",
       [](TcpClientOptions& o) { o.settings_error = "/etc/sockhub.conf:3: unknown key \"tsl\""; },
       "sockhub: /etc/sockhub.conf:3: unknown key \"tsl\""},
      {"a broken settings file that also says tls = off",
       [](TcpClientOptions& o) {
         o.tls = false;
         o.settings_error = "sockhub.conf:1: tls must be on or off";
       },
       "tls must be on or off"},
      {"a ca_file that is not there", [&](TcpClientOptions& o) { o.ca_file = missing; },
       "no-such-authority.pem"},
      {"a ca_file without a certificate", [&](TcpClientOptions& o) { o.ca_file = empty; },
       ".empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpClientOptions options = Trusting();
    c.set(options);
    ::testing::internal::CaptureStderr();
    Start(options);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(socket_->Connect(kLoopback, peer_.port()), kSocketOk);
    const bool answered = WaitForShape("C1 C1 C1");
    socket_.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answered) << Shape(service_->events());
    // Not even a TCP connection: nothing could fall back to plain.
    EXPECT_EQ(peer_.Accept(kQuiet), nullptr);
    EXPECT_THAT(said, HasSubstr(c.says));
    EXPECT_THAT(said, HasSubstr("no connection will be made"));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  std::remove(empty.c_str());
}

}  // namespace
}  // namespace sockhub::testing
