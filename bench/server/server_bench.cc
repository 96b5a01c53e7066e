// vexa_server_bench: the messenger's server and library measured end to end
// over loopback beside the least a relay of raw sessions can do, and, with
// --xmpp and --ejabberd-setup, the same figures for XMPP servers and a client,
// from one run on one machine. Prints a table.
//
// Every figure comes from real processes: vexa-server on a fresh database on
// a free port; one host of the library per process (vexa_bench_host), each in
// a directory of its own, as hosts run; the raw-frame load generator
// (vexa_bench_loadgen); the relay (vexa_bench_relay), which the load
// generator drives as it drives vexa-server. For the comparison: prosody with
// its own configuration and data in the scratch directory (prosody-setup.sh),
// with the passwords in the clear (internal_plain) and hashed
// (internal_hashed, Debian's default); ejabberd likewise
// (ejabberd-setup.sh: SCRAM storage, SQLite); the libstrophe client
// (xmpp_bench_client) and the load generator's XMPP mode.
//
// --rounds N measures every server N times, in an order rotated each round,
// and the table gives the median of the rounds with their range. A CPU figure
// is each thread's run time in nanoseconds, or the clock ticks where a thread
// ended in between, then only over at least a second of CPU (CpuMeter).
//
// The scenarios, for each server in turn (the relay: the raw ones only):
//   login  the account with the many contacts logs in on an empty directory
//          (its contacts come from the server) and again from the files the
//          first login left; median of --reps (with vexa-server, the reps
//          after the first are re-logins, which skip the password hash);
//          then raw sessions of users new to the server, and re-logins
//   pair   one client streams messages to another through the server, both
//          logging every message; then one message at a time, answered, for
//          the round trip
//   clients  that many clients logged in at once, chatting in pairs
//   load   that many raw sessions logged in and idle (the server's memory),
//          then some pairs of them chatting, then all of them logging in
//          again (users whose passwords the server has just verified)
//
// vexa-server is measured twice, over plain TCP and over TLS (its own local
// authority, which the hosts' transport trusts), and a second table sets the
// TLS figures beside the plain ones (--no-tls: plain only). The raw-frame
// load generator speaks plain TCP only, so its figures are plain only.
//
// --brief runs everything small, to show that it works (CI); without it the
// counts are those of the figures in docs/performance.md.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/bench_util.h"
#include "bench/server/population.h"
#include "bench/server/provision.h"
#include "server/core/password_hash.h"

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Config {
  bool brief = false;
  bool xmpp = false;
  bool keep = false;
  bool vexa = true;   // false: only the comparison's figures
  bool tls = true;    // vexa-server over TLS as well, beside plain
  bool relay = true;  // the relay as the limit
  uint32_t rounds = 1;
  std::string scenarios;       // empty: all; else names from login,pair,clients,load
  std::string server_threads;  // vexa-server's --threads, when given
  Population population;
  uint32_t login_reps = 5;
  uint32_t pair_messages = 200000;
  uint32_t window = 1000;
  uint32_t rtt_samples = 10000;
  uint32_t client_messages = 2000;  // each client to its partner
  uint32_t load_pairs = 1000;
  uint32_t load_messages = 500;  // each side of a pair to the other
  uint32_t load_window = 100;
  unsigned load_threads = 4;
  fs::path dir;  // where the scratch directory goes
  fs::path server, host, loadgen, relay_bin, xmpp_client, prosody, prosody_setup;
  fs::path ejabberdctl, ejabberd_setup;
};

// With no error (--help), the usage goes to standard output and the exit
// status is 0.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "vexa_server_bench: %s\n\n", error.c_str());
  std::fprintf(
      error.empty() ? stdout : stderr,
      "usage: vexa_server_bench [--brief] [--xmpp | --xmpp-only] [--no-tls] [--no-relay]\n"
      "                         [--rounds N] [--prosody-setup SCRIPT] [--prosody BIN]\n"
      "                         [--ejabberd-setup SCRIPT] [--ejabberdctl BIN]\n"
      "                         [--server BIN] [--server-threads N] [--dir DIR] [--keep]\n"
      "                         [--scenarios login,pair,clients,load]\n"
      "                         [--contacts N] [--clients N] [--sessions N]\n"
      "                         [--reps N] [--messages N] [--rtt N] [--window N]\n"
      "                         [--client-messages N] [--load-pairs N]\n"
      "                         [--load-messages N] [--load-threads N] [--load-window N]\n");
  std::exit(error.empty() ? 0 : 2);
}

Config Parse(int argc, char** argv) {
  Config c;
  const fs::path here = ProgramDir();
  c.server = here / "vexa-server";
  c.host = here / "vexa_bench_host";
  c.loadgen = here / "vexa_bench_loadgen";
  c.relay_bin = here / "vexa_bench_relay";
  c.ejabberdctl = "/usr/sbin/ejabberdctl";
  c.xmpp_client = here / "xmpp_bench_client";
  c.prosody = "/usr/bin/prosody";
  std::map<std::string, std::function<void(const std::string&)>> numbers = {
      {"--contacts", [&](const std::string& v) { c.population.hub_contacts = std::stoul(v); }},
      {"--clients", [&](const std::string& v) { c.population.clients = std::stoul(v); }},
      {"--sessions", [&](const std::string& v) { c.population.sessions = std::stoul(v); }},
      {"--reps", [&](const std::string& v) { c.login_reps = std::stoul(v); }},
      {"--messages", [&](const std::string& v) { c.pair_messages = std::stoul(v); }},
      {"--rtt", [&](const std::string& v) { c.rtt_samples = std::stoul(v); }},
      {"--window", [&](const std::string& v) { c.window = std::stoul(v); }},
      {"--client-messages", [&](const std::string& v) { c.client_messages = std::stoul(v); }},
      {"--load-pairs", [&](const std::string& v) { c.load_pairs = std::stoul(v); }},
      {"--load-messages", [&](const std::string& v) { c.load_messages = std::stoul(v); }},
      {"--load-threads", [&](const std::string& v) { c.load_threads = std::stoul(v); }},
      {"--load-window", [&](const std::string& v) { c.load_window = std::stoul(v); }},
      {"--rounds", [&](const std::string& v) { c.rounds = std::stoul(v); }},
  };
  std::vector<std::pair<std::string, std::string>> later;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage("");
    } else if (arg == "--brief") {
      c.brief = true;
    } else if (arg == "--xmpp") {
      c.xmpp = true;
    } else if (arg == "--xmpp-only") {
      c.xmpp = true;
      c.vexa = false;
    } else if (arg == "--no-tls") {
      c.tls = false;
    } else if (arg == "--no-relay") {
      c.relay = false;
    } else if (arg == "--ejabberd-setup") {
      c.ejabberd_setup = value();
    } else if (arg == "--ejabberdctl") {
      c.ejabberdctl = value();
    } else if (arg == "--keep") {
      c.keep = true;
    } else if (arg == "--server") {
      c.server = value();
    } else if (arg == "--dir") {
      c.dir = value();
    } else if (arg == "--scenarios") {
      c.scenarios = value();
    } else if (arg == "--server-threads") {
      c.server_threads = value();
    } else if (arg == "--prosody") {
      c.prosody = value();
    } else if (arg == "--prosody-setup") {
      c.prosody_setup = value();
    } else if (numbers.count(arg)) {
      later.emplace_back(arg, value());
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      // The flags every benchmark of the tree is given by the smoke run.
      c.brief = true;
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (c.brief) {
    c.population = Population{200, 20, 200};
    c.login_reps = 1;
    c.pair_messages = 2000;
    c.window = 200;
    c.rtt_samples = 200;
    c.client_messages = 200;
    c.load_pairs = 50;
    c.load_messages = 100;
    c.load_threads = 2;
    c.load_window = 50;
  }
  // Explicit counts win over both sets.
  for (const auto& [name, v] : later) numbers[name](v);
  if (c.population.clients % 2 != 0 || c.population.sessions % 2 != 0 ||
      c.population.clients < 10 || c.load_pairs * 2 > c.population.sessions) {
    Usage(
        "clients and sessions must be even, at least 10 clients, and at most sessions/2 load "
        "pairs");
  }
  if (c.xmpp && c.prosody_setup.empty()) Usage("--xmpp needs --prosody-setup");
  if (c.rounds == 0) Usage("--rounds must be at least 1");
  return c;
}

// A port that was free a moment ago (for a server that cannot be told to
// take any free port and report it).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool CanConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Need(Child& child, const std::string& what, std::chrono::seconds bound) {
  std::optional<std::string> line = child.ReadLine(Clock::now() + bound);
  if (!line) throw std::runtime_error("no answer from " + what + " (see its log)");
  return *line;
}

// --- The two servers ---

class Target {
 public:
  virtual ~Target() = default;
  virtual std::string name() const = 0;
  // Writes the accounts where the server keeps them.
  virtual void Prepare(const Config& c, const fs::path& dir, const fs::path& password) = 0;
  // Starts the server on what Prepare wrote; returns once it takes connections.
  virtual void Launch(const Config& c, const fs::path& dir) = 0;
  virtual void Stop() = 0;
  virtual uint16_t port() const = 0;
  virtual pid_t pid() const = 0;
  // The client program and the arguments that name the server.
  virtual std::vector<std::string> Client(const Config& c) const = 0;
  virtual std::string loadgen_protocol() const = 0;
  // Whether the raw-frame load generator can speak to it.
  virtual bool raw_clients() const { return true; }
  // Whether hosts of the library (or the XMPP client) can log in to it.
  virtual bool library_clients() const { return true; }
};

class VexaTarget final : public Target {
 public:
  explicit VexaTarget(bool tls) : tls_(tls) {}
  std::string name() const override { return tls_ ? "vexa-tls" : "vexa"; }
  void Prepare(const Config& c, const fs::path& dir, const fs::path& password) override {
    ProvisionVexa(dir / "server.db", c.population, FirstLine(password));
    // The hosts' transport settings, which they read from SOCKHUB_CONF as
    // they start: TLS trusting the server's local authority, or TLS off.
    const fs::path settings = dir / "sockhub.conf";
    if (tls_) {
      const std::string init =
          "'" + c.server.string() + "' tls init --dir '" + (dir / "pki").string() + "' >/dev/null";
      if (std::system(init.c_str()) != 0) throw std::runtime_error("vexa-server tls init failed");
      std::ofstream(settings) << "ca_file = pki/ca.pem\n";
    } else {
      std::ofstream(settings) << "tls = off\n";
    }
    setenv("SOCKHUB_CONF", settings.c_str(), 1);
  }
  void Launch(const Config& c, const fs::path& dir) override {
    const fs::path db = dir / "server.db";
    // Plain TCP, as the comparison's XMPP stream goes; or TLS, with the
    // certificate Prepare made.
    std::vector<std::string> args = {c.server.string(), "serve"};
    if (tls_) {
      args.insert(args.end(), {"--tls-cert", (dir / "pki" / "server.pem").string(), "--tls-key",
                               (dir / "pki" / "server.key").string()});
    } else {
      args.push_back("--plain");
    }
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--db", db.string()});
    args.insert(args.end(), {"--rate-limit", "0", "--log-level", "warn"});
    // Every session of the benchmark comes from 127.0.0.1, thousands of them
    // at once: the caps on connections not logged in and on logins being
    // checked from one address are lifted.
    args.insert(args.end(), {"--max-unauthenticated-per-address", "1000000",
                             "--login-failures-per-address", "1000000"});
    if (!c.server_threads.empty()) args.insert(args.end(), {"--threads", c.server_threads});
    server_ = Child::Start(args, dir, dir / "server.log");
    const std::string line = Need(server_, "vexa-server", std::chrono::seconds(30));
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("vexa-server said: " + line);
    port_ = uint16_t(std::stoul(line.substr(prefix.size())));
  }
  void Stop() override {
    if (server_.running() && server_.Stop(SIGTERM, std::chrono::seconds(30)) != 0) {
      throw std::runtime_error("vexa-server did not stop cleanly");
    }
  }
  uint16_t port() const override { return port_; }
  pid_t pid() const override { return server_.pid(); }
  std::vector<std::string> Client(const Config& c) const override {
    return {c.host.string(), "--port", std::to_string(port_)};
  }
  std::string loadgen_protocol() const override { return "vexa"; }
  bool raw_clients() const override { return !tls_; }

 private:
  const bool tls_;
  Child server_;
  uint16_t port_ = 0;
};

// The SCRAM-SHA-1 credentials (RFC 5802) that a server keeps for a password
// instead of the password: the stored key and the server key. Every account
// of a comparison gets the same salt, computed once; the server's work per
// login is the same as with a salt of each.
struct Scram {
  std::string salt;
  uint32_t iterations = 0;
  std::string stored_key;  // bytes
  std::string server_key;  // bytes
};

Scram MakeScram(const std::string& password, const std::string& salt, uint32_t iterations) {
  unsigned char salted[SHA_DIGEST_LENGTH];
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                         int(iterations), sizeof salted, salted);
  const auto hmac = [&](const char* text) {
    unsigned char out[SHA_DIGEST_LENGTH];
    unsigned int n = sizeof out;
    HMAC(EVP_sha1(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(text),
         std::strlen(text), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  };
  const std::string client_key = hmac("Client Key");
  unsigned char stored[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), stored);
  return Scram{salt, iterations, std::string(reinterpret_cast<char*>(stored), sizeof stored),
               hmac("Server Key")};
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Runs a setup script with its arguments, each quoted for the shell.
void RunSetup(const std::string& what, const std::vector<std::string>& args) {
  std::string command = "bash";
  for (const std::string& a : args) command += " '" + a + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error(what + " failed");
}

void WaitUntilConnectable(Child& server, uint16_t port, const std::string& what,
                          const fs::path& log) {
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (!CanConnect(port)) {
    if (Clock::now() > deadline || server.Ended()) {
      throw std::runtime_error(what + " did not start (see " + log.string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// prosody, with the passwords in the clear or hashed (SCRAM-SHA-1 with the
// iteration count prosody 0.12 gives a new account). Both take SASL PLAIN
// only on the wire, as the load generator speaks it, so a hashed login costs
// the server one PBKDF2, as it costs vexa-server.
class ProsodyTarget final : public Target {
 public:
  explicit ProsodyTarget(bool hashed) : hashed_(hashed) {}
  std::string name() const override { return hashed_ ? "prosody-hashed" : "prosody-plain"; }
  void Prepare(const Config& c, const fs::path& dir, const fs::path& password) override {
    WriteLists(dir, c.population);
    port_ = FreePort();
    std::string auth = "plain";
    if (hashed_) {
      const Scram k = MakeScram(FirstLine(password), "vexa-bench-salt", 10000);
      auth = "hashed:" + k.salt + ":" + std::to_string(k.iterations) + ":" + Hex(k.stored_key) +
             ":" + Hex(k.server_key);
    }
    RunSetup("prosody-setup.sh", {c.prosody_setup.string(), dir.string(), std::to_string(port_),
                                  "localhost", (dir / "users.txt").string(),
                                  (dir / "contacts.txt").string(), password.string(), auth});
  }
  void Launch(const Config& c, const fs::path& dir) override {
    server_ =
        Child::Start({c.prosody.string(), "-F", "--config", (dir / "prosody.cfg.lua").string()},
                     dir, dir / "prosody.stderr");
    WaitUntilConnectable(server_, port_, "prosody", dir / "prosody.log");
  }
  void Stop() override {
    if (server_.running()) server_.Stop(SIGTERM, std::chrono::seconds(30));
  }
  uint16_t port() const override { return port_; }
  pid_t pid() const override { return server_.pid(); }
  std::vector<std::string> Client(const Config& c) const override {
    return {c.xmpp_client.string(), "--port", std::to_string(port_), "--domain", "localhost"};
  }
  std::string loadgen_protocol() const override { return "xmpp"; }

 private:
  const bool hashed_;
  Child server_;
  uint16_t port_ = 0;
};

// The process below `root` (itself included) whose command name is `name`,
// or -1: a server that a launcher script starts under another user.
pid_t DescendantNamed(pid_t root, const std::string& name) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string command;
    std::getline(comm, command);
    if (command == name) return p;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", error)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child) todo.push_back(child);
    }
  }
  return -1;
}

// ejabberd (Debian's package), with its configuration, database and logs in
// the scratch directory: SCRAM storage as Debian configures it, the SQLite
// backend, no shaper, SASL PLAIN on the wire as for prosody
// (ejabberd-setup.sh). It runs as the package's user; the figures are those
// of its Erlang VM.
class EjabberdTarget final : public Target {
 public:
  std::string name() const override { return "ejabberd"; }
  void Prepare(const Config& c, const fs::path& dir, const fs::path& password) override {
    WriteLists(dir, c.population);
    port_ = FreePort();
    // The iteration count ejabberd gives a new account.
    const Scram k = MakeScram(FirstLine(password), "vexa-bench-salt", 4096);
    RunSetup("ejabberd-setup.sh",
             {c.ejabberd_setup.string(), dir.string(), std::to_string(port_), "localhost",
              (dir / "users.txt").string(), (dir / "contacts.txt").string(),
              Base64(k.salt) + ":" + std::to_string(k.iterations) + ":" + Base64(k.stored_key) +
                  ":" + Base64(k.server_key),
              std::to_string(FreePort())});
  }
  void Launch(const Config& c, const fs::path& dir) override {
    const fs::path home = dir / "ejabberd";
    // As the package's user, but not through su as ejabberdctl would go
    // there: su sets the user's own descriptor limit (1,024), too few for
    // the sessions, where setpriv keeps the one this program raised. Its
    // settings, ejabberd.yml, ejabberdctl.cfg and inetrc, are all in home,
    // and so is HOME (the cookie is given on the command line).
    server_ =
        Child::Start({"/usr/bin/setpriv", "--reuid=ejabberd", "--regid=ejabberd", "--init-groups",
                      "--", "/usr/bin/env", "HOME=" + home.string(), c.ejabberdctl.string(),
                      "--config-dir", home.string(), "--spool", (home / "spool").string(), "--logs",
                      (home / "logs").string(), "--node", "vexa-bench@localhost", "foreground"},
                     home, dir / "ejabberd.stderr");
    WaitUntilConnectable(server_, port_, "ejabberd", home / "logs" / "ejabberd.log");
    vm_ = DescendantNamed(server_.pid(), "beam.smp");
    if (vm_ < 0) throw std::runtime_error("ejabberd: no Erlang VM found below ejabberdctl");
  }
  void Stop() override {
    // The VM stops cleanly on SIGTERM; its launcher then ends by itself.
    if (vm_ > 0) ::kill(vm_, SIGTERM);
    vm_ = -1;
    if (server_.running()) server_.Wait(std::chrono::seconds(60));
  }
  uint16_t port() const override { return port_; }
  pid_t pid() const override { return vm_; }
  std::vector<std::string> Client(const Config& c) const override {
    return {c.xmpp_client.string(), "--port", std::to_string(port_), "--domain", "localhost"};
  }
  std::string loadgen_protocol() const override { return "xmpp"; }

 private:
  Child server_;
  pid_t vm_ = -1;
  uint16_t port_ = 0;
};

// The relay (relay.cc): raw sessions only, no library hosts (it answers a
// login and forwards chat frames, and sends no account data).
class RelayTarget final : public Target {
 public:
  std::string name() const override { return "relay"; }
  void Prepare(const Config&, const fs::path&, const fs::path&) override {}
  void Launch(const Config& c, const fs::path& dir) override {
    std::vector<std::string> args = {c.relay_bin.string(), "--listen", "127.0.0.1:0"};
    if (!c.server_threads.empty()) args.insert(args.end(), {"--threads", c.server_threads});
    server_ = Child::Start(args, dir, dir / "relay.log");
    const std::string line = Need(server_, "the relay", std::chrono::seconds(30));
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("the relay said: " + line);
    port_ = uint16_t(std::stoul(line.substr(prefix.size())));
  }
  void Stop() override {
    if (server_.running() && server_.Stop(SIGTERM, std::chrono::seconds(30)) != 0) {
      throw std::runtime_error("the relay did not stop cleanly");
    }
  }
  uint16_t port() const override { return port_; }
  pid_t pid() const override { return server_.pid(); }
  std::vector<std::string> Client(const Config&) const override { return {}; }
  std::string loadgen_protocol() const override { return "vexa"; }
  bool library_clients() const override { return false; }

 private:
  Child server_;
  uint16_t port_ = 0;
};

// --- The scenarios ---

using Figures = std::map<std::string, double>;

std::vector<std::string> ClientArgs(const Target& t, const Config& c, const fs::path& password,
                                    uint32_t user, std::vector<std::string> role) {
  std::vector<std::string> args = t.Client(c);
  args.insert(args.end(), {"--user", std::to_string(user), "--password-file", password.string()});
  args.insert(args.end(), role.begin(), role.end());
  return args;
}

Child StartClient(const Target& t, const Config& c, const fs::path& password, uint32_t user,
                  const fs::path& dir, std::vector<std::string> role) {
  fs::create_directories(dir);
  return Child::Start(ClientArgs(t, c, password, user, std::move(role)), dir, dir / "stderr.log");
}

double Ms(int64_t ns) {
  return double(ns) / 1e6;
}

// Sets (*f)[key] to the meter's CPU seconds times `scale`, when the interval
// can be counted (CpuMeter); else leaves the figure out.
void PutCpu(Figures* f, const std::string& key, const CpuMeter& meter, double scale) {
  if (const std::optional<double> seconds = meter.Seconds()) (*f)[key] = *seconds * scale;
}

void RunLogin(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
              Figures* f) {
  Child child = StartClient(t, c, password, kHubUser, work / "login",
                            {"login", "--reps", std::to_string(c.login_reps), "--contacts",
                             std::to_string(c.population.hub_contacts)});
  std::map<std::string, std::vector<int64_t>> samples;
  for (;;) {
    std::optional<std::string> line = child.ReadLine(Clock::now() + std::chrono::seconds(300));
    if (!line) break;
    const std::vector<std::string> w = Words(*line);
    if (w.size() == 2) samples[w[0]].push_back(std::stoll(w[1]));
  }
  const int status = child.Wait(std::chrono::seconds(10));
  if (status != 0 || samples["login_server"].empty()) {
    throw std::runtime_error(t.name() + ": the login client failed with status " +
                             std::to_string(status) + " (see " +
                             (work / "login" / "stderr.log").string() + ")");
  }
  for (auto& [name, values] : samples) (*f)[name + "_ms"] = Ms(Median(values));
  // What a user waits for: the connection (and its handshake), then the login.
  std::vector<int64_t> whole;
  for (size_t i = 0; i < samples["connect"].size() && i < samples["login_server"].size(); ++i) {
    whole.push_back(samples["connect"][i] + samples["login_server"][i]);
  }
  if (!whole.empty()) (*f)["connect_login_ms"] = Ms(Median(whole));
}

// The login alone, without the account data: two raw sessions log in at
// once, five times, each time two accounts that have not logged in before
// (the library clients', before their own scenario): median of five. Then
// the re-login: the chatting pair's accounts log in once, and five times
// again, as a client does after a dropped link.
void RunHandshake(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
                  Figures* f) {
  fs::create_directories(work / "handshake");
  const auto login = [&](uint32_t first) {
    Child load =
        Child::Start({c.loadgen.string(), "--protocol", t.loadgen_protocol(), "--port",
                      std::to_string(t.port()), "--first-user", std::to_string(first), "--sessions",
                      "2", "--password-file", password.string(), "--threads", "1"},
                     work / "handshake", work / "handshake" / "stderr.log");
    const std::vector<std::string> w =
        Words(Need(load, "the load generator", std::chrono::seconds(60)));
    if (w.size() != 2 || w[0] != "ready") throw std::runtime_error(t.name() + ": no login");
    load.WriteLine("quit");
    load.Wait(std::chrono::seconds(10));
    return std::stoll(w[1]);
  };
  constexpr uint32_t kReps = 5;
  std::vector<int64_t> times;
  const CpuMeter cpu(t.pid());
  for (uint32_t rep = 0; rep < kReps; ++rep) times.push_back(login(kClientFirst + 2 * rep));
  (*f)["handshake_ms"] = Ms(Median(times));
  // What the server spent on each of the ten logins, all its threads.
  PutCpu(f, "handshake_cpu_ms", cpu, 1e3 / (2 * kReps));

  login(kPairFirst);
  times.clear();
  const CpuMeter again(t.pid());
  for (uint32_t rep = 0; rep < kReps; ++rep) times.push_back(login(kPairFirst));
  (*f)["relogin_ms"] = Ms(Median(times));
  PutCpu(f, "relogin_cpu_ms", again, 1e3 / (2 * kReps));
}

void RunPair(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
             Figures* f) {
  const uint32_t a = kPairFirst;
  const uint32_t b = kPairFirst + 1;
  Child sender =
      StartClient(t, c, password, a, work / "pair-a", {"peer", "--to", std::to_string(b)});
  Child receiver =
      StartClient(t, c, password, b, work / "pair-b", {"peer", "--to", std::to_string(a)});
  for (Child* child : {&sender, &receiver}) {
    if (Need(*child, "a chat client", std::chrono::seconds(120)).rfind("ready", 0) != 0) {
      throw std::runtime_error(t.name() + ": a chat client did not log in");
    }
  }
  const auto command = [&](Child& child, const std::string& line, const std::string& answer) {
    child.WriteLine(line);
    const std::string got = Need(child, "a chat client", std::chrono::seconds(330));
    if (got.rfind(answer, 0) != 0) throw std::runtime_error(t.name() + ": " + line + ": " + got);
    return Words(got);
  };
  // A first stream warms up both clients and the server.
  const uint32_t warm = std::max<uint32_t>(c.window, c.pair_messages / 10);
  command(sender, "stream " + std::to_string(warm) + " " + std::to_string(c.window), "stream ");
  const CpuMeter cpu[3] = {CpuMeter(t.pid()), CpuMeter(sender.pid()), CpuMeter(receiver.pid())};
  const std::vector<std::string> s =
      command(sender, "stream " + std::to_string(c.pair_messages) + " " + std::to_string(c.window),
              "stream ");
  const double seconds = double(std::stoll(s[2]) - std::stoll(s[1])) / 1e9;
  (*f)["pair_rate"] = c.pair_messages / seconds;
  // Which process the rate is bound by: CPU time per message of each.
  PutCpu(f, "pair_cpu_server_us", cpu[0], 1e6 / c.pair_messages);
  PutCpu(f, "pair_cpu_sender_us", cpu[1], 1e6 / c.pair_messages);
  PutCpu(f, "pair_cpu_receiver_us", cpu[2], 1e6 / c.pair_messages);
  const std::vector<std::string> st = command(receiver, "stats", "stats ");
  (*f)["pair_lost"] = double(warm + c.pair_messages) - std::stod(st[1]);
  const uint64_t woken = Wakeups(t.pid());
  std::vector<std::string> rtt = command(sender, "rtt " + std::to_string(c.rtt_samples), "rtt");
  (*f)["rtt_server_wakeups"] = double(Wakeups(t.pid()) - woken) / c.rtt_samples;
  std::vector<int64_t> samples;
  for (size_t i = 1; i < rtt.size(); ++i) samples.push_back(std::stoll(rtt[i]));
  if (samples.size() != c.rtt_samples) throw std::runtime_error(t.name() + ": round trips lost");
  (*f)["rtt_median_us"] = double(Quantile(samples, 0.5)) / 1e3;
  (*f)["rtt_p99_us"] = double(Quantile(samples, 0.99)) / 1e3;
  const std::vector<std::string> se = command(sender, "stats", "stats ");
  (*f)["pair_events"] = std::stod(se[4]) + std::stod(st[4]);
  for (Child* child : {&sender, &receiver}) {
    child->WriteLine("quit");
    child->Wait(std::chrono::seconds(10));
  }
}

// The chat round trips between two raw sessions: the server and the system
// alone, without the library, its transport and its history.
void RunRawRtt(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
               Figures* f) {
  fs::create_directories(work / "raw-rtt");
  Child raw =
      Child::Start({c.loadgen.string(), "--protocol", t.loadgen_protocol(), "--port",
                    std::to_string(t.port()), "--first-user", std::to_string(kLoadFirst),
                    "--sessions", "2", "--password-file", password.string(), "--threads", "1"},
                   work / "raw-rtt", work / "raw-rtt" / "stderr.log");
  if (Need(raw, "the load generator", std::chrono::seconds(60)).rfind("ready", 0) != 0) {
    throw std::runtime_error(t.name() + ": no raw login");
  }
  const uint64_t raw_woken = Wakeups(t.pid());
  raw.WriteLine("rtt " + std::to_string(c.rtt_samples));
  // A round trip that never comes back (a dropped message) is waited for
  // about as long as all of them should take, generously.
  const std::vector<std::string> r =
      Words(Need(raw, "the load generator", std::chrono::seconds(30 + c.rtt_samples / 50)));
  std::vector<int64_t> raw_samples;
  for (size_t i = 1; i < r.size(); ++i) raw_samples.push_back(std::stoll(r[i]));
  if (raw_samples.size() != c.rtt_samples) throw std::runtime_error(t.name() + ": raw round trips");
  (*f)["raw_rtt_median_us"] = double(Quantile(raw_samples, 0.5)) / 1e3;
  (*f)["raw_rtt_server_wakeups"] = double(Wakeups(t.pid()) - raw_woken) / c.rtt_samples;
  (*f)["raw_rtt_p99_us"] = double(Quantile(raw_samples, 0.99)) / 1e3;
  raw.WriteLine("quit");
  raw.Wait(std::chrono::seconds(10));
}

void RunClients(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
                Figures* f) {
  const uint32_t n = c.population.clients;
  std::vector<Child> clients;
  clients.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t user = kClientFirst + i;
    clients.push_back(StartClient(t, c, password, user, work / ("client-" + std::to_string(user)),
                                  {"peer", "--to", std::to_string(PartnerOf(kClientFirst, user))}));
  }
  for (Child& child : clients) {
    if (Need(child, "a chat client", std::chrono::seconds(300)).rfind("ready", 0) != 0) {
      throw std::runtime_error(t.name() + ": a chat client did not log in");
    }
  }
  const std::string stream =
      "stream " + std::to_string(c.client_messages) + " " + std::to_string(c.window);
  const CpuMeter cpu(t.pid());
  for (Child& child : clients) child.WriteLine(stream);
  int64_t first = INT64_MAX;
  int64_t last = 0;
  for (Child& child : clients) {
    const std::vector<std::string> w =
        Words(Need(child, "a chat client", std::chrono::seconds(330)));
    if (w.size() != 3 || w[0] != "stream") throw std::runtime_error(t.name() + ": a stream failed");
    first = std::min<int64_t>(first, std::stoll(w[1]));
    last = std::max<int64_t>(last, std::stoll(w[2]));
  }
  double received = 0;
  double events = 0;
  for (Child& child : clients) {
    child.WriteLine("stats");
    const std::vector<std::string> w =
        Words(Need(child, "a chat client", std::chrono::seconds(30)));
    if (w.size() != 7) throw std::runtime_error(t.name() + ": no statistics");
    received += std::stod(w[1]);
    events += std::stod(w[4]);
  }
  const double expected = double(n) * c.client_messages;
  (*f)["clients_rate"] = expected / (double(last - first) / 1e9);
  PutCpu(f, "clients_cpu_server_us", cpu, 1e6 / expected);
  (*f)["clients_lost"] = expected - received;
  (*f)["clients_events"] = events;
  for (Child& child : clients) child.WriteLine("quit");
  for (Child& child : clients) child.Wait(std::chrono::seconds(10));
}

void RunLoad(const Target& t, const Config& c, const fs::path& work, const fs::path& password,
             Figures* f) {
  const uint32_t n = c.population.sessions;
  const uint64_t before = ResidentBytes(t.pid());
  fs::create_directories(work / "load");
  // All n sessions logged in at once; the load generator's time for it.
  const auto log_in = [&](const std::string& log, Child* load) {
    *load = Child::Start(
        {c.loadgen.string(), "--protocol", t.loadgen_protocol(), "--port", std::to_string(t.port()),
         "--first-user", std::to_string(kLoadFirst), "--sessions", std::to_string(n),
         "--password-file", password.string(), "--threads", std::to_string(c.load_threads)},
        work / "load", work / "load" / log);
    const std::vector<std::string> ready =
        Words(Need(*load, "the load generator", std::chrono::seconds(120 + n / 20)));
    if (ready.size() != 2 || ready[0] != "ready") {
      throw std::runtime_error(t.name() + ": the sessions did not log in (see " +
                               (work / "load" / log).string() + ")");
    }
    return double(std::stoll(ready[1])) / 1e9;
  };
  const CpuMeter cpu_login(t.pid());
  Child load;
  (*f)["load_login_s"] = log_in("stderr.log", &load);
  PutCpu(f, "load_login_cpu_ms", cpu_login, 1e3 / n);
  // Past the server's settling after each login: the sessions are idle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t idle = ResidentBytes(t.pid());
  (*f)["idle_rss_mb"] = double(idle) / 1e6;
  (*f)["base_rss_mb"] = double(before) / 1e6;
  (*f)["session_kb"] = (double(idle) - double(before)) / n / 1e3;
  const CpuMeter cpu(t.pid());
  load.WriteLine("chat " + std::to_string(c.load_pairs) + " " + std::to_string(c.load_messages) +
                 " " + std::to_string(c.load_window));
  const std::vector<std::string> w =
      Words(Need(load, "the load generator", std::chrono::seconds(330)));
  if (w.size() != 6 || w[0] != "chat") throw std::runtime_error(t.name() + ": the chat timed out");
  const double expected = std::stod(w[4]);
  (*f)["load_rate"] = expected / (double(std::stoll(w[2]) - std::stoll(w[1])) / 1e9);
  (*f)["load_lost"] = expected - std::stod(w[3]);
  PutCpu(f, "load_cpu_server_us", cpu, 1e6 / expected);
  (*f)["load_events"] = std::stod(w[5]);
  (*f)["busy_rss_mb"] = double(ResidentBytes(t.pid())) / 1e6;
  load.WriteLine("quit");
  load.Wait(std::chrono::seconds(30));

  // The same sessions log in again, all at once: users whose passwords the
  // server verified a moment ago, as after a restart of a gateway.
  const CpuMeter again(t.pid());
  Child relogin;
  (*f)["load_relogin_s"] = log_in("stderr-relogin.log", &relogin);
  PutCpu(f, "load_relogin_cpu_ms", again, 1e3 / n);
  relogin.WriteLine("quit");
  relogin.Wait(std::chrono::seconds(30));
}

// The password check the server makes at every login, alone: one
// PBKDF2-HMAC-SHA256 with the server's iteration count; median of five.
double HashMs() {
  std::vector<int64_t> times;
  unsigned char out[32];
  const unsigned char salt[16] = {1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    const int64_t start = NowNs();
    PKCS5_PBKDF2_HMAC("bench-password", 14, salt, sizeof salt, int(server::kPasswordIterations),
                      EVP_sha256(), sizeof out, out);
    times.push_back(NowNs() - start);
  }
  return Ms(Median(times));
}

// What failed in the comparison's servers: one line each, for below the table.
std::vector<std::string> g_failures;

Figures Measure(Target& t, const Config& c, const fs::path& work, const fs::path& password) {
  Figures f;
  fs::create_directories(work);
  std::fprintf(stderr, "[%s] starting the server\n", t.name().c_str());
  t.Prepare(c, work, password);
  t.Launch(c, work);
  const auto wanted = [&](const char* scenario) {
    return c.scenarios.empty() || c.scenarios.find(scenario) != std::string::npos;
  };
  // Ours must pass every scenario: a failure ends the run. Another server
  // that fails one (a stanza it dropped, say) leaves that scenario's figures
  // out, is started afresh, and goes on with the next.
  const bool ours = t.name() == "vexa" || t.name() == "vexa-tls" || t.name() == "relay";
  const auto run = [&](const char* scenario, const std::function<void()>& body) {
    if (ours) return body();
    try {
      body();
    } catch (const std::exception& e) {
      g_failures.push_back(t.name() + " in " + work.filename().string() + ", " + scenario + ": " +
                           e.what());
      std::fprintf(stderr, "[%s] %s failed: %s\n", t.name().c_str(), scenario, e.what());
      t.Stop();
      t.Launch(c, work);
    }
  };
  try {
    if (wanted("login")) {
      std::fprintf(stderr, "[%s] login\n", t.name().c_str());
      if (t.library_clients()) run("login", [&] { RunLogin(t, c, work, password, &f); });
      if (t.raw_clients()) run("raw login", [&] { RunHandshake(t, c, work, password, &f); });
    }
    if (wanted("pair")) {
      std::fprintf(stderr, "[%s] chat pair\n", t.name().c_str());
      if (t.library_clients()) run("chat pair", [&] { RunPair(t, c, work, password, &f); });
      if (t.raw_clients()) run("raw round trips", [&] { RunRawRtt(t, c, work, password, &f); });
    }
    if (wanted("clients") && t.library_clients()) {
      std::fprintf(stderr, "[%s] %u clients\n", t.name().c_str(), c.population.clients);
      run("clients", [&] { RunClients(t, c, work, password, &f); });
    }
    if (wanted("load") && t.raw_clients()) {
      // A fresh server, so that its memory before the sessions holds nothing
      // left over from the scenarios before.
      std::fprintf(stderr, "[%s] restarting the server\n", t.name().c_str());
      t.Stop();
      t.Launch(c, work);
      std::fprintf(stderr, "[%s] %u sessions\n", t.name().c_str(), c.population.sessions);
      run("load", [&] { RunLoad(t, c, work, password, &f); });
    }
  } catch (...) {
    t.Stop();
    throw;
  }
  t.Stop();
  return f;
}

// --- The table ---

std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string Thousands(double v) {
  std::string digits = std::to_string(int64_t(v + 0.5));
  for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(size_t(i), ",");
  return digits;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Each server's figures over the rounds: the median of every figure and its
// range.
struct Summary {
  Figures median, low, high;
  size_t rounds = 0;
};

Summary Summarize(const std::vector<Figures>& rounds) {
  Summary out;
  out.rounds = rounds.size();
  std::map<std::string, std::vector<double>> values;
  for (const Figures& f : rounds) {
    for (const auto& [key, v] : f) values[key].push_back(v);
  }
  for (auto& [key, v] : values) {
    std::sort(v.begin(), v.end());
    // The lower median of an even count: a figure that was measured.
    out.median[key] = v[(v.size() - 1) / 2];
    out.low[key] = v.front();
    out.high[key] = v.back();
  }
  return out;
}

// The column heading of a server.
std::string Heading(const std::string& name) {
  static const std::map<std::string, std::string> kHeadings = {
      {"vexa", "vexa-server + library"},
      {"prosody-plain", "prosody, plain passwords"},
      {"prosody-hashed", "prosody, hashed passwords"},
      {"ejabberd", "ejabberd, SCRAM, SQLite"},
      {"relay", "relay (the limit)"},
  };
  const auto it = kHeadings.find(name);
  return it == kHeadings.end() ? name : it->second;
}

// Every figure of every server in `columns` (the first is vexa when it ran),
// medians with their ranges over the rounds, then vexa's figures divided by
// each other server's.
void PrintTable(const Config& c, const std::map<std::string, Summary>& runs,
                const std::vector<std::string>& columns) {
  enum class Kind { kMs, kUs, kRate, kCount, kMb, kKb, kSec, kPlain };
  const auto format = [](Kind kind, double d, bool unit) {
    std::string text;
    const char* suffix = "";
    switch (kind) {
      case Kind::kMs:
        text = Fixed(d, d < 10 ? 2 : 1), suffix = " ms";
        break;
      case Kind::kUs:
        text = Fixed(d, d < 10 ? 2 : 1), suffix = " µs";
        break;
      case Kind::kRate:
        text = Thousands(d), suffix = " msg/s";
        break;
      case Kind::kCount:
        text = Thousands(d);
        break;
      case Kind::kMb:
        text = Fixed(d, 1), suffix = " MB";
        break;
      case Kind::kKb:
        text = Fixed(d, 1), suffix = " kB";
        break;
      case Kind::kSec:
        text = Fixed(d, 2), suffix = " s";
        break;
      case Kind::kPlain:
        text = Fixed(d, 1);
        break;
    }
    return unit ? text + suffix : text;
  };
  struct Row {
    std::string label;
    std::string key;
    Kind kind;
    std::string ratio_key;  // the other server's figure vexa's is divided by
    std::string target;
  };
  const std::string contacts = Thousands(c.population.hub_contacts);
  const std::string sessions = Thousands(c.population.sessions);
  const std::vector<Row> rows = {
      {"Login, " + contacts +
           " contacts, from the server (to OnUserDataReady; XMPP: to the roster)",
       "login_server_ms", Kind::kMs, "roster_fetch_ms", "<= 0.1x the roster fetch, <= 35 ms"},
      {"XMPP: the roster request's round trip alone", "roster_fetch_ms", Kind::kMs, "", ""},
      {"Login from local files (XMPP: cached roster, version unchanged)", "login_local_ms",
       Kind::kMs, "login_local_ms", "< 5 ms"},
      {"Login alone, no account data (raw client: connect, log in; XMPP: SASL, bind)",
       "handshake_ms", Kind::kMs, "handshake_ms", ""},
      {"  server CPU per login", "handshake_cpu_ms", Kind::kMs, "handshake_cpu_ms", ""},
      {"Re-login of a user verified a moment ago (raw client: connect, log in)", "relogin_ms",
       Kind::kMs, "relogin_ms", ""},
      {"  server CPU per re-login", "relogin_cpu_ms", Kind::kMs, "relogin_cpu_ms", "<= 3 ms"},
      {"The server's password check alone (PBKDF2-HMAC-SHA256, " +
           Thousands(server::kPasswordIterations) + " iterations)",
       "hash_ms", Kind::kMs, "", ""},
      {"Chat, one client to another, both logging: rate (" + Thousands(c.pair_messages) + ")",
       "pair_rate", Kind::kRate, "pair_rate", ">= 10x, >= 60,000 msg/s"},
      {"  CPU per message: server", "pair_cpu_server_us", Kind::kUs, "pair_cpu_server_us", ""},
      {"  CPU per message: sending client", "pair_cpu_sender_us", Kind::kUs, "pair_cpu_sender_us",
       ""},
      {"  CPU per message: receiving client", "pair_cpu_receiver_us", Kind::kUs,
       "pair_cpu_receiver_us", ""},
      {"Chat round trip, median (" + Thousands(c.rtt_samples) + ")", "rtt_median_us", Kind::kUs,
       "rtt_median_us", "<= 0.2x, <= 100 µs"},
      {"Chat round trip, 99th percentile", "rtt_p99_us", Kind::kUs, "rtt_p99_us", ""},
      {"  server thread wake-ups per round trip", "rtt_server_wakeups", Kind::kPlain,
       "rtt_server_wakeups", ""},
      {"Round trip between two raw sessions (no library, no history): median", "raw_rtt_median_us",
       Kind::kUs, "raw_rtt_median_us", ""},
      {"  the same: 99th percentile", "raw_rtt_p99_us", Kind::kUs, "raw_rtt_p99_us", ""},
      {"  server thread wake-ups per raw round trip", "raw_rtt_server_wakeups", Kind::kPlain,
       "raw_rtt_server_wakeups", ""},
      {"Chat pair: messages lost or refused", "pair_lost", Kind::kCount, "", "0"},
      {Thousands(c.population.clients) + " clients chatting in pairs: rate (" +
           Thousands(c.client_messages) + " each)",
       "clients_rate", Kind::kRate, "clients_rate", ""},
      {"  server CPU per message", "clients_cpu_server_us", Kind::kUs, "clients_cpu_server_us", ""},
      {Thousands(c.population.clients) + " clients: messages lost", "clients_lost", Kind::kCount,
       "", "0"},
      {sessions + " raw sessions: time to log them all in", "load_login_s", Kind::kSec,
       "load_login_s", ""},
      {"  server CPU per login", "load_login_cpu_ms", Kind::kMs, "load_login_cpu_ms", ""},
      {"  the same sessions logging in again", "load_relogin_s", Kind::kSec, "load_relogin_s",
       "<= 0.2x the first"},
      {"  server CPU per re-login", "load_relogin_cpu_ms", Kind::kMs, "load_relogin_cpu_ms", ""},
      {"Server memory before them (RSS)", "base_rss_mb", Kind::kMb, "", ""},
      {"Server memory with " + sessions + " idle sessions (RSS)", "idle_rss_mb", Kind::kMb,
       "idle_rss_mb", "< 200 MB"},
      {"  per idle session", "session_kb", Kind::kKb, "session_kb", ""},
      {Thousands(c.load_pairs) + " pairs of them chatting: rate (" + Thousands(c.load_messages) +
           " each way)",
       "load_rate", Kind::kRate, "load_rate", ""},
      {"  server CPU per message", "load_cpu_server_us", Kind::kUs, "load_cpu_server_us", ""},
      {Thousands(c.load_pairs) + " pairs: messages lost", "load_lost", Kind::kCount, "", "0"},
      {"Server memory while they chat (RSS)", "busy_rss_mb", Kind::kMb, "busy_rss_mb", ""},
  };
  const size_t rounds = runs.begin()->second.rounds;
  std::printf("\nServer benchmark%s: %u cores, %zu round%s%s\n\n",
              c.brief ? " (brief run: small counts, figures not meaningful)" : "",
              std::thread::hardware_concurrency(), rounds, rounds == 1 ? "" : "s",
              rounds == 1 ? "" : " in rotated order; medians, ranges in brackets");
  std::printf("| Figure |");
  for (const std::string& name : columns) std::printf(" %s |", Heading(name).c_str());
  std::printf(" Target |\n|---|");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("---|\n");
  const auto has = [&](const std::string& name, const std::string& key) {
    return !key.empty() && runs.at(name).median.count(key) != 0;
  };
  for (const Row& r : rows) {
    bool any = false;
    for (const std::string& name : columns) any = any || has(name, r.key);
    if (!any) continue;
    std::printf("| %s |", r.label.c_str());
    for (const std::string& name : columns) {
      std::string cell;
      if (has(name, r.key)) {
        const Summary& sum = runs.at(name);
        cell = format(r.kind, sum.median.at(r.key), true);
        if (sum.rounds > 1) {
          cell += " (" + format(r.kind, sum.low.at(r.key), false) + " to " +
                  format(r.kind, sum.high.at(r.key), false) + ")";
        }
      }
      std::printf(" %s |", cell.c_str());
    }
    std::printf(" %s |\n", r.target.c_str());
  }
  std::printf("\n");
  if (columns.empty() || columns.front() != "vexa" || columns.size() < 2) return;

  std::printf("vexa's figures divided by each other server's (medians)\n\n| Figure |");
  for (size_t i = 1; i < columns.size(); ++i) {
    std::printf(" vexa / %s |", Heading(columns[i]).c_str());
  }
  std::printf("\n|---|");
  for (size_t i = 1; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Row& r : rows) {
    if (!has("vexa", r.key) || r.ratio_key.empty()) continue;
    std::string line = "| " + r.label + " |";
    bool any = false;
    for (size_t i = 1; i < columns.size(); ++i) {
      std::string cell;
      if (has(columns[i], r.ratio_key) && runs.at(columns[i]).median.at(r.ratio_key) > 0) {
        cell = Fixed(runs.at("vexa").median.at(r.key) / runs.at(columns[i]).median.at(r.ratio_key),
                     2) +
               "x";
        any = true;
      }
      line += " " + cell + " |";
    }
    if (any) std::printf("%s\n", line.c_str());
  }
  std::printf("\n");
}

// The figures over TLS beside those over plain TCP from the same run, with
// TLS/plain and the goals of TLS.
void PrintTlsTable(const Config& c, const Figures& plain, const Figures& tls) {
  struct Row {
    std::string label;
    std::string key;
    int digits;
    std::string unit;
    std::string goal;
  };
  const std::vector<Row> rows = {
      {"Connect to OnConnectState(2) (TLS: the handshake too)", "connect_ms", 2, "ms", ""},
      {"Login from the server, " + Thousands(c.population.hub_contacts) + " contacts",
       "login_server_ms", 1, "ms", ""},
      {"  connect and login together", "connect_login_ms", 1, "ms", ""},
      {"Login from local files", "login_local_ms", 2, "ms", ""},
      {"Chat, one client to another: rate", "pair_rate", 0, "msg/s", ">= 0.8x"},
      {"  CPU per message: server", "pair_cpu_server_us", 1, "µs", ""},
      {"  CPU per message: sending client", "pair_cpu_sender_us", 1, "µs", ""},
      {"  CPU per message: receiving client", "pair_cpu_receiver_us", 1, "µs", ""},
      {"Chat round trip, median", "rtt_median_us", 1, "µs", "<= 1.2x"},
      {"Chat round trip, 99th percentile", "rtt_p99_us", 1, "µs", ""},
      {"  server thread wake-ups per round trip", "rtt_server_wakeups", 1, "", ""},
      {Thousands(c.population.clients) + " clients chatting in pairs: rate", "clients_rate", 0,
       "msg/s", ""},
      {"  server CPU per message", "clients_cpu_server_us", 1, "µs", ""},
  };
  std::printf("vexa-server and the library over TLS beside plain TCP (same run)%s\n\n",
              c.brief ? " (brief run: figures not meaningful)" : "");
  std::printf("| Figure | plain TCP | TLS | TLS/plain | Goal |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const auto p = plain.find(r.key);
    const auto t = tls.find(r.key);
    if (p == plain.end() || t == tls.end()) continue;
    const auto show = [&](double v) {
      return (r.digits == 0 ? Thousands(v) : Fixed(v, r.digits)) + " " + r.unit;
    };
    const std::string ratio = p->second > 0 ? Fixed(t->second / p->second, 2) + "x" : "";
    std::printf("| %s | %s | %s | %s | %s |\n", r.label.c_str(), show(p->second).c_str(),
                show(t->second).c_str(), ratio.c_str(), r.goal.c_str());
  }
  std::printf("\n");
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  using namespace vexa::bench;
  const Config c = Parse(argc, argv);
  const std::string load_at_start = LoadAverage();
  // Both ends of many sessions need descriptors; children inherit the limit.
  const uint64_t limit = RaiseFileLimit(c.population.sessions * 2 + 4096);
  if (limit < c.population.sessions + 1024) {
    std::fprintf(stderr, "vexa_server_bench: %llu descriptors are not enough for %u sessions\n",
                 static_cast<unsigned long long>(limit), c.population.sessions);
    return 1;
  }
  std::unique_ptr<ScratchDir> scratch_dir;
  try {
    scratch_dir = std::make_unique<ScratchDir>(c.dir);
    ScratchDir& scratch = *scratch_dir;
    if (c.keep) {
      scratch.Keep();
      std::fprintf(stderr, "working in %s\n", scratch.path().c_str());
    }
    const fs::path password = scratch.path() / "password";
    std::ofstream(password) << "bench-password-1\n";

    std::vector<std::unique_ptr<Target>> targets;
    if (c.vexa) {
      targets.push_back(std::make_unique<VexaTarget>(false));
      if (c.tls) targets.push_back(std::make_unique<VexaTarget>(true));
    }
    if (c.xmpp) {
      targets.push_back(std::make_unique<ProsodyTarget>(false));
      targets.push_back(std::make_unique<ProsodyTarget>(true));
    }
    if (!c.ejabberd_setup.empty()) targets.push_back(std::make_unique<EjabberdTarget>());
    if (c.relay) targets.push_back(std::make_unique<RelayTarget>());
    // Round r starts with the r-th server, so that none is always measured
    // first (on a cold machine) or last.
    std::map<std::string, std::vector<Figures>> measured;
    std::vector<std::string> loads;
    for (uint32_t round = 0; round < c.rounds; ++round) {
      loads.push_back(LoadAverage());
      for (size_t i = 0; i < targets.size(); ++i) {
        Target& t = *targets[(i + round) % targets.size()];
        const fs::path work = scratch.path() / (t.name() + "-" + std::to_string(round + 1));
        measured[t.name()].push_back(Measure(t, c, work, password));
      }
    }
    if (c.vexa) measured["vexa"].front()["hash_ms"] = HashMs();
    std::map<std::string, Summary> runs;
    for (const auto& [name, rounds] : measured) runs[name] = Summarize(rounds);
    std::vector<std::string> columns;
    for (const char* name : {"vexa", "prosody-plain", "prosody-hashed", "ejabberd", "relay"}) {
      if (runs.count(name)) columns.push_back(name);
    }
    PrintTable(c, runs, columns);
    if (c.vexa && c.tls) PrintTlsTable(c, runs["vexa"].median, runs["vexa-tls"].median);
    std::printf("Load average (1, 5, 15 minutes): %s at the start;", load_at_start.c_str());
    for (size_t r = 0; r < loads.size(); ++r) {
      std::printf(" %s at round %zu;", loads[r].c_str(), r + 1);
    }
    std::printf(" %s at the end\n\n", LoadAverage().c_str());
    for (const std::string& failure : g_failures)
      std::printf("Not measured: %s\n", failure.c_str());
    if (!g_failures.empty()) std::printf("\n");
    const auto lost_in = [](Figures f) {
      return f["pair_lost"] != 0 || f["clients_lost"] != 0 || f["load_lost"] != 0 ||
             f["pair_events"] != 0 || f["clients_events"] != 0 || f["load_events"] != 0;
    };
    bool lost = false;
    for (const char* ours : {"vexa", "vexa-tls", "relay"}) {
      for (const Figures& f : measured[ours]) lost = lost || lost_in(f);
    }
    if (lost) {
      std::fprintf(stderr, "vexa_server_bench: messages were lost or refused\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa_server_bench: %s\n", e.what());
    // The logs of a failed run stay.
    if (scratch_dir != nullptr) {
      scratch_dir->Keep();
      std::fprintf(stderr, "vexa_server_bench: logs kept in %s\n", scratch_dir->path().c_str());
    }
    return 1;
  }
  return 0;
}
