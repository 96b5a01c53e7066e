// vexa_flood_bench: the server's memory under contacts that do not read. In
// each of N pairs one side streams M messages of S bytes to the other, which
// logs in and then reads nothing (its receive window a few KB); the server's
// resident memory before and its peak (VmHWM) after are printed with the
// time the flood took and how many messages its senders were told were
// refused. The server is its own process, plain TCP on a free port.
//
// With --logins L the recipients stay offline instead, so that every message
// is stored and the server syncs throughout the flood, and another account
// logs in L times before it and L times during it: how long a login waits
// while other users' writes are synced.
//
// Any build of vexa-server can be measured (--server BIN), so two builds can
// be set side by side: the database is made by the server under test
// (`user add`, in its own schema) and filled through SQL on the tables every
// schema has.
//
//   vexa_flood_bench [--server BIN] [--pairs N[,N...]] [--messages M]
//                    [--size S] [--logins L] [--server-arg ARG]... [--brief] [--keep]
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/server/bench_util.h"
#include "tests/server/raw_client.h"
#include "vexa/packet.h"

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSenderFirst = 10001;
constexpr uint32_t kRecipientFirst = 20001;

struct Config {
  fs::path server;
  std::vector<uint32_t> pairs = {20, 100};
  uint32_t messages = 100;
  uint32_t size = 100000;
  uint32_t logins = 0;  // 0: recipients online, no logins timed
  std::vector<std::string> server_args;
  bool keep = false;
};

// With no error (--help), the usage goes to standard output and the exit
// status is 0.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "vexa_flood_bench: %s\n\n", error.c_str());
  std::fprintf(error.empty() ? stdout : stderr,
               "usage: vexa_flood_bench [--server BIN] [--pairs N[,N...]] [--messages M]\n"
               "                        [--size S] [--logins L] [--server-arg ARG]... [--brief]\n"
               "                        [--keep]\n");
  std::exit(error.empty() ? 0 : 2);
}

Config Parse(int argc, char** argv) {
  Config c;
  c.server = ProgramDir() / "vexa-server";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage("");
    } else if (arg == "--server") {
      c.server = value();
    } else if (arg == "--pairs") {
      c.pairs.clear();
      for (const std::string& n : Words([](std::string v) {
             for (char& ch : v) ch = ch == ',' ? ' ' : ch;
             return v;
           }(value()))) {
        c.pairs.push_back(uint32_t(std::stoul(n)));
      }
    } else if (arg == "--messages") {
      c.messages = uint32_t(std::stoul(value()));
    } else if (arg == "--size") {
      c.size = uint32_t(std::stoul(value()));
    } else if (arg == "--logins") {
      c.logins = uint32_t(std::stoul(value()));
    } else if (arg == "--server-arg") {
      c.server_args.push_back(value());
    } else if (arg == "--keep") {
      c.keep = true;
    } else if (arg == "--brief" || arg.rfind("--benchmark_", 0) == 0) {
      // The smoke run of every benchmark: small, to show that it works.
      c.pairs = {4};
      c.messages = 20;
      if (c.logins != 0) c.logins = 2;
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (c.pairs.empty() || c.size < 1 || c.size > 100000) Usage("pairs, and a size of 1 to 100000");
  return c;
}

void Sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("sql: " + text);
  }
}

// The server's own database with user 1 (made by `user add`), then the
// pairs' accounts (with user 1's password record) and their contacts.
void Provision(const Config& c, const fs::path& dir, uint32_t pairs) {
  const fs::path db = dir / "server.db";
  const fs::path password = dir / "password";
  std::ofstream(password) << "flood-password\n";
  Child add = Child::Start({c.server.string(), "user", "add", "--db", db.string(), "--id", "1",
                            "--name", "u1", "--password-file", password.string()},
                           dir, dir / "admin.log");
  if (add.Wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("user add failed");
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot open db");
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(handle, sqlite3_close);
  Sql(handle, "BEGIN");
  for (uint32_t i = 0; i < pairs; ++i) {
    for (const uint32_t id : {kSenderFirst + i, kRecipientFirst + i}) {
      Sql(handle, "INSERT INTO users(id, profile, pw_iterations, pw_salt, pw_hash) SELECT " +
                      std::to_string(id) +
                      ", profile, pw_iterations, pw_salt, pw_hash FROM users WHERE id = 1");
    }
    for (const auto& [a, b] : {std::pair{kSenderFirst + i, kRecipientFirst + i},
                               std::pair{kRecipientFirst + i, kSenderFirst + i}}) {
      Sql(handle, "INSERT INTO contacts(owner, peer, since, remark, group_id) VALUES(" +
                      std::to_string(a) + ", " + std::to_string(b) + ", 0, x'', 0)");
    }
  }
  Sql(handle, "COMMIT");
}

using server::testing::RawClient;
using server::testing::RawFrame;

std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::unique_ptr<RawClient> LogIn(uint16_t port, uint32_t id, int receive_buffer) {
  auto raw = std::make_unique<RawClient>();
  std::string password = "flood-password";
  password.resize(64, '\0');
  std::optional<RawFrame> reply;
  if (raw->Connect(port, receive_buffer) &&
      raw->Send(MainType::Account, 1, U32(id) + password + U32(1))) {
    reply = raw->ReadPair(MainType::Account, 1, std::chrono::seconds(120));
  }
  if (!reply || reply->payload.size() < 4 || reply->payload[0] != 0) {
    throw std::runtime_error("the login of " + std::to_string(id) + " failed");
  }
  return raw;
}

uint64_t PeakBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Result {
  double before_mb = 0;
  double peak_mb = 0;
  double flood_s = 0;
  uint64_t refused = 0;
  double login_ms = 0;        // median, before the flood (--logins)
  double flood_login_ms = 0;  // median, during it
  uint32_t flood_logins = 0;  // how many came in while it lasted
};

// One login of user 1, connect to reply, in nanoseconds.
int64_t TimeLogin(uint16_t port) {
  const int64_t start = NowNs();
  LogIn(port, 1, 0);
  return NowNs() - start;
}

Result Run(const Config& c, const fs::path& dir, uint32_t pairs) {
  fs::create_directories(dir);
  Provision(c, dir, pairs);
  std::vector<std::string> args = {c.server.string(),
                                   "serve",
                                   "--plain",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--db",
                                   (dir / "server.db").string(),
                                   "--rate-limit",
                                   "0",
                                   "--log-level",
                                   "warn"};
  args.insert(args.end(), c.server_args.begin(), c.server_args.end());
  Child server = Child::Start(args, dir, dir / "server.log");
  const std::optional<std::string> line = server.ReadLine(Clock::now() + std::chrono::seconds(30));
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("the server did not start");
  const uint16_t port = uint16_t(std::stoul(line->substr(prefix.size())));

  std::vector<std::unique_ptr<RawClient>> recipients;
  std::vector<std::unique_ptr<RawClient>> senders;
  for (uint32_t i = 0; i < pairs; ++i) {
    if (c.logins == 0) {
      recipients.push_back(LogIn(port, kRecipientFirst + i, 4096));
      // Past the login's pushes: messages go straight to it from here on.
      recipients.back()->Send(MainType::Session, 0, "");
    }
    senders.push_back(LogIn(port, kSenderFirst + i, 0));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Result r;
  r.before_mb = double(ResidentBytes(server.pid())) / 1e6;
  std::vector<int64_t> logins;
  for (uint32_t n = 0; n < c.logins; ++n) logins.push_back(TimeLogin(port));
  if (!logins.empty()) r.login_ms = double(Median(logins)) / 1e6;

  // Each sender streams its messages, then hears what came back until it
  // hears nothing for two seconds.
  const int64_t start = NowNs();
  std::atomic<int64_t> written_ns{0};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> floods;
  for (uint32_t i = 0; i < pairs; ++i) {
    floods.emplace_back([&, i] {
      const std::string payload = U32(1) + U32(0) + U32(kRecipientFirst + i) +
                                  std::string(24, '\0') + std::string(c.size, 'f') +
                                  std::string(1, '\0');
      for (uint32_t n = 0; n < c.messages; ++n) {
        if (!senders[i]->Send(MainType::Chat, 0, payload)) break;
      }
      const int64_t end = NowNs() - start;
      for (int64_t seen = written_ns.load();
           end > seen && !written_ns.compare_exchange_weak(seen, end);) {
      }
      while (const std::optional<RawFrame> event =
                 senders[i]->ReadPair(MainType::Chat, 1, std::chrono::seconds(2))) {
        refused += event->payload.size() >= 4 && event->payload[0] == 5;
      }
    });
  }
  // Logins while the senders' messages are being stored: until L are timed
  // or the flood is written and stored (the senders hear their answers).
  std::atomic<uint32_t> running{pairs};
  std::vector<int64_t> flood_logins;
  std::thread timer;
  if (c.logins != 0) {
    timer = std::thread([&] {
      while (flood_logins.size() < c.logins && running.load() != 0) {
        flood_logins.push_back(TimeLogin(port));
      }
    });
  }
  for (std::thread& flood : floods) {
    flood.join();
    --running;
  }
  if (timer.joinable()) timer.join();
  r.flood_logins = uint32_t(flood_logins.size());
  if (!flood_logins.empty()) r.flood_login_ms = double(Median(flood_logins)) / 1e6;
  r.flood_s = double(written_ns.load()) / 1e9;
  r.refused = refused.load();
  r.peak_mb = double(PeakBytes(server.pid())) / 1e6;
  senders.clear();
  recipients.clear();
  server.Stop(SIGTERM, std::chrono::seconds(30));
  return r;
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  using namespace vexa::bench;
  const Config c = Parse(argc, argv);
  RaiseFileLimit(8192);
  try {
    ScratchDir scratch;
    if (c.keep) {
      scratch.Keep();
      std::fprintf(stderr, "working in %s\n", scratch.path().c_str());
    }
    std::printf(
        "Server memory under contacts that do not read: %s, %u messages of %u bytes per "
        "sender%s\n\n",
        c.server.c_str(), c.messages, c.size, c.server_args.empty() ? "" : ", with");
    for (const std::string& arg : c.server_args) std::printf("  %s\n", arg.c_str());
    if (c.logins != 0) {
      std::printf(
          "The recipients offline (every message stored); %u logins timed before and "
          "during the flood\n\n",
          c.logins);
    }
    std::printf(
        "| Pairs | RSS before | Peak RSS (VmHWM) | Flood written in | Refused (ChatEvent 5) |%s\n",
        c.logins != 0 ? " Login alone | Login during the flood (count) |" : "");
    std::printf("|---|---|---|---|---|%s\n", c.logins != 0 ? "---|---|" : "");
    for (const uint32_t pairs : c.pairs) {
      const Result r = Run(c, scratch.path() / ("pairs-" + std::to_string(pairs)), pairs);
      std::printf("| %u | %.1f MB | %.1f MB | %.1f s | %llu of %llu |", pairs, r.before_mb,
                  r.peak_mb, r.flood_s, static_cast<unsigned long long>(r.refused),
                  static_cast<unsigned long long>(uint64_t(pairs) * c.messages));
      if (c.logins != 0) {
        std::printf(" %.2f ms | %.2f ms (%u) |", r.login_ms, r.flood_login_ms, r.flood_logins);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa_flood_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
