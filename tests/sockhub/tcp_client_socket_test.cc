// The TCP client socket against a loopback peer: connection outcomes, framing
// both ways, the payload limit, broken frames, losses and reconnects, sending
// from many threads, the queue bound, acting from inside a callback, detaching
// the service and running out of file descriptors. Every test also checks that
// each call on the client's socket was made on its I/O thread.
#include "sockhub/tcp_client_socket.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#endif

#include "tests/sockhub/loopback_peer.h"
#include "tests/sockhub/recording_service.h"
#include "tests/sockhub/socket_call_log.h"
#include "tests/sockhub/tls_fronts.h"
#include "wire/limits.h"

namespace sockhub::testing {
namespace {

using std::chrono::milliseconds;

int32_t SendText(TcpClientSocketInterface& socket, uint16_t main_type, uint16_t sub_type,
                 const std::string& payload) {
  return socket.Send(PacketHeader{0, 0, main_type, sub_type},
                     payload.empty() ? nullptr : payload.data(), uint32_t(payload.size()));
}

bool HasShape(RecordingService& service, const std::string& shape) {
  return service.WaitUntil([&](const std::vector<Event>& e) { return Shape(e) == shape; });
}

// Each Start gives a fresh socket and a fresh service; every service is checked
// at the end for callbacks that overlapped or came from a second thread.
//
// Every test runs twice: over plain TCP (tls off), and over TLS, where the
// socket connects to a TLS front of the peer (tls_fronts.h) whose certificate
// it verifies; the front hands the peer each connection once its handshake
// is done, and relays both ways.
class TcpClientSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  void SetUp() override {
    if (tls()) {
      front_ = TlsFronts::Get().Open(FrontCertificate::kGood, peer_.port());
      ASSERT_NE(front_, 0);
    }
    WatchPort(port());
    Start(Options());
  }

  // The options of this run: TLS on or off, the fronts' authority trusted.
  TcpClientOptions Options() const {
    TcpClientOptions options;
    options.tls = tls();
    if (tls()) options.ca_file = TlsFronts::Get().authority_file();
    return options;
  }
  // Where the socket connects: the peer, or its front.
  uint16_t port() const { return tls() ? front_ : peer_.port(); }

  void Start(const TcpClientOptions& options, uint32_t max_payload = vexa::wire::kMaxPayload) {
    socket_.reset();
    services_.push_back(std::make_unique<RecordingService>());
    socket_ = std::make_unique<TcpClientSocket>(options);
    const TcpServiceRegistration registration = service().Registration(max_payload);
    ASSERT_EQ(socket_->RegisterService(&registration), kSocketOk);
  }

  void TearDown() override {
    socket_.reset();
    if (front_ != 0) TlsFronts::Get().Close(front_);
    std::set<std::thread::id> io_threads;
    for (const auto& service : services_) {
      EXPECT_FALSE(service->overlapped()) << "two callbacks ran at the same time";
      EXPECT_FALSE(service->changed_thread()) << "callbacks came from more than one thread";
      EXPECT_NE(service->callback_thread(), std::this_thread::get_id());
      io_threads.insert(service->callback_thread());
    }
    // A socket object is not safe for use from two threads at once (and a
    // TLS stream on it cannot be): every call on it belongs on its I/O thread,
    // the thread of its callbacks.
    size_t elsewhere = 0;
    std::string first;
    for (const SocketCall& call : TakeSocketCalls()) {
      if (io_threads.count(call.thread) != 0) continue;
      if (elsewhere++ == 0) first = call.call;
    }
    EXPECT_EQ(elsewhere, 0u) << "calls on the client's socket from a thread other than its I/O "
                                "thread, the first a "
                             << first;
  }

  RecordingService& service() { return *services_.back(); }
  bool WaitForShape(const std::string& shape) { return HasShape(service(), shape); }

  // Connects to the peer and waits for both ends.
  std::unique_ptr<PeerConnection> ConnectToPeer() {
    const size_t before = service().events().size();
    EXPECT_EQ(socket_->Connect(kLoopback, port()), kSocketOk);
    auto connection = peer_.Accept();
    EXPECT_NE(connection, nullptr);
    // A connection dropped on the way is reported first.
    const auto has_connect = [before](const std::vector<Event>& events) {
      for (size_t i = before; i < events.size(); ++i) {
        if (events[i].kind == Event::kConnect) return true;
      }
      return false;
    };
    EXPECT_TRUE(service().WaitUntil(has_connect));
    const auto events = service().events();
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == Event::kConnect) {
        EXPECT_EQ(events[i].value, 2);
        break;
      }
    }
    return connection;
  }

  LoopbackPeer peer_;
  uint16_t front_ = 0;
  std::vector<std::unique_ptr<RecordingService>> services_;
  std::unique_ptr<TcpClientSocket> socket_;
};

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "Tls" : "Plain";
}

INSTANTIATE_TEST_SUITE_P(, TcpClientSocketTest, ::testing::Bool(), ModeName);

TEST_P(TcpClientSocketTest, ConnectIsReportedEstablished) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->StaysQuiet());
  EXPECT_EQ(Shape(service().events()), "C2");
}

TEST_P(TcpClientSocketTest, AttemptsThatCannotSucceedAreReportedFailedOnce) {
  const struct {
    const char* name;
    uint32_t address;
    uint32_t port;
  } cases[] = {
      {"nobody listens", kLoopback, ClosedPort()},
      {"port out of range", kLoopback, 0x10000u + peer_.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Options());
    EXPECT_EQ(socket_->Connect(c.address, c.port), kSocketOk);
    EXPECT_TRUE(WaitForShape("C1"));
    EXPECT_EQ(SendText(*socket_, 1, 1, "lost"), kSocketNotConnected);
    EXPECT_EQ(peer_.Accept(kQuiet), nullptr);
    EXPECT_EQ(Shape(service().events()), "C1");
  }
}

TEST_P(TcpClientSocketTest, AttemptWithoutAnswerTimesOut) {
  // A listener whose queue is full and never accepted drops further handshakes.
  LoopbackPeer silent(0);
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  bool hangs = false;
  for (int i = 0; i < 8 && !hangs; ++i) {
    auto filler = std::make_unique<asio::ip::tcp::socket>(io);
    // Shared: the handler of a connect that hangs runs only at the end.
    auto done = std::make_shared<bool>(false);
    filler->async_connect({asio::ip::address_v4(kLoopback), silent.port()},
                          [done](const asio::error_code&) { *done = true; });
    io.restart();
    io.run_for(milliseconds(300));
    if (!*done) hangs = true;
    fillers.push_back(std::move(filler));
  }
  if (!hangs) GTEST_SKIP() << "this system answers every handshake; no timeout to provoke";

  TcpClientOptions options = Options();
  options.connect_timeout = milliseconds(300);
  Start(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket_->Connect(kLoopback, silent.port()), kSocketOk);
  const auto events = service().WaitForEvents(1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Shape(events), "C1");
  // Reported by the timeout, not by a refusal.
  EXPECT_GE(elapsed, milliseconds(250));
  for (auto& filler : fillers) filler->close();
  io.restart();
  io.run();
}

TEST_P(TcpClientSocketTest, IncomingFramesArriveWholeHoweverTheStreamIsCut) {
  using Messages = std::vector<std::pair<uint16_t, std::string>>;
  const Messages small = {{0, ""}, {2, "hi"}, {1, std::string(40, 'c')}, {0, ""}, {4, "end"}};
  Messages large = small;
  large.insert(large.begin() + 3, {5, std::string(vexa::wire::kMaxPayload, 'm')});
  const struct {
    const char* name;
    const Messages& messages;
    size_t piece;  // 0: the whole stream in one write
  } cases[] = {{"byte by byte", small, 1},
               {"odd pieces", small, 7},
               {"pieces across a large frame", large, 4093},
               {"one write", large, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream;
    for (const auto& [type, payload] : c.messages) {
      const auto frame = FrameBytes(type, 7, payload);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Start(Options());
    auto peer = ConnectToPeer();
    ASSERT_NE(peer, nullptr);
    peer->WriteInPieces(stream, c.piece == 0 ? stream.size() : c.piece);
    const auto events = service().WaitForEvents(1 + c.messages.size());
    ASSERT_EQ(events.size(), 1 + c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const Event& received = events[1 + i];
      EXPECT_EQ(received.kind, Event::kReceive);
      EXPECT_EQ(received.header.mainType, c.messages[i].first);
      EXPECT_EQ(received.header.subType, 7);
      EXPECT_EQ(received.payload, c.messages[i].second);
      EXPECT_FALSE(received.payload_null);
    }
    // Nothing more, and the connection stays up.
    EXPECT_TRUE(peer->StaysQuiet(milliseconds(50)));
  }
}

TEST_P(TcpClientSocketTest, SentFramesCarryLengthAndMagic) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  // The caller's reserved words are not the transport's business to keep.
  const std::string big(vexa::wire::kMaxPayload, 'b');
  EXPECT_EQ(socket_->Send(PacketHeader{0xAAAAAAAA, 0xBBBBBBBB, 2, 0}, nullptr, 0), kSocketOk);
  EXPECT_EQ(socket_->Send(PacketHeader{0, 0, 1, 5}, "forty bytes of a chat message, or so....", 40),
            kSocketOk);
  EXPECT_EQ(socket_->Send(PacketHeader{0, 0, 5, 0}, big.data(), uint32_t(big.size())), kSocketOk);

  const std::vector<uint8_t> first = peer->ReadRaw(kFrameHeaderSize);
  EXPECT_EQ(first, RawHeader(0, kFrameMagic, 2, 0));
  const std::vector<uint8_t> second = peer->ReadRaw(kFrameHeaderSize + 40);
  ASSERT_EQ(second.size(), kFrameHeaderSize + 40);
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + kFrameHeaderSize),
            RawHeader(40, kFrameMagic, 1, 5));
  const std::vector<uint8_t> third = peer->ReadRaw(kFrameHeaderSize + big.size());
  ASSERT_EQ(third.size(), kFrameHeaderSize + big.size());
  EXPECT_EQ(std::vector<uint8_t>(third.begin(), third.begin() + kFrameHeaderSize),
            RawHeader(uint32_t(big.size()), kFrameMagic, 5, 0));
  EXPECT_EQ(std::string(third.begin() + kFrameHeaderSize, third.end()), big);
}

TEST_P(TcpClientSocketTest, SendAboveTheRegisteredLimitIsRefusedAndTheConnectionKept) {
  const struct { uint32_t limit; } cases[] = {{vexa::wire::kMaxPayload}, {100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Start(Options(), c.limit);
    auto peer = ConnectToPeer();
    ASSERT_NE(peer, nullptr);
    const std::string over(c.limit + 1, 'o');
    const std::string at(c.limit, 'a');
    EXPECT_EQ(SendText(*socket_, 1, 1, over), kSocketInvalidArgument);
    EXPECT_EQ(SendText(*socket_, 1, 2, at), kSocketOk);
    const auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.subType, 2);
    EXPECT_EQ(frame->payload, at);
    EXPECT_TRUE(peer->StaysQuiet(milliseconds(50)));
  }
  EXPECT_EQ(socket_->Send(PacketHeader{}, nullptr, 1), kSocketInvalidArgument);
}

TEST_P(TcpClientSocketTest, BrokenIncomingFrameClosesTheConnection) {
  const uint32_t limit = vexa::wire::kMaxPayload;
  const struct {
    const char* name;
    uint32_t max_payload;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"declares one byte above the limit", limit, RawHeader(limit + 1, kFrameMagic, 1, 1)},
      {"declares the largest length", limit, RawHeader(0xFFFFFFFF, kFrameMagic, 1, 1)},
      {"limit from the registration", 100, RawHeader(101, kFrameMagic, 1, 1)},
      {"wrong magic", limit, RawHeader(0, kFrameMagic + 1, 1, 1)},
      {"no magic at all", limit, RawHeader(4, 0, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Options(), c.max_payload);
    auto peer = ConnectToPeer();
    ASSERT_NE(peer, nullptr);
    std::vector<uint8_t> bytes = FrameBytes(1, 0, "fine");
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    const auto next = FrameBytes(1, 0, "never delivered");
    bytes.insert(bytes.end(), next.begin(), next.end());
    peer->Write(bytes);
    ASSERT_TRUE(WaitForShape("C2 R D0"));
    EXPECT_EQ(service().events()[1].payload, "fine");
    EXPECT_TRUE(peer->WaitForEof());
    EXPECT_EQ(SendText(*socket_, 1, 1, "after"), kSocketNotConnected);
  }
}

TEST_P(TcpClientSocketTest, PeerClosingIsReportedOnceAndDropsAPartialFrame) {
  const struct {
    const char* name;
    size_t cut;  // bytes of the second frame written before closing
  } cases[] = {{"between frames", 0}, {"inside the header", 5}, {"inside the payload", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Options());
    auto peer = ConnectToPeer();
    ASSERT_NE(peer, nullptr);
    std::vector<uint8_t> bytes = FrameBytes(1, 0, "whole");
    const auto partial = FrameBytes(1, 1, std::string(100, 'p'));
    bytes.insert(bytes.end(), partial.begin(), partial.begin() + c.cut);
    peer->Write(bytes);
    peer->Close();
    EXPECT_TRUE(WaitForShape("C2 R D0"));
    // Reported once only.
    EXPECT_FALSE(service().WaitUntil([](const auto& e) { return e.size() > 3; }, kQuiet));
    EXPECT_EQ(SendText(*socket_, 1, 1, "after"), kSocketNotConnected);
  }
}

TEST_P(TcpClientSocketTest, SendsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Payload: thread, sequence number, then a filler whose length varies so
  // that frames straddle every write boundary.
  const auto payload_of = [](int thread, int seq) {
    std::string p = std::to_string(thread) + ":" + std::to_string(seq) + ":";
    p.append(size_t(seq * 37 % 300), char('a' + thread));
    return p;
  };
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (SendText(*socket_, 2, uint16_t(t), payload_of(t, i)) != kSocketOk) ++refused;
      }
    });
  }
  std::map<int, int> next;
  int received = 0;
  bool in_order = true;
  for (; received < kThreads * kPerThread; ++received) {
    const auto frame = peer->ReadFrame();
    if (!frame) break;
    const int t = frame->header.subType;
    if (frame->payload != payload_of(t, next[t])) {
      ADD_FAILURE() << "thread " << t << " expected #" << next[t] << ", got " << frame->payload;
      in_order = false;
      break;
    }
    ++next[t];
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kThreads * kPerThread);
  EXPECT_FALSE(peer->broken());
}

TEST_P(TcpClientSocketTest, ConnectAgainAfterALossReconnects) {
  auto first = ConnectToPeer();
  ASSERT_NE(first, nullptr);
  first->Close();
  ASSERT_TRUE(WaitForShape("C2 D0"));
  EXPECT_EQ(SendText(*socket_, 1, 1, "while down"), kSocketNotConnected);

  auto second = ConnectToPeer();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Shape(service().events()), "C2 D0 C2");
  EXPECT_EQ(SendText(*socket_, 1, 2, "after"), kSocketOk);
  second->Write(FrameBytes(1, 3, "back"));
  const auto frame = second->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, "after");  // the message sent while down is gone
  EXPECT_TRUE(WaitForShape("C2 D0 C2 R"));
}

TEST_P(TcpClientSocketTest, ConnectWhileConnectedDropsTheOldConnectionOnce) {
  auto first = ConnectToPeer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SendText(*socket_, 1, 1, "to the first"), kSocketOk);
  auto second = ConnectToPeer();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(WaitForShape("C2 D0 C2"));
  EXPECT_EQ(SendText(*socket_, 1, 2, "to the second"), kSocketOk);

  const auto old_frame = first->ReadFrame();
  ASSERT_TRUE(old_frame.has_value());
  EXPECT_EQ(old_frame->payload, "to the first");
  EXPECT_TRUE(first->WaitForEof());
  const auto new_frame = second->ReadFrame();
  ASSERT_TRUE(new_frame.has_value());
  EXPECT_EQ(new_frame->payload, "to the second");
  EXPECT_FALSE(service().WaitUntil([](const auto& e) { return e.size() > 3; }, kQuiet));
}

TEST_P(TcpClientSocketTest, ConnectDuringAnAttemptFailsTheAttemptOnce) {
  // Two Connects in a row, each answered once. If the first attempt is still
  // under way when the second comes, it is reported failed ("C1 C2"). If the
  // I/O thread was quick enough to establish it in between, it is reported
  // established and then lost ("C2 D0 C2"). Nothing else is correct.
  const auto correct = [](const std::vector<Event>& events) {
    const std::string shape = Shape(events);
    return shape == "C1 C2" || shape == "C2 D0 C2";
  };
  EXPECT_EQ(socket_->Connect(kLoopback, port()), kSocketOk);
  EXPECT_EQ(socket_->Connect(kLoopback, port()), kSocketOk);
  auto a = peer_.Accept();
  ASSERT_TRUE(service().WaitUntil(correct)) << Shape(service().events());
  EXPECT_EQ(SendText(*socket_, 1, 1, "live"), kSocketOk);
  // The first may never have reached the listener; the live one answers.
  auto b = peer_.Accept(kQuiet);
  PeerConnection* live = nullptr;
  for (PeerConnection* p : {a.get(), b.get()}) {
    if (p != nullptr && p->ReadFrame(b ? kQuiet : kWait)) live = p;
  }
  EXPECT_NE(live, nullptr);
  const size_t settled = service().events().size();
  EXPECT_FALSE(service().WaitUntil([&](const auto& e) { return e.size() > settled; }, kQuiet));
  EXPECT_TRUE(correct(service().events())) << Shape(service().events());
}

TEST_P(TcpClientSocketTest, CloseIsReportedAndEndsTheStream) {
  EXPECT_EQ(socket_->Close(), kSocketOk);  // nothing to close: no callback
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(SendText(*socket_, 1, 1, "last"), kSocketOk);
  EXPECT_EQ(socket_->Close(), kSocketOk);
  EXPECT_EQ(SendText(*socket_, 1, 2, "after close"), kSocketNotConnected);
  EXPECT_TRUE(WaitForShape("C2 D0"));
  const auto frame = peer->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, "last");
  EXPECT_TRUE(peer->WaitForEof());
  EXPECT_EQ(Shape(service().events()), "C2 D0");
}

TEST_P(TcpClientSocketTest, QueueBoundClosesAConnectionWhosePeerDoesNotRead) {
  TcpClientOptions options = Options();
  options.max_queued_bytes = size_t(1) << 20;
  Start(options);
  auto peer = ConnectToPeer();  // and never read from
  ASSERT_NE(peer, nullptr);
  const std::string block(100000, 'q');
  int32_t result = kSocketOk;
  // The network's buffers take some megabytes first; 2000 blocks are 200 MB.
  for (int i = 0; i < 2000 && result == kSocketOk; ++i) {
    result = SendText(*socket_, 5, 0, block);
    if (result == kSocketOk && i % 50 == 49) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(result, kSocketQueueFull);
  EXPECT_TRUE(WaitForShape("C2 D0"));
  EXPECT_EQ(SendText(*socket_, 5, 0, "x"), kSocketNotConnected);
  EXPECT_TRUE(peer->WaitForEof());
}

TEST_P(TcpClientSocketTest, CallbacksMaySendAndClose) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  // Echo every message; close on the one marked "stop".
  service().set_hook([this](const Event& e) {
    if (e.kind != Event::kReceive) return;
    if (e.payload == "stop") {
      socket_->Close();
    } else {
      SendText(*socket_, e.header.mainType, e.header.subType, "echo " + e.payload);
    }
  });
  const auto burst = [](std::initializer_list<const char*> texts) {
    std::vector<uint8_t> bytes;
    for (const char* text : texts) {
      const auto frame = FrameBytes(2, 0, text);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
  };
  peer->Write(burst({"one", "two"}));
  for (const char* expected : {"echo one", "echo two"}) {
    const auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, expected);
  }
  // The frames after "stop" arrive in the same read; none may be delivered.
  peer->Write(burst({"stop", "three", "four"}));
  EXPECT_TRUE(WaitForShape("C2 R R R D0"));
  EXPECT_TRUE(peer->WaitForEof());
  EXPECT_FALSE(service().WaitUntil([](const auto& e) { return e.size() > 5; }, kQuiet));
}

TEST_P(TcpClientSocketTest, AnAnswerFromACallbackLeavesBeforeTheRestOfTheReadIsHandled) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  // "ask" is answered; the callback for "wait", which came in the same read,
  // returns only once the peer has the answer (or, if the answer waited for
  // it, after twice the peer's patience, and the test fails).
  std::atomic<bool> answered{false};
  service().set_hook([&](const Event& e) {
    if (e.kind != Event::kReceive) return;
    if (e.payload == "ask") SendText(*socket_, 2, 0, "answer");
    if (e.payload != "wait") return;
    const auto until = std::chrono::steady_clock::now() + 2 * kWait;
    while (!answered.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<uint8_t> bytes = FrameBytes(2, 0, "ask");
  const auto wait = FrameBytes(2, 0, "wait");
  bytes.insert(bytes.end(), wait.begin(), wait.end());
  peer->Write(bytes);
  const auto frame = peer->ReadFrame();
  answered.store(true);
  ASSERT_TRUE(frame.has_value()) << "the answer waited for the next callback";
  EXPECT_EQ(frame->payload, "answer");
  EXPECT_TRUE(WaitForShape("C2 R R"));
}

TEST_P(TcpClientSocketTest, NothingHappensBeforeRegistration) {
  TcpClientSocket fresh;
  EXPECT_EQ(fresh.Connect(kLoopback, port()), kSocketNotRegistered);
  EXPECT_EQ(SendText(fresh, 1, 1, "x"), kSocketInvalidArgument);
  EXPECT_EQ(fresh.RegisterService(nullptr), kSocketInvalidArgument);
  TcpServiceRegistration empty{nullptr, vexa::wire::kMaxPayload, 1};
  EXPECT_EQ(fresh.RegisterService(&empty), kSocketInvalidArgument);
  EXPECT_EQ(peer_.Accept(kQuiet), nullptr);
}

TEST_P(TcpClientSocketTest, DestroyingALiveSocketMakesNoFurtherCallback) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  socket_.reset();
  EXPECT_TRUE(peer->WaitForEof());
  EXPECT_EQ(Shape(service().events()), "C2");
}

TEST_P(TcpClientSocketTest, DetachingTheServiceWaitsForTheRunningCallbackAndEndsTheRest) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  // The first message's callback takes its time; detaching from this thread
  // meanwhile must wait for it to return.
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  service().set_hook([&](const Event& e) {
    if (e.kind != Event::kReceive || e.payload != "slow") return;
    inside = true;
    std::this_thread::sleep_for(milliseconds(200));
    returned = true;
  });
  peer->Write(FrameBytes(1, 0, "slow"));
  ASSERT_TRUE(service().WaitUntil([&](const auto&) { return inside.load(); }));
  const TcpServiceRegistration none{nullptr, vexa::wire::kMaxPayload, 1};
  EXPECT_EQ(socket_->RegisterService(&none), kSocketOk);
  EXPECT_TRUE(returned);

  // The connection is closed without an event, and the socket is as new.
  EXPECT_TRUE(peer->WaitForEof());
  EXPECT_EQ(SendText(*socket_, 1, 1, "after"), kSocketNotConnected);
  EXPECT_EQ(socket_->Connect(kLoopback, port()), kSocketNotRegistered);
  EXPECT_EQ(socket_->RegisterService(&none), kSocketInvalidArgument);  // nothing to detach
  EXPECT_FALSE(service().WaitUntil([](const auto& e) { return e.size() > 2; }, kQuiet));
  EXPECT_EQ(Shape(service().events()), "C2 R");
}

TEST_P(TcpClientSocketTest, DetachingFromInsideACallbackEndsTheCallbacksAfterIt) {
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  service().set_hook([socket = socket_.get()](const Event& e) {
    if (e.kind != Event::kReceive) return;
    const TcpServiceRegistration none{nullptr, vexa::wire::kMaxPayload, 1};
    EXPECT_EQ(socket->RegisterService(&none), kSocketOk);
  });
  // Both frames in one write: the second is read together with the first.
  std::vector<uint8_t> bytes = FrameBytes(1, 0, "first");
  const auto second = FrameBytes(1, 0, "second");
  bytes.insert(bytes.end(), second.begin(), second.end());
  peer->Write(bytes);
  EXPECT_TRUE(peer->WaitForEof());
  EXPECT_FALSE(service().WaitUntil([](const auto& e) { return e.size() > 2; }, kQuiet));
  EXPECT_EQ(Shape(service().events()), "C2 R");
}

#if !defined(_WIN32)
// A failed connect on a socket of its own, before the descriptors run out.
// UndefinedBehaviorSanitizer checks a virtual call whose (type, vtable) pair
// it has not met yet by reading the vtable through a pipe, which cannot be
// made without a free descriptor: every such call would then be reported as
// one on a bad object. The pairs it has met it remembers, and the failure
// path below makes the same calls as this one.
void RehearseAFailedConnect(const TcpClientOptions& options) {
  asio::io_context io;
  asio::ip::tcp::socket closed(io, asio::ip::tcp::v4());  // bound, never listening
  closed.bind({asio::ip::address_v4::loopback(), 0});
  RecordingService service;
  TcpClientSocket socket(options);
  const TcpServiceRegistration registration = service.Registration();
  socket.RegisterService(&registration);
  socket.Connect(kLoopback, closed.local_endpoint().port());
  service.WaitForEvents(1, kWait);
}

// With the process out of file descriptors, a Connect is answered, once, with
// a failure; once descriptors are free again the same socket connects. Run in
// a child process, whose descriptor limit is lowered until none is free. The
// child writes the events it saw and exits 0 when they are right.
void ConnectWithoutAFreeDescriptor(uint16_t port) {
  TcpClientOptions plain;  // a matter of descriptors, not of TLS
  plain.tls = false;
  RehearseAFailedConnect(plain);
  RecordingService service;
  TcpClientSocket socket(plain);
  const TcpServiceRegistration registration = service.Registration();
  socket.RegisterService(&registration);

  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(highest) + 1;
  setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

  socket.Connect(kLoopback, port);
  service.WaitForEvents(1, kWait);
  std::this_thread::sleep_for(kQuiet);  // time for a second answer, which must not come
  const std::string without = Shape(service.events());

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  socket.Connect(kLoopback, port);
  service.WaitForEvents(2, kWait);
  std::this_thread::sleep_for(kQuiet);
  const std::string with = Shape(service.events());

  std::fprintf(stderr, "without descriptors: [%s]; after: [%s]\n", without.c_str(), with.c_str());
  std::fflush(stderr);
  std::_Exit(without == "C1" && with == "C1 C2" ? 0 : 1);
}

TEST(TcpClientSocketLimitsTest, ConnectWithoutAFreeDescriptorIsAnsweredOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopbackPeer peer;  // listens; the handshake needs no accept
  EXPECT_EXIT(ConnectWithoutAFreeDescriptor(peer.port()), ::testing::ExitedWithCode(0),
              "without descriptors: \\[C1\\]; after: \\[C1 C2\\]");
}
#endif

}  // namespace
}  // namespace sockhub::testing
