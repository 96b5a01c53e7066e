// vexa_bench_host: one host of the messenger library, in a process of its own
// as a real host is (the library keeps one client per process and its files
// below the current directory), driven by the server benchmark over its
// standard input and output.
//
//   vexa_bench_host --port P --user ID --password-file F login --reps R --contacts N
//     R times: an empty directory, login to OnUserDataReady (the account data
//     from the server), then a second connection and login from the files the
//     first one left. Prints "connect NS" (the first connection, to
//     OnConnectState(2)), "login_server NS" and "login_local NS" for each.
//   vexa_bench_host --port P --user ID --password-file F peer --to PEER
//     Logs in, prints "ready NS", then chats with PEER as the commands of
//     peer_driver.h say, every message logged by the library on both sides.
//
// Everything waits with a bound; a wait that runs out ends the process with
// a message on standard error and a non-zero status.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/server/bench_util.h"
#include "bench/server/client_options.h"
#include "bench/server/peer_driver.h"
#include "tests/support/null_sink.h"
#include "vexa/vexa.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"

namespace {

using vexa::bench::NowNs;
using vexa::bench::PeerDriver;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kWait = std::chrono::seconds(120);

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vexa_bench_host: %s\n", what);
  std::exit(1);
}

// The host's callbacks: counts of connections and ready accounts for the
// waits, chat texts to the driver, refusals counted.
class Sink final : public vexa::testing::NullSink {
 public:
  void set_driver(PeerDriver* driver) { driver_ = driver; }

  uint64_t connected() {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_;
  }
  uint64_t ready() {
    std::lock_guard<std::mutex> lock(mu_);
    return ready_;
  }
  uint64_t events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until connected() > n; false on timeout.
  bool WaitConnected(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connected_ > n; });
  }
  bool WaitReady(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return ready_ > n; });
  }

  void OnConnectState(int32_t state) override {
    if (state != 2) return;
    Bump(&connected_);
  }
  void OnUserDataReady(VersionInfo) override { Bump(&ready_); }
  void OnChatMessage(const ChatMessage* message, uint32_t length) override {
    if (driver_ == nullptr || length <= kChatMessageHeadSize) return;
    const size_t room = length - kChatMessageHeadSize;
    const void* nul = std::memchr(message->text, '\0', room);
    const size_t n = nul ? size_t(static_cast<const char*>(nul) - message->text) : room;
    driver_->OnText(message->text, n);
  }
  void OnChatEvent(const void*, uint32_t) override { Bump(&events_); }

 private:
  void Bump(uint64_t* counter) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++*counter;
    }
    cv_.notify_all();
  }

  PeerDriver* driver_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t connected_ = 0;
  uint64_t ready_ = 0;
  uint64_t events_ = 0;
};

using Options = vexa::bench::ClientOptions;

LoginData MakeLogin(const Options& o) {
  return vexa::wire::EncodeLogin(o.user, o.password);
}

// Connect to OnConnectState(2) (with TLS, the handshake included), in
// nanoseconds.
int64_t Connect(IVexaClient* client, Sink& sink, uint16_t port) {
  const uint64_t before = sink.connected();
  const int64_t start = NowNs();
  if (!client->Connect(kLoopback, port)) Fail("Connect refused");
  if (!sink.WaitConnected(before)) Fail("no connection");
  return NowNs() - start;
}

// Login to OnUserDataReady, in nanoseconds.
int64_t TimedLogin(IVexaClient* client, Sink& sink, const LoginData& login) {
  const uint64_t before = sink.ready();
  const int64_t start = NowNs();
  if (!client->Login(login)) Fail("Login refused");
  if (!sink.WaitReady(before)) Fail("the account data never became ready");
  return NowNs() - start;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int RunLogin(const Options& o, IVexaClient* client, Sink& sink) {
  const LoginData login = MakeLogin(o);
  IVexaLogicManager* store = client->GetLogicManager();
  for (uint32_t rep = 0; rep < o.reps; ++rep) {
    std::error_code ignored;
    std::filesystem::remove_all("Vexa", ignored);
    const int64_t connect = Connect(client, sink, o.port);
    const int64_t from_server = TimedLogin(client, sink, login);
    if (store->EnumUserIds(nullptr) != o.contacts) Fail("the account data lacks contacts");
    Connect(client, sink, o.port);
    const int64_t from_files = TimedLogin(client, sink, login);
    if (store->EnumUserIds(nullptr) != o.contacts) Fail("the local files lack contacts");
    Say("connect " + std::to_string(connect));
    Say("login_server " + std::to_string(from_server));
    Say("login_local " + std::to_string(from_files));
  }
  return 0;
}

int RunPeer(const Options& o, IVexaClient* client, Sink& sink) {
  // Texts are built in place: the head, then the NUL-terminated text.
  std::vector<uint8_t> buffer(kChatMessageHeadSize + 64);
  PeerDriver driver([&](char kind, uint32_t seq) {
    const std::string text = vexa::bench::ChatText(kind, seq);
    std::memset(buffer.data(), 0, vexa::wire::kChatHeadSize);
    vexa::wire::WriteChatHead(buffer.data(), {VexaSenderKind::User, o.user, o.to});
    std::memcpy(buffer.data() + vexa::wire::kChatHeadSize, text.c_str(), text.size() + 1);
    return client->SendChatMessage(reinterpret_cast<const ChatMessage*>(buffer.data()),
                                   uint32_t(vexa::wire::kChatHeadSize + text.size() + 1));
  });
  sink.set_driver(&driver);
  Connect(client, sink, o.port);
  const int64_t took = TimedLogin(client, sink, MakeLogin(o));
  if (client->GetLogicManager()->FindUserInfo(o.to) == nullptr) Fail("the peer is no contact");
  Say("ready " + std::to_string(took));
  return vexa::bench::RunPeerCommands(
      driver, [&] { return sink.events(); },
      [&](int ms, bool busy) {
        if (busy) {
          driver.WaitDone(std::chrono::milliseconds(ms));
        } else {
          pollfd p{0, POLLIN, 0};
          poll(&p, 1, ms);
        }
      },
      std::chrono::seconds(300));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = vexa::bench::ParseClientOptions(argc, argv, "vexa_bench_host");
  // Like a host: one client for the process's life, never destroyed.
  IVexaClient* client = CreateVexaLogic();
  static Sink sink;
  if (client == nullptr || !client->Initialize(&sink)) Fail("the library did not start");
  const int status = o.role == "login" ? RunLogin(o, client, sink) : RunPeer(o, client, sink);
  // The transport's thread may still call the sink: leave without unwinding.
  std::fflush(stdout);
  _exit(status);
}
