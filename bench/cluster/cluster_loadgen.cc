// vexa_cluster_loadgen: the cluster harness's load. Raw sessions in pairs
// (the server benchmark's accounts from 100001 on, each pair contacts) chat
// at a fixed offered rate through a list of server addresses (the nodes, or
// the balancer in front of them), reconnecting 100-500 ms after a lost
// connection, while a share of them log off and on; at the end every session
// logs in once more to take what was stored for it, and the program counts
// what became of every message it sent.
//
//   vexa_cluster_loadgen provision --db FILE --sessions N --password-file F
//       Creates the node's SQLite database with the accounts and contacts.
//   vexa_cluster_loadgen run --servers HOST:PORT[,HOST:PORT...] --sessions N
//       --password-file F [--seconds S] [--rate R] [--cycling PERCENT]
//       [--drain-seconds D] [--seed X]
//       Each session sends R messages a second to its partner for S seconds;
//       PERCENT of the sessions log off for 0.5-1.5 s every 2-5 s. Prints one
//       `name value` line per figure (see Summary) and exits 0, or 1 when a
//       message the server acknowledged as stored never arrived, or when the
//       final logins did not all succeed.
//
// Each text is "m SENDER SEQ ..." (sequence per sender, from 0), so the
// receiving side tells duplicates and reordering per pair. A message is
// "acknowledged" when the server answered it with ChatEvent Queued (stored
// for an offline recipient, durable). To tie every answer to its message a
// sender keeps at most one message unresolved: the next tick's message waits
// (and goes as soon as the previous one is resolved) until its partner got it
// live, an answer came, or the connection or 5 s ended the wait. A message
// written into a connection its client is closing is lost on one node as
// well, and the client cannot tell: that is not what the harness looks for,
// so a message is sent only while its partner is logged in or has been off
// for 300 ms (the server has seen the close), and a session logs off only
// when no message to it is on its way.
//
// Single-threaded: one io_context runs every session, so no state is shared
// across threads.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/server/bench_util.h"
#include "bench/server/population.h"
#include "bench/server/provision.h"
#include "sockhub/frame_codec.h"
#include "vexa/codes.h"
#include "vexa/packet.h"
#include "vexa/records.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"
#include "wire/messages.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vexa_cluster_loadgen: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

struct Options {
  std::vector<tcp::endpoint> servers;
  uint32_t sessions = 0;
  std::string password;
  double seconds = 20;
  double rate = 20;
  uint32_t cycling = 10;
  double drain_seconds = 30;
  uint32_t seed = 1;
  std::string db;
};

// What became of one sent message.
struct Sent {
  bool acked = false;
  bool refused = false;
  uint16_t delivered = 0;
};

struct Figures {
  uint64_t sent = 0, acked = 0, refused = 0, delivered = 0, duplicated = 0, reordered = 0;
  uint64_t timeouts = 0, stray_events = 0, foreign = 0;
  uint64_t connects = 0, lost_connections = 0, login_refused = 0, logoffs = 0;
  uint64_t skipped = 0;  // ticks when the partner was just closing
};

class Load;

// One account's session, across its connections.
class Client {
 public:
  Client(Load& load, uint32_t index);
  uint32_t user() const { return vexa::bench::kLoadFirst + index_; }
  uint32_t peer() const { return vexa::bench::kLoadFirst + (index_ ^ 1u); }

  void Connect();
  void Close();  // on purpose: a log-off, or the end
  void StartTicks();
  void StopTicks() { ticking_ = false; }
  void StartCycling();
  void LogOff();

  bool logged_in() const { return conn_ && conn_->logged_in; }
  // Logged in, or off long enough for the server to have seen the close.
  bool SafeRecipient(Clock::time_point now) const {
    return logged_in() || (!conn_ && now - off_since_ >= milliseconds(300));
  }
  uint64_t generation() const { return generation_; }
  bool unresolved() const { return pending_ >= 0; }

  // From the partner: it received `seq` of ours live in connection
  // `generation` of its own.
  void PartnerGot(uint32_t seq, uint64_t partner_generation);

  std::vector<Sent> sent;
  int64_t last_in = -1;  // the highest sequence received from the partner

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::array<uint8_t, 8192> in{};
    std::vector<uint8_t> out, sending;
    bool writing = false, logged_in = false;
    sockhub::FrameDecoder decoder{sockhub::kDefaultMaxPayload};
  };
  void Read(std::shared_ptr<Conn> c);
  void Flush(std::shared_ptr<Conn> c);
  void Lost(const std::shared_ptr<Conn>& c, const char* why);
  void Frame(const std::shared_ptr<Conn>& c, const PacketHeader& h, const uint8_t* p, uint32_t n);
  void OnText(const char* text, size_t n);
  void Tick();
  void SendNext();
  void Resolve();
  void Put(Conn& c, uint16_t main, uint16_t sub, const void* payload, uint32_t n);

  Load& load_;
  const uint32_t index_;
  std::shared_ptr<Conn> conn_;
  uint64_t generation_ = 0;
  Clock::time_point off_since_{};
  asio::steady_timer tick_timer_, wait_timer_, cycle_timer_, reconnect_timer_;
  bool ticking_ = false, cycling_ = false;
  uint32_t due_ = 0;                 // ticks waiting for the previous message
  int64_t pending_ = -1;             // the unresolved message, or -1
  uint64_t pending_generation_ = 0;  // the partner's connection when it went
  bool pending_live_ = false;        // the partner was logged in then
  uint32_t attempt_ = 0;
};

class Load {
 public:
  Load(const Options& o) : options(o), rng(o.seed) {
    clients.reserve(o.sessions);
    for (uint32_t i = 0; i < o.sessions; ++i) clients.push_back(std::make_unique<Client>(*this, i));
  }
  Client& Of(uint32_t user) { return *clients[user - vexa::bench::kLoadFirst]; }
  bool Ours(uint32_t user) const {
    return user >= vexa::bench::kLoadFirst && user - vexa::bench::kLoadFirst < options.sessions;
  }
  uint32_t Between(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }
  uint32_t LoggedIn() const {
    uint32_t n = 0;
    for (const auto& c : clients) n += c->logged_in() ? 1 : 0;
    return n;
  }

  const Options& options;
  asio::io_context io{1};
  std::mt19937 rng;
  Figures f;
  bool sending = true;    // ticks send; false once the load ends
  bool reconnect = true;  // lost connections come back
  Clock::time_point last_delivery = Clock::now();
  std::vector<std::unique_ptr<Client>> clients;
};

Client::Client(Load& load, uint32_t index)
    : load_(load),
      index_(index),
      tick_timer_(load.io),
      wait_timer_(load.io),
      cycle_timer_(load.io),
      reconnect_timer_(load.io) {}

void Client::Connect() {
  auto c = std::make_shared<Conn>(load_.io);
  conn_ = c;
  ++generation_;
  const auto& servers = load_.options.servers;
  const tcp::endpoint server = servers[(index_ + attempt_++) % servers.size()];
  c->socket.async_connect(server, [this, c](const asio::error_code& error) {
    if (c != conn_) return;
    if (error) return Lost(c, "connect");
    ++load_.f.connects;
    c->socket.set_option(tcp::no_delay(true));
    const LoginData login = vexa::wire::EncodeLogin(user(), load_.options.password);
    Put(*c, MainType::Account, vexa::wire::account::kLogin, login.bytes, sizeof login.bytes);
    Flush(c);
    Read(c);
  });
}

void Client::Close() {
  if (!conn_) return;
  asio::error_code ignored;
  conn_->socket.close(ignored);
  conn_.reset();
  off_since_ = Clock::now();
  if (pending_ >= 0) Resolve();  // unresolved: it stays unacknowledged
}

void Client::Lost(const std::shared_ptr<Conn>& c, const char*) {
  if (c != conn_) return;
  ++load_.f.lost_connections;
  Close();
  if (!load_.reconnect) return;
  reconnect_timer_.expires_after(milliseconds(load_.Between(100, 500)));
  reconnect_timer_.async_wait([this](const asio::error_code& e) {
    if (!e && !conn_ && load_.reconnect) Connect();
  });
}

void Client::Read(std::shared_ptr<Conn> c) {
  c->socket.async_read_some(
      asio::buffer(c->in), [this, c](const asio::error_code& error, size_t n) {
        if (c != conn_) return;
        if (error) return Lost(c, "read");
        const sockhub::FeedResult r = c->decoder.Feed(
            c->in.data(), n, [&](const PacketHeader& h, const uint8_t* p, uint32_t m) {
              Frame(c, h, p, m);
              return c == conn_;
            });
        if (c != conn_) return;
        if (r.status != sockhub::DecodeStatus::kOk) return Lost(c, "bad frame");
        Flush(c);
        Read(c);
      });
}

void Client::Flush(std::shared_ptr<Conn> c) {
  if (c->writing || c->out.empty()) return;
  c->writing = true;
  c->sending.swap(c->out);
  asio::async_write(c->socket, asio::buffer(c->sending),
                    [this, c](const asio::error_code& error, size_t) {
                      c->writing = false;
                      c->sending.clear();
                      if (c != conn_) return;
                      if (error) return Lost(c, "write");
                      Flush(c);
                    });
}

void Client::Put(Conn& c, uint16_t main, uint16_t sub, const void* payload, uint32_t n) {
  PacketHeader h{};
  h.mainType = main;
  h.subType = sub;
  sockhub::AppendFrame(c.out, h, payload, n);
}

void Client::Frame(const std::shared_ptr<Conn>& c, const PacketHeader& h, const uint8_t* p,
                   uint32_t n) {
  if (h.mainType == MainType::Account && h.subType == vexa::wire::account::kLogin) {
    uint32_t status = 0;
    if (n >= 4) std::memcpy(&status, p, 4);
    if (n != sizeof(VersionInfo) || status != 0) {
      // Refused (a storage that is not back yet, say): try again later.
      ++load_.f.login_refused;
      return Lost(c, "login");
    }
    c->logged_in = true;
    attempt_ = 0;
    if (due_ > 0 && pending_ < 0) SendNext();
  } else if (h.mainType == MainType::Chat && h.subType == vexa::wire::chat::kMessage) {
    if (n > kChatMessageHeadSize) {
      const char* text = reinterpret_cast<const char*>(p + kChatMessageHeadSize);
      const void* nul = std::memchr(text, '\0', n - kChatMessageHeadSize);
      OnText(text, nul ? size_t(static_cast<const char*>(nul) - text) : n - kChatMessageHeadSize);
    }
  } else if (h.mainType == MainType::Chat && h.subType == vexa::wire::chat::kEvent) {
    if (n < vexa::wire::kChatEventSize) return;
    uint32_t code = 0, about = 0;
    std::memcpy(&code, p + vexa::wire::kChatEventCodeOffset, 4);
    std::memcpy(&about, p + vexa::wire::kChatEventUserOffset, 4);
    if (about != peer()) return;  // about this session itself (replaced, kicked)
    if (pending_ < 0) {
      ++load_.f.stray_events;
      return;
    }
    if (code == VexaChatEvent::Queued) {
      sent[size_t(pending_)].acked = true;
      ++load_.f.acked;
    } else {
      sent[size_t(pending_)].refused = true;
      ++load_.f.refused;
    }
    Resolve();
  }
}

void Client::OnText(const char* text, size_t n) {
  const std::string s(text, n);
  unsigned long from = 0, seq = 0;
  if (std::sscanf(s.c_str(), "m %lu %lu", &from, &seq) != 2 || from != peer() ||
      !load_.Ours(uint32_t(from))) {
    ++load_.f.foreign;
    return;
  }
  Client& sender = load_.Of(uint32_t(from));
  if (seq >= sender.sent.size()) {
    ++load_.f.foreign;
    return;
  }
  Sent& m = sender.sent[seq];
  load_.last_delivery = Clock::now();
  if (m.delivered++ > 0) {
    ++load_.f.duplicated;
  } else {
    ++load_.f.delivered;
    if (int64_t(seq) < last_in) ++load_.f.reordered;
  }
  if (int64_t(seq) > last_in) last_in = int64_t(seq);
  sender.PartnerGot(uint32_t(seq), generation_);
}

void Client::PartnerGot(uint32_t seq, uint64_t partner_generation) {
  // Live delivery gets no answer; a stored one does, so wait for that.
  if (pending_ == int64_t(seq) && pending_live_ && partner_generation == pending_generation_) {
    Resolve();
  }
}

void Client::StartTicks() {
  ticking_ = true;
  const double period_us = 1e6 / load_.options.rate;
  tick_timer_.expires_after(std::chrono::microseconds(load_.Between(0, uint32_t(period_us))));
  tick_timer_.async_wait([this](const asio::error_code& e) {
    if (!e) Tick();
  });
}

void Client::Tick() {
  if (!ticking_ || !load_.sending) return;
  const auto period = std::chrono::microseconds(int64_t(1e6 / load_.options.rate));
  tick_timer_.expires_at(tick_timer_.expiry() + period);
  tick_timer_.async_wait([this](const asio::error_code& e) {
    if (!e) Tick();
  });
  if (!logged_in()) return;  // a sender offline sends nothing
  if (!load_.Of(peer()).SafeRecipient(Clock::now())) {
    ++load_.f.skipped;
    return;
  }
  ++due_;
  if (pending_ < 0) SendNext();
}

void Client::SendNext() {
  if (!logged_in() || due_ == 0 || !load_.sending) return;
  Client& partner = load_.Of(peer());
  if (!partner.SafeRecipient(Clock::now())) return;
  --due_;
  const uint32_t seq = uint32_t(sent.size());
  sent.push_back(Sent{});
  ++load_.f.sent;
  pending_ = seq;
  pending_live_ = partner.logged_in();
  pending_generation_ = partner.generation();
  char text[96];
  const int len =
      std::snprintf(text, sizeof text, "m %u %u see you in the lobby at nine", user(), seq);
  uint8_t payload[vexa::wire::kChatHeadSize + sizeof text] = {};
  vexa::wire::WriteChatHead(payload, {VexaSenderKind::User, user(), peer()});
  std::memcpy(payload + vexa::wire::kChatHeadSize, text, size_t(len) + 1);
  Put(*conn_, MainType::Chat, vexa::wire::chat::kMessage, payload,
      uint32_t(vexa::wire::kChatHeadSize + size_t(len) + 1));
  Flush(conn_);
  wait_timer_.expires_after(milliseconds(5000));
  wait_timer_.async_wait([this, seq](const asio::error_code& e) {
    if (e || pending_ != int64_t(seq)) return;
    ++load_.f.timeouts;
    Resolve();
  });
}

void Client::Resolve() {
  pending_ = -1;
  wait_timer_.cancel();
  if (due_ > 0) SendNext();
}

void Client::StartCycling() {
  cycling_ = true;
  cycle_timer_.expires_after(milliseconds(load_.Between(2000, 5000)));
  cycle_timer_.async_wait([this](const asio::error_code& e) {
    if (!e) LogOff();
  });
}

void Client::LogOff() {
  if (!cycling_ || !load_.sending) return;
  if (logged_in() && load_.Of(peer()).unresolved()) {
    // A message to this session is on its way: closing now would lose it
    // in the closing connection, which the client cannot prevent. Soon.
    cycle_timer_.expires_after(milliseconds(5));
    cycle_timer_.async_wait([this](const asio::error_code& e) {
      if (!e) LogOff();
    });
    return;
  }
  {
    if (logged_in()) {
      ++load_.f.logoffs;
      Close();
    }
    cycle_timer_.expires_after(milliseconds(load_.Between(500, 1500)));
    cycle_timer_.async_wait([this](const asio::error_code& e2) {
      if (e2 || !load_.sending) return;
      if (!conn_) Connect();
      StartCycling();
    });
  }
}

// Runs the io_context until `done` or `bound`; true when done.
template <typename Done>
bool RunUntil(Load& load, Done done, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    load.io.run_for(milliseconds(20));
    if (load.io.stopped()) load.io.restart();
  }
  return true;
}

std::vector<tcp::endpoint> ParseServers(const std::string& list) {
  std::vector<tcp::endpoint> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string one = list.substr(at, comma - at);
    const size_t colon = one.rfind(':');
    if (colon == std::string::npos) Fail("a server is HOST:PORT, not " + one);
    asio::error_code error;
    const auto address = asio::ip::make_address(one.substr(0, colon), error);
    if (error) Fail("not an address: " + one);
    out.emplace_back(address, uint16_t(std::stoul(one.substr(colon + 1))));
    at = comma + 1;
  }
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--servers") {
      o.servers = ParseServers(value);
    } else if (arg == "--sessions") {
      o.sessions = uint32_t(std::stoul(value));
    } else if (arg == "--password-file") {
      o.password = vexa::bench::FirstLine(value);
    } else if (arg == "--seconds") {
      o.seconds = std::stod(value);
    } else if (arg == "--rate") {
      o.rate = std::stod(value);
    } else if (arg == "--cycling") {
      o.cycling = uint32_t(std::stoul(value));
    } else if (arg == "--drain-seconds") {
      o.drain_seconds = std::stod(value);
    } else if (arg == "--seed") {
      o.seed = uint32_t(std::stoul(value));
    } else if (arg == "--db") {
      o.db = value;
    } else {
      Fail("unknown argument " + arg);
    }
  }
  if (o.sessions == 0 || o.sessions % 2 != 0 || o.password.empty() || o.password.size() > 63) {
    Fail("--sessions (an even number) and --password-file are needed");
  }
  return o;
}

int Run(const Options& o) {
  if (o.servers.empty() || o.rate <= 0 || o.cycling > 100)
    Fail("--servers and a --rate are needed");
  vexa::bench::RaiseFileLimit(o.sessions + 256);
  Load load(o);
  for (auto& c : load.clients) c->Connect();
  // Everyone in first (bounded: logins cost a password hash each).
  if (!RunUntil(
          load, [&] { return load.LoggedIn() == o.sessions; }, std::chrono::seconds(60))) {
    Fail("only " + std::to_string(load.LoggedIn()) + " of " + std::to_string(o.sessions) +
         " sessions logged in");
  }
  std::printf("started %lld\n", (long long)vexa::bench::NowNs());
  std::fflush(stdout);
  const uint32_t cyclers = o.sessions * o.cycling / 100;
  for (uint32_t i = 0; i < o.sessions; ++i) {
    load.clients[i]->StartTicks();
    // Recipients of one side of the pairs log off and on.
    if ((i & 1u) == 1 && i / 2 < cyclers) load.clients[i]->StartCycling();
  }
  const auto load_end = Clock::now() + std::chrono::microseconds(int64_t(o.seconds * 1e6));
  RunUntil(
      load, [&] { return Clock::now() >= load_end; }, std::chrono::hours(1));

  // The end: no more messages; the last ones resolved (bounded by their 5 s).
  load.sending = false;
  for (auto& c : load.clients) c->StopTicks();
  RunUntil(
      load,
      [&] {
        for (auto& c : load.clients)
          if (c->unresolved()) return false;
        return true;
      },
      std::chrono::seconds(6));
  // Every session logs in once more and takes what waits for it, until
  // nothing has arrived for 3 s.
  load.reconnect = false;
  for (auto& c : load.clients) c->Close();
  RunUntil(
      load, [] { return false; }, milliseconds(500));
  load.reconnect = true;
  for (auto& c : load.clients) c->Connect();
  const auto drain = std::chrono::microseconds(int64_t(o.drain_seconds * 1e6));
  const bool all_in = RunUntil(
      load, [&] { return load.LoggedIn() == o.sessions; }, drain);
  load.last_delivery = std::max(load.last_delivery, Clock::now());
  RunUntil(
      load, [&] { return Clock::now() - load.last_delivery >= std::chrono::seconds(3); }, drain);
  const uint32_t logged_in = load.LoggedIn();
  load.reconnect = false;
  for (auto& c : load.clients) c->Close();

  uint64_t acked_lost = 0, unacked_lost = 0;
  for (auto& c : load.clients) {
    for (const Sent& m : c->sent) {
      if (m.delivered > 0 || m.refused) continue;
      (m.acked ? acked_lost : unacked_lost) += 1;
    }
  }
  const Figures& f = load.f;
  const std::pair<const char*, uint64_t> table[] = {
      {"sessions", o.sessions},
      {"sent", f.sent},
      {"acknowledged", f.acked},
      {"refused", f.refused},
      {"delivered", f.delivered},
      {"acknowledged_lost", acked_lost},
      {"unacknowledged_lost", unacked_lost},
      {"duplicated", f.duplicated},
      {"reordered", f.reordered},
      {"answer_timeouts", f.timeouts},
      {"stray_answers", f.stray_events},
      {"foreign_texts", f.foreign},
      {"logoffs", f.logoffs},
      {"connections_lost", f.lost_connections},
      {"logins_refused", f.login_refused},
      {"connects", f.connects},
      {"skipped_ticks", f.skipped},
      {"final_logins", logged_in},
  };
  for (const auto& [name, value] : table) std::printf("%s %llu\n", name, (unsigned long long)value);
  std::fflush(stdout);
  return acked_lost == 0 && all_in ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "provision") {
    const Options o = Parse(argc, argv);
    if (o.db.empty()) Fail("provision needs --db");
    vexa::bench::Population population;
    population.hub_contacts = 0;
    population.clients = 0;
    population.sessions = o.sessions;
    try {
      vexa::bench::ProvisionVexa(o.db, population, o.password);
    } catch (const std::exception& e) {
      Fail(std::string("provision: ") + e.what());
    }
    return 0;
  }
  if (verb == "run") return Run(Parse(argc, argv));
  Fail("usage: vexa_cluster_loadgen provision|run ... (see the top of cluster_loadgen.cc)");
}
