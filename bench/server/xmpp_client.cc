// xmpp_bench_client: the comparison's client, what a host developer would
// write with libstrophe against an XMPP server, driven by the server
// benchmark exactly as vexa_bench_host is (same roles, same commands, same
// lines; see host_main.cc and peer_driver.h):
//
//   xmpp_bench_client --port P --user ID --password-file F [--domain D]
//                     login --reps R --contacts N
//     R times: no cache, then connect, authenticate (SASL PLAIN), bind and
//     fetch the roster, which is kept in a local cache file (written and
//     flushed, as the library keeps its contact file); then a second login
//     that asks with the cached roster version, gets no roster back and
//     reads the cache. Prints "login_server NS", "roster_fetch NS" (the
//     roster request's round trip alone) and "login_local NS".
//   xmpp_bench_client ... peer --to PEER
//     Logs in, prints "ready NS", then chats with PEER, appending every
//     message sent and received to a per-peer HTML history file, as the
//     library does.
//
// libstrophe is single-threaded: its event loop runs on the main thread,
// between the commands.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strophe.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench/server/bench_util.h"
#include "bench/server/client_options.h"
#include "bench/server/peer_driver.h"

namespace {

using vexa::bench::NowNs;

constexpr int64_t kWaitNs = int64_t(120) * 1000000000;
constexpr char kCacheFile[] = "roster.cache";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "xmpp_bench_client: %s\n", what.c_str());
  std::exit(1);
}

using Options = vexa::bench::ClientOptions;

std::string Jid(uint32_t user, const std::string& domain) {
  return "u" + std::to_string(user) + "@" + domain;
}

// One roster entry as the cache keeps it.
struct RosterItem {
  std::string name;
  std::string subscription;
};

struct Client {
  Options o;
  xmpp_ctx_t* ctx = nullptr;
  xmpp_conn_t* conn = nullptr;
  bool connected = false;
  bool disconnected = false;
  // The roster as last fetched or read from the cache.
  std::map<std::string, RosterItem> roster;
  std::string roster_version;
  bool roster_done = false;
  bool roster_from_cache = false;
  int64_t roster_sent_ns = 0;
  int64_t roster_answer_ns = 0;
  vexa::bench::PeerDriver* driver = nullptr;
  uint64_t events = 0;
  std::string my_name;
};

void Pump(Client& c, int64_t deadline, bool (*done)(Client&)) {
  while (!done(c)) {
    if (NowNs() > deadline) Fail("timed out");
    if (c.disconnected && !c.connected) Fail("the connection ended");
    xmpp_run_once(c.ctx, 1);
  }
}

// --- The history, as the library writes it: one append per message ---

void AppendHistory(const std::string& peer, const std::string& speaker, const std::string& text) {
  const std::string path = "chat/" + peer + ".html";
  FILE* f = std::fopen(path.c_str(), "a+b");
  if (f == nullptr) return;
  struct stat st;
  const bool empty = fstat(fileno(f), &st) == 0 && st.st_size == 0;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string entry;
  entry.reserve(256);
  if (empty) entry += "<html><head><meta charset=\"utf-8\" /></head><body>";
  entry += "<dl><dt>" + speaker + "[" + when + "]:</dt><dd>";
  for (const char ch : text) {
    if (ch == '<') {
      entry += "&lt;";
    } else if (ch == '>') {
      entry += "&gt;";
    } else if (ch == '&') {
      entry += "&amp;";
    } else {
      entry += ch;
    }
  }
  entry += "</dd></dl></body></html>";
  std::fwrite(entry.data(), 1, entry.size(), f);
  std::fclose(f);
}

// --- Roster and its cache ---

void SaveCache(const Client& c) {
  std::string text = "ver " + c.roster_version + "\n";
  for (const auto& [jid, item] : c.roster) {
    text += jid + "\t" + item.subscription + "\t" + item.name + "\n";
  }
  const std::string scratch = std::string(kCacheFile) + ".new";
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot write the roster cache");
  if (write(fd, text.data(), text.size()) != ssize_t(text.size()) || fsync(fd) != 0) {
    Fail("cannot write the roster cache");
  }
  close(fd);
  std::rename(scratch.c_str(), kCacheFile);
}

bool LoadCache(Client& c) {
  std::ifstream in(kCacheFile);
  std::string line;
  if (!std::getline(in, line) || line.rfind("ver ", 0) != 0) return false;
  c.roster_version = line.substr(4);
  c.roster.clear();
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) return false;
    c.roster[line.substr(0, a)] = RosterItem{line.substr(b + 1), line.substr(a + 1, b - a - 1)};
  }
  return true;
}

int OnRoster(xmpp_conn_t*, xmpp_stanza_t* stanza, void* data) {
  Client& c = *static_cast<Client*>(data);
  c.roster_answer_ns = NowNs();
  const char* type = xmpp_stanza_get_type(stanza);
  if (type == nullptr || std::strcmp(type, "result") != 0) Fail("roster request refused");
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name(stanza, "query");
  if (query == nullptr) {
    // Unchanged since the cached version: the cache is the roster.
    if (!LoadCache(c)) Fail("no usable roster cache");
    c.roster_from_cache = true;
  } else {
    c.roster.clear();
    if (const char* ver = xmpp_stanza_get_attribute(query, "ver")) c.roster_version = ver;
    for (xmpp_stanza_t* item = xmpp_stanza_get_children(query); item != nullptr;
         item = xmpp_stanza_get_next(item)) {
      const char* jid = xmpp_stanza_get_attribute(item, "jid");
      if (jid == nullptr) continue;
      const char* name = xmpp_stanza_get_attribute(item, "name");
      const char* sub = xmpp_stanza_get_attribute(item, "subscription");
      c.roster[jid] = RosterItem{name ? name : "", sub ? sub : "none"};
    }
    SaveCache(c);
    c.roster_from_cache = false;
  }
  c.roster_done = true;
  return 0;
}

void RequestRoster(Client& c, bool with_version) {
  xmpp_stanza_t* iq = xmpp_iq_new(c.ctx, "get", "roster1");
  xmpp_stanza_t* query = xmpp_stanza_new(c.ctx);
  xmpp_stanza_set_name(query, "query");
  xmpp_stanza_set_ns(query, XMPP_NS_ROSTER);
  // An empty version says that the client keeps versions but has none.
  xmpp_stanza_set_attribute(query, "ver", with_version ? c.roster_version.c_str() : "");
  xmpp_stanza_add_child(iq, query);
  xmpp_stanza_release(query);
  xmpp_id_handler_add(c.conn, OnRoster, "roster1", &c);
  c.roster_done = false;
  c.roster_sent_ns = NowNs();
  xmpp_send(c.conn, iq);
  xmpp_stanza_release(iq);
}

// --- Connection ---

int OnMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* data) {
  Client& c = *static_cast<Client*>(data);
  const char* type = xmpp_stanza_get_type(stanza);
  if (type != nullptr && std::strcmp(type, "error") == 0) {
    ++c.events;
    return 1;
  }
  char* body = xmpp_message_get_body(stanza);
  if (body == nullptr) return 1;
  const std::string text = body;
  xmpp_free(c.ctx, body);
  // The host sees the message, then it is logged (the library's order).
  if (c.driver != nullptr) c.driver->OnText(text.data(), text.size());
  AppendHistory(std::to_string(c.o.to), "u" + std::to_string(c.o.to), text);
  return 1;
}

void OnConnection(xmpp_conn_t*, xmpp_conn_event_t status, int, xmpp_stream_error_t*, void* data) {
  Client& c = *static_cast<Client*>(data);
  if (status == XMPP_CONN_CONNECT) {
    c.connected = true;
  } else {
    c.connected = false;
    c.disconnected = true;
  }
}

// As the messenger's transport does: no waiting for more bytes before a
// small write goes out.
int NoDelay(xmpp_conn_t*, void* sock) {
  const int fd = *static_cast<int*>(sock);
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

void Connect(Client& c) {
  c.conn = xmpp_conn_new(c.ctx);
  xmpp_conn_set_flags(c.conn, XMPP_CONN_FLAG_DISABLE_TLS | XMPP_CONN_FLAG_DISABLE_SM);
  xmpp_conn_set_sockopt_callback(c.conn, NoDelay);
  const std::string jid = Jid(c.o.user, c.o.domain) + "/bench";
  xmpp_conn_set_jid(c.conn, jid.c_str());
  xmpp_conn_set_pass(c.conn, c.o.password.c_str());
  xmpp_handler_add(c.conn, OnMessage, nullptr, "message", nullptr, &c);
  c.connected = c.disconnected = false;
  if (xmpp_connect_client(c.conn, "127.0.0.1", c.o.port, OnConnection, &c) != XMPP_EOK) {
    Fail("cannot connect");
  }
  Pump(c, NowNs() + kWaitNs, [](Client& x) { return x.connected; });
}

void Disconnect(Client& c) {
  xmpp_disconnect(c.conn);
  const int64_t deadline = NowNs() + kWaitNs;
  while (c.connected || !c.disconnected) {
    if (NowNs() > deadline) Fail("the connection does not end");
    xmpp_run_once(c.ctx, 1);
  }
  xmpp_conn_release(c.conn);
  c.conn = nullptr;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int RunLogin(Client& c) {
  for (uint32_t rep = 0; rep < c.o.reps; ++rep) {
    std::remove(kCacheFile);
    c.roster.clear();
    c.roster_version.clear();
    int64_t start = NowNs();
    Connect(c);
    RequestRoster(c, false);
    Pump(c, NowNs() + kWaitNs, [](Client& x) { return x.roster_done; });
    const int64_t from_server = NowNs() - start;
    const int64_t fetch = c.roster_answer_ns - c.roster_sent_ns;
    if (c.roster.size() != c.o.contacts || c.roster_from_cache) Fail("the roster is incomplete");
    Disconnect(c);

    c.roster.clear();
    start = NowNs();
    Connect(c);
    RequestRoster(c, true);
    Pump(c, NowNs() + kWaitNs, [](Client& x) { return x.roster_done; });
    const int64_t from_cache = NowNs() - start;
    if (c.roster.size() != c.o.contacts) Fail("the cached roster is incomplete");
    if (!c.roster_from_cache) Fail("the server sent the roster again");
    Disconnect(c);
    Say("login_server " + std::to_string(from_server));
    Say("roster_fetch " + std::to_string(fetch));
    Say("login_local " + std::to_string(from_cache));
  }
  return 0;
}

int RunPeer(Client& c) {
  std::filesystem::create_directories("chat");
  const std::string peer = Jid(c.o.to, c.o.domain);
  const std::string me = "u" + std::to_string(c.o.user);
  vexa::bench::PeerDriver driver([&](char kind, uint32_t seq) {
    const std::string text = vexa::bench::ChatText(kind, seq);
    AppendHistory(std::to_string(c.o.to), me, text);
    xmpp_stanza_t* message = xmpp_message_new(c.ctx, "chat", peer.c_str(), nullptr);
    xmpp_message_set_body(message, text.c_str());
    xmpp_send(c.conn, message);
    xmpp_stanza_release(message);
    return true;
  });
  c.driver = &driver;
  const int64_t start = NowNs();
  Connect(c);
  RequestRoster(c, false);
  Pump(c, NowNs() + kWaitNs, [](Client& x) { return x.roster_done; });
  // Available, as a chat client is once logged in.
  xmpp_stanza_t* presence = xmpp_presence_new(c.ctx);
  xmpp_send(c.conn, presence);
  xmpp_stanza_release(presence);
  Say("ready " + std::to_string(NowNs() - start));
  return vexa::bench::RunPeerCommands(
      driver, [&] { return c.events; },
      [&](int ms, bool) {
        if (c.disconnected) Fail("the connection ended");
        xmpp_run_once(c.ctx, unsigned(ms));
      },
      std::chrono::seconds(300));
}

}  // namespace

int main(int argc, char** argv) {
  Client c;
  c.o = vexa::bench::ParseClientOptions(argc, argv, "xmpp_bench_client");
  xmpp_initialize();
  c.ctx = xmpp_ctx_new(nullptr, nullptr);
  const int status = c.o.role == "login" ? RunLogin(c) : RunPeer(c);
  std::fflush(stdout);
  _exit(status);
}
