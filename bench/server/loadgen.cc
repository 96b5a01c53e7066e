// vexa_bench_loadgen: many logged-in sessions from one process, speaking raw
// protocol over Asio, for the server benchmark: the messenger's frames
// (through the transport's own frame codec) or, for the comparison, XMPP's
// client stream (plain SASL, resource binding, presence).
//
//   vexa_bench_loadgen --protocol vexa|xmpp --port P --first-user ID
//                      --sessions N --password-file F [--threads T]
//                      [--domain D] [--concurrent C]
//
// Session i logs in as user FIRST + i; sessions 2k and 2k+1 are each other's
// chat partners (the benchmark makes them contacts). Once all are logged in
// it prints "ready NS" (the time all the logins took), then obeys:
//   chat PAIRS M W  the first PAIRS pairs chat: each side streams M messages
//                   to the other with at most W unanswered, answering the
//                   other's requests; prints "chat START END RECEIVED
//                   EXPECTED EVENTS" once every stream is answered
//   rtt N           session 0 sends N messages to session 1 one at a time,
//                   each answered; prints "rtt NS NS ..."
//   quit            closes every session and ends
// Every wait is bounded; a login refused or a session lost ends the program
// with a message and status 1.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/server/bench_util.h"
#include "bench/server/chat_text.h"
#include "sockhub/frame_codec.h"
#include "vexa/packet.h"
#include "vexa/records.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"
#include "wire/messages.h"

namespace {

using asio::ip::tcp;
using vexa::bench::NowNs;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vexa_bench_loadgen: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct Options {
  std::string protocol = "vexa";
  uint16_t port = 0;
  uint32_t first_user = 0;
  uint32_t sessions = 0;
  std::string password;
  unsigned threads = 4;
  std::string domain = "localhost";
  uint32_t concurrent = 256;
};

// What all sessions count, from every thread.
struct Totals {
  std::atomic<uint32_t> logged_in{0};
  std::atomic<uint64_t> received{0};  // stream messages from partners
  std::atomic<uint64_t> events{0};    // refusals and errors from the server
  std::atomic<uint32_t> streams_done{0};
  std::atomic<int64_t> last_end_ns{0};
  std::atomic<uint32_t> next_to_start{0};
};

class Session;

// How one protocol's client stream looks on the wire.
class Codec {
 public:
  virtual ~Codec() = default;
  // Bytes to send once connected.
  virtual void Begin(Session& s) = 0;
  // Bytes received; calls the session's LoggedIn, Text and Event.
  virtual void Received(Session& s, const uint8_t* data, size_t size) = 0;
  // Appends one chat message to `out`.
  virtual void Chat(Session& s, char kind, uint32_t seq) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, const Options& o, Totals& totals, uint32_t index)
      : socket_(io), options_(o), totals_(totals), index_(index) {}

  uint32_t user() const { return options_.first_user + index_; }
  uint32_t peer() const { return options_.first_user + (index_ ^ 1u); }
  const Options& options() const { return options_; }
  std::vector<uint8_t>& out() { return out_; }
  // Where a codec keeps its parse state.
  std::string& text_in() { return text_in_; }
  sockhub::FrameDecoder& decoder() { return decoder_; }
  int& stage() { return stage_; }

  void Start(Codec& codec, std::function<void()> on_logged_in) {
    codec_ = &codec;
    on_logged_in_ = std::move(on_logged_in);
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), options_.port);
    auto self = shared_from_this();
    socket_.async_connect(server, [self](const asio::error_code& error) {
      if (error) Fail("connect: " + error.message());
      self->socket_.set_option(tcp::no_delay(true));
      self->codec_->Begin(*self);
      self->Flush();
      self->Read();
    });
  }

  // --- for the codecs ---
  void LoggedIn() {
    totals_.logged_in.fetch_add(1);
    if (on_logged_in_) on_logged_in_();
  }
  void Event() { totals_.events.fetch_add(1); }
  void Text(const char* text, size_t length) {
    char kind = 0;
    uint32_t seq = 0;
    if (!vexa::bench::ParseChatText(text, length, &kind, &seq)) {
      totals_.events.fetch_add(1);
      return;
    }
    if (kind == vexa::bench::kReply) {
      OnReply(seq);
      return;
    }
    totals_.received.fetch_add(1, std::memory_order_relaxed);
    if (kind == vexa::bench::kEcho) codec_->Chat(*this, vexa::bench::kReply, seq);
  }

  // On the session's thread: a stream of `total` messages to the partner.
  // On the session's thread: `count` round trips to the partner, one at a
  // time; `done` is called on this thread with the samples in nanoseconds.
  void StartRoundTrips(uint32_t count, std::function<void(std::vector<int64_t>)> done) {
    probes_left_ = count;
    samples_.clear();
    samples_done_ = std::move(done);
    SendProbe();
    Flush();
  }

  void StartStream(uint32_t total, uint32_t window) {
    total_ = total;
    window_ = window == 0 ? 1 : window;
    sent_ = acked_ = 0;
    Fill();
    Flush();
  }

  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void Fill() {
    while (sent_ < total_ && sent_ - acked_ < window_) {
      const uint32_t seq = sent_++;
      codec_->Chat(*this,
                   vexa::bench::AsksForAnswer(seq, total_, window_) ? vexa::bench::kEcho
                                                                    : vexa::bench::kData,
                   seq);
    }
  }

  void SendProbe() {
    probe_sent_ns_ = NowNs();
    codec_->Chat(*this, vexa::bench::kEcho, probes_left_);
  }

  void OnReply(uint32_t seq) {
    if (probes_left_ > 0) {
      samples_.push_back(NowNs() - probe_sent_ns_);
      if (--probes_left_ == 0) {
        samples_done_(std::move(samples_));
      } else {
        SendProbe();
      }
      return;
    }
    if (total_ == 0 || acked_ >= total_) return;
    if (seq + 1 > acked_) acked_ = seq + 1;
    if (acked_ >= total_) {
      const int64_t now = NowNs();
      int64_t last = totals_.last_end_ns.load();
      while (now > last && !totals_.last_end_ns.compare_exchange_weak(last, now)) {
      }
      totals_.streams_done.fetch_add(1);
      return;
    }
    Fill();
  }

  void Read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(in_), [self](const asio::error_code& error, size_t n) {
      if (error) {
        if (error == asio::error::operation_aborted || self->closing_) return;
        Fail("session of user " + std::to_string(self->user()) + " lost: " + error.message());
      }
      self->codec_->Received(*self, self->in_.data(), n);
      self->Flush();
      self->Read();
    });
  }

  void Flush() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    sending_.swap(out_);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(sending_),
                      [self](const asio::error_code& error, size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (error) {
                          if (self->closing_) return;
                          Fail("write: " + error.message());
                        }
                        self->Flush();
                      });
  }

 public:
  bool closing_ = false;

 private:
  tcp::socket socket_;
  const Options& options_;
  Totals& totals_;
  const uint32_t index_;
  Codec* codec_ = nullptr;
  std::function<void()> on_logged_in_;
  std::array<uint8_t, 4096> in_{};
  std::vector<uint8_t> out_;
  std::vector<uint8_t> sending_;
  bool writing_ = false;
  sockhub::FrameDecoder decoder_{sockhub::kDefaultMaxPayload};
  std::string text_in_;
  int stage_ = 0;
  uint32_t total_ = 0;
  uint32_t window_ = 1;
  uint32_t sent_ = 0;
  uint32_t acked_ = 0;
  uint32_t probes_left_ = 0;
  int64_t probe_sent_ns_ = 0;
  std::vector<int64_t> samples_;
  std::function<void(std::vector<int64_t>)> samples_done_;
};

// --- The messenger's frames ---

class VexaCodec final : public Codec {
 public:
  void Begin(Session& s) override {
    const LoginData login = vexa::wire::EncodeLogin(s.user(), s.options().password);
    Put(s, MainType::Account, vexa::wire::account::kLogin, login.bytes, sizeof login.bytes);
  }

  void Received(Session& s, const uint8_t* data, size_t size) override {
    const sockhub::FeedResult r =
        s.decoder().Feed(data, size, [&](const PacketHeader& h, const uint8_t* p, uint32_t n) {
          Frame(s, h, p, n);
          return true;
        });
    if (r.status != sockhub::DecodeStatus::kOk) Fail("bad frame from the server");
  }

  void Chat(Session& s, char kind, uint32_t seq) override {
    const std::string text = vexa::bench::ChatText(kind, seq);
    uint8_t payload[vexa::wire::kChatHeadSize + 64] = {};
    vexa::wire::WriteChatHead(payload, {VexaSenderKind::User, s.user(), s.peer()});
    std::memcpy(payload + vexa::wire::kChatHeadSize, text.c_str(), text.size() + 1);
    Put(s, MainType::Chat, vexa::wire::chat::kMessage, payload,
        uint32_t(vexa::wire::kChatHeadSize + text.size() + 1));
  }

 private:
  static void Put(Session& s, uint16_t main, uint16_t sub, const void* payload, uint32_t n) {
    PacketHeader h{};
    h.mainType = main;
    h.subType = sub;
    sockhub::AppendFrame(s.out(), h, payload, n);
  }

  void Frame(Session& s, const PacketHeader& h, const uint8_t* p, uint32_t n) {
    if (h.mainType == MainType::Account && h.subType == vexa::wire::account::kLogin) {
      if (n != sizeof(VersionInfo)) Fail("login reply of the wrong size");
      uint32_t status = 0;
      std::memcpy(&status, p, 4);
      if (status != 0) {
        Fail("login of user " + std::to_string(s.user()) + " refused with status " +
             std::to_string(status));
      }
      s.LoggedIn();
    } else if (h.mainType == MainType::Chat && h.subType == vexa::wire::chat::kMessage) {
      if (n <= kChatMessageHeadSize) {
        s.Event();
        return;
      }
      const char* text = reinterpret_cast<const char*>(p + kChatMessageHeadSize);
      const void* nul = std::memchr(text, '\0', n - kChatMessageHeadSize);
      s.Text(text, nul ? size_t(static_cast<const char*>(nul) - text) : n - kChatMessageHeadSize);
    } else if (h.mainType == MainType::Chat && h.subType == vexa::wire::chat::kEvent) {
      s.Event();  // refused, or queued for later: not what a chat between online users gets
    }
    // Presence and the rest: not counted.
  }
};

// --- XMPP's client stream, for the comparison ---

std::string Base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The stream is read by looking for the ends of the few elements this client
// waits for; the server is ours to start and says nothing else to a client
// with an empty roster.
class XmppCodec final : public Codec {
 public:
  void Begin(Session& s) override {
    OpenStream(s);
    s.stage() = kWaitFeatures;
  }

  void Received(Session& s, const uint8_t* data, size_t size) override {
    std::string& in = s.text_in();
    in.append(reinterpret_cast<const char*>(data), size);
    for (;;) {
      if (s.stage() == kReady) {
        if (!NextMessage(s, in)) return;
        continue;
      }
      const char* until = s.stage() == kWaitSuccess ? "<success"
                          : s.stage() == kWaitBound ? "</iq>"
                                                    : "</stream:features>";
      if (s.stage() == kWaitSuccess && in.find("<failure") != std::string::npos) {
        Fail("SASL refused for user " + std::to_string(s.user()));
      }
      const size_t at = in.find(until);
      if (at == std::string::npos) return;
      in.erase(0, at + std::strlen(until));
      switch (s.stage()) {
        case kWaitFeatures: {
          const std::string auth =
              std::string("\0", 1) + Local(s.user()) + std::string("\0", 1) + s.options().password;
          Put(s, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                     Base64(auth) + "</auth>");
          s.stage() = kWaitSuccess;
          break;
        }
        case kWaitSuccess:
          // Drop the rest of the success element, then restart the stream.
          in.erase(0, in.find('>') + 1);
          OpenStream(s);
          s.stage() = kWaitBoundFeatures;
          break;
        case kWaitBoundFeatures:
          Put(s,
              "<iq type='set' id='bind1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
              "<resource>load</resource></bind></iq>");
          s.stage() = kWaitBound;
          break;
        case kWaitBound:
          Put(s, "<presence/>");
          s.stage() = kReady;
          s.LoggedIn();
          break;
        default:
          break;
      }
    }
  }

  void Chat(Session& s, char kind, uint32_t seq) override {
    Put(s, "<message type='chat' to='" + Local(s.peer()) + "@" + s.options().domain + "'><body>" +
               vexa::bench::ChatText(kind, seq) + "</body></message>");
  }

 private:
  enum Stage { kWaitFeatures = 1, kWaitSuccess, kWaitBoundFeatures, kWaitBound, kReady };

  static std::string Local(uint32_t user) { return "u" + std::to_string(user); }

  static void Put(Session& s, const std::string& text) {
    s.out().insert(s.out().end(), text.begin(), text.end());
  }

  static void OpenStream(Session& s) {
    Put(s,
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' to='" +
            s.options().domain + "' version='1.0'>");
  }

  // One whole stanza off the front of `in`; false when none is complete.
  static bool NextMessage(Session& s, std::string& in) {
    const size_t start = in.find('<');
    if (start == std::string::npos) {
      in.clear();
      return false;
    }
    if (in.compare(start, 8, "<message") != 0) {
      // Presence or an iq: skip to its end (self-closed, or a closing tag).
      const size_t gt = in.find('>', start);
      if (gt == std::string::npos) return false;
      if (in[gt - 1] == '/') {
        in.erase(0, gt + 1);
        return true;
      }
      const size_t space = in.find_first_of(" >", start);
      const std::string close = "</" + in.substr(start + 1, space - start - 1) + ">";
      const size_t end = in.find(close, gt);
      if (end == std::string::npos) return false;
      in.erase(0, end + close.size());
      return true;
    }
    const size_t end = in.find("</message>", start);
    if (end == std::string::npos) return false;
    const std::string_view stanza(in.data() + start, end - start);
    if (stanza.find("type='error'") != std::string_view::npos) {
      s.Event();
    } else {
      const size_t body = stanza.find("<body>");
      const size_t body_end = stanza.find("</body>");
      if (body == std::string_view::npos || body_end == std::string_view::npos) {
        s.Event();
      } else {
        s.Text(stanza.data() + body + 6, body_end - body - 6);
      }
    }
    in.erase(0, end + 10);
    return true;
  }
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--protocol") {
      o.protocol = value;
    } else if (arg == "--port") {
      o.port = uint16_t(std::stoul(value));
    } else if (arg == "--first-user") {
      o.first_user = uint32_t(std::stoul(value));
    } else if (arg == "--sessions") {
      o.sessions = uint32_t(std::stoul(value));
    } else if (arg == "--password-file") {
      o.password = vexa::bench::FirstLine(value);
    } else if (arg == "--threads") {
      o.threads = unsigned(std::stoul(value));
    } else if (arg == "--domain") {
      o.domain = value;
    } else if (arg == "--concurrent") {
      o.concurrent = uint32_t(std::stoul(value));
    } else {
      Fail("unknown argument " + arg);
    }
  }
  if ((o.protocol != "vexa" && o.protocol != "xmpp") || o.port == 0 || o.first_user == 0 ||
      o.sessions == 0 || o.sessions % 2 != 0 || o.password.empty() || o.password.size() > 63 ||
      o.threads == 0) {
    Fail(
        "usage: vexa_bench_loadgen --protocol vexa|xmpp --port P --first-user ID "
        "--sessions N (even) --password-file F [--threads T] [--domain D] [--concurrent C]");
  }
  return o;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const uint64_t limit = vexa::bench::RaiseFileLimit(o.sessions + 1024);
  if (limit < o.sessions + 64) {
    Fail("the descriptor limit (" + std::to_string(limit) + ") is too low for " +
         std::to_string(o.sessions) + " sessions");
  }
  std::unique_ptr<Codec> codec;
  if (o.protocol == "vexa") {
    codec = std::make_unique<VexaCodec>();
  } else {
    codec = std::make_unique<XmppCodec>();
  }

  Totals totals;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < o.threads; ++t)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::shared_ptr<Session>> sessions;
  sessions.reserve(o.sessions);
  for (uint32_t i = 0; i < o.sessions; ++i) {
    sessions.push_back(std::make_shared<Session>(*contexts[i % o.threads], o, totals, i));
  }

  // At most `concurrent` logins on their way at once: each one that ends
  // starts the next, on its own thread.
  std::function<void()> start_next = [&] {
    const uint32_t i = totals.next_to_start.fetch_add(1);
    if (i >= o.sessions) return;
    Session& s = *sessions[i];
    asio::post(*contexts[i % o.threads],
               [&s, &codec, &start_next] { s.Start(*codec, start_next); });
  };
  const int64_t login_start = NowNs();
  for (uint32_t i = 0; i < std::min(o.concurrent, o.sessions); ++i) start_next();

  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) {
    guards.push_back(asio::make_work_guard(*c));
    asio::io_context* io = c.get();
    threads.emplace_back([io] { io->run(); });
  }

  const auto wait_until = [](const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // Logins cost the server a password hash each: allow a minute per 2,000.
  const auto login_bound = std::chrono::seconds(60 + o.sessions / 30);
  if (!wait_until([&] { return totals.logged_in.load() >= o.sessions; }, login_bound)) {
    Fail("only " + std::to_string(totals.logged_in.load()) + " of " + std::to_string(o.sessions) +
         " sessions logged in");
  }
  Say("ready " + std::to_string(NowNs() - login_start));

  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::vector<std::string> words = vexa::bench::Words(line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "rtt" && words.size() == 2) {
      std::mutex mu;
      std::vector<int64_t> samples;
      std::atomic<bool> finished{false};
      std::shared_ptr<Session> s = sessions[0];
      const uint32_t count = uint32_t(std::stoul(words[1]));
      asio::post(*contexts[0], [&, s, count] {
        s->StartRoundTrips(count, [&](std::vector<int64_t> got) {
          std::lock_guard<std::mutex> lock(mu);
          samples = std::move(got);
          finished.store(true);
        });
      });
      if (!wait_until([&] { return finished.load(); }, std::chrono::seconds(300))) {
        Fail("the round trips did not end");
      }
      std::string reply = "rtt";
      std::lock_guard<std::mutex> lock(mu);
      for (const int64_t ns : samples) reply += " " + std::to_string(ns);
      Say(reply);
      continue;
    }
    if (words[0] != "chat" || words.size() != 4) {
      Say("unknown command");
      continue;
    }
    const uint32_t pairs = std::min<uint32_t>(uint32_t(std::stoul(words[1])), o.sessions / 2);
    const uint32_t total = uint32_t(std::stoul(words[2]));
    const uint32_t window = uint32_t(std::stoul(words[3]));
    const uint64_t received_before = totals.received.load();
    const uint64_t events_before = totals.events.load();
    totals.streams_done.store(0);
    totals.last_end_ns.store(0);
    const uint64_t expected = uint64_t(pairs) * 2 * total;
    const int64_t start = NowNs();
    for (uint32_t i = 0; i < pairs * 2; ++i) {
      std::shared_ptr<Session> s = sessions[i];
      asio::post(*contexts[i % o.threads], [s, total, window] { s->StartStream(total, window); });
    }
    const bool done = wait_until(
        [&] {
          return totals.streams_done.load() >= pairs * 2 &&
                 totals.received.load() - received_before >= expected;
        },
        std::chrono::seconds(300));
    Say(std::string(done ? "chat " : "chat-timeout ") + std::to_string(start) + " " +
        std::to_string(totals.last_end_ns.load()) + " " +
        std::to_string(totals.received.load() - received_before) + " " + std::to_string(expected) +
        " " + std::to_string(totals.events.load() - events_before));
  }

  for (uint32_t i = 0; i < o.sessions; ++i) {
    std::shared_ptr<Session> s = sessions[i];
    asio::post(*contexts[i % o.threads], [s] {
      s->closing_ = true;
      s->Close();
    });
  }
  // The closes go out on the sessions' threads; whatever is left when the
  // process ends, the system closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::fflush(stdout);
  std::_Exit(0);
}
