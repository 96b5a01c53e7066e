// vexa_flood_bench: the server's memory under contacts that do not read. In
// each of N pairs one side streams M messages of S bytes to the other, which
// logs in and then reads nothing (its receive window a few KB); the server's
// resident memory before and its peak (VmHWM) after are printed with the
// time the flood took and how many messages its senders were told were
// refused. The server is its own process, plain TCP on a free port.
//
// Any build of vexa-server can be measured (--server BIN), so two builds can
// be set side by side: the database is made by the server under test
// (`user add`, in its own schema) and filled through SQL on the tables every
// schema has.
//
//   vexa_flood_bench [--server BIN] [--pairs N[,N...]] [--messages M]
//                    [--size S] [--server-arg ARG]... [--brief] [--keep]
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
  std::vector<std::string> server_args;
  bool keep = false;
};

// With no error (--help), the usage goes to standard output and the exit
// status is 0.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "vexa_flood_bench: %s\n\n", error.c_str());
  std::fprintf(error.empty() ? stdout : stderr,
               "usage: vexa_flood_bench [--server BIN] [--pairs N[,N...]] [--messages M]\n"
               "                        [--size S] [--server-arg ARG]... [--brief] [--keep]\n");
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
    } else if (arg == "--server-arg") {
      c.server_args.push_back(value());
    } else if (arg == "--keep") {
      c.keep = true;
    } else if (arg == "--brief" || arg.rfind("--benchmark_", 0) == 0) {
      // The smoke run of every benchmark: small, to show that it works.
      c.pairs = {4};
      c.messages = 20;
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
};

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
    recipients.push_back(LogIn(port, kRecipientFirst + i, 4096));
    // Past the login's pushes: messages go straight to it from here on.
    recipients.back()->Send(MainType::Session, 0, "");
    senders.push_back(LogIn(port, kSenderFirst + i, 0));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Result r;
  r.before_mb = double(ResidentBytes(server.pid())) / 1e6;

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
  for (std::thread& flood : floods) flood.join();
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
    std::printf(
        "| Pairs | RSS before | Peak RSS (VmHWM) | Flood written in | Refused (ChatEvent 5) |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const uint32_t pairs : c.pairs) {
      const Result r = Run(c, scratch.path() / ("pairs-" + std::to_string(pairs)), pairs);
      std::printf("| %u | %.1f MB | %.1f MB | %.1f s | %llu of %llu |\n", pairs, r.before_mb,
                  r.peak_mb, r.flood_s, static_cast<unsigned long long>(r.refused),
                  static_cast<unsigned long long>(uint64_t(pairs) * c.messages));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa_flood_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
