// serve --metrics as a monitor sees it, over HTTP from outside the process:
// the figures of /metrics move as an end-to-end session of library hosts
// does (logins good and bad, contacts asked, chat routed, stored for an
// offline user and refused, connections over the cap, what waits in the
// outbox); and /healthz answers 503 while the server starts (its database
// held by another writer), 200 once it serves, 503 while its database does
// not take work and again while it stops.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_process.h"
#include "tests/e2e/server_test_fixture.h"
#include "tests/e2e/unstarted_server_test.h"
#include "tests/server/raw_client.h"
#include "vexa/codes.h"

namespace vexa::testing {
namespace {

using server::testing::RawClient;
using server::testing::TlsOptions;
using ::testing::HasSubstr;

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// GET `path` from 127.0.0.1:port over HTTP/1.0, bounded in time.
HttpAnswer HttpGet(uint16_t port, const std::string& path) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      char buffer[8192];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(text.c_str() + text.find(' ') + 1);
  answer.body = text.substr(head_end + 4);
  return answer;
}

// One sample of the text format: its name, labels and value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

std::vector<Sample> ParseSamples(const std::string& text) {
  std::vector<Sample> samples;
  static const std::regex line_form(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$)");
  static const std::regex label_form(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)",?)re");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.empty() || line[0] == '#' || !std::regex_match(line, m, line_form)) continue;
    Sample sample;
    sample.name = m[1];
    const std::string labels = m[3];
    for (std::sregex_iterator it(labels.begin(), labels.end(), label_form), end; it != end; ++it) {
      sample.labels[(*it)[1]] = (*it)[2];
    }
    sample.value = std::strtod(m[4].str().c_str(), nullptr);
    samples.push_back(std::move(sample));
  }
  return samples;
}

// A scrape of /metrics, looked up by name and labels.
class Scrape {
 public:
  Scrape() = default;
  explicit Scrape(const std::string& body) : body_(body), samples_(ParseSamples(body)) {}

  // The value of the one sample of `name` that has `labels` (among others);
  // nothing when none or several do.
  std::optional<double> Find(const std::string& name,
                             const std::map<std::string, std::string>& labels = {}) const {
    std::optional<double> found;
    for (const Sample& sample : samples_) {
      if (sample.name != name) continue;
      bool match = true;
      for (const auto& [key, value] : labels) {
        const auto it = sample.labels.find(key);
        match = match && it != sample.labels.end() && it->second == value;
      }
      if (!match) continue;
      if (found) return std::nullopt;
      found = sample.value;
    }
    return found;
  }
  // The same, -1 when absent (which no figure is).
  double Get(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    return Find(name, labels).value_or(-1);
  }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::vector<Sample> samples_;
};

// The port of the metrics endpoint, from the server's log line, once it is
// there (bounded).
uint16_t MetricsPort(const ServerProcess& server) {
  static const std::regex said(R"(metrics on 127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 1000; ++i) {
    const std::string log = server.Log();
    std::smatch m;
    if (std::regex_search(log, m, said)) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Waits (bounded) until `done` holds for a fresh answer of `path`; returns
// the last answer.
HttpAnswer WaitForAnswer(uint16_t port, const std::string& path,
                         const std::function<bool(const HttpAnswer&)>& done) {
  HttpAnswer answer;
  for (int i = 0; i < 200; ++i) {
    answer = HttpGet(port, path);
    if (done(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

// Another writer on the server's database: holds its write lock from Hold
// to Release, as an administration command or a stuck tool might.
class DatabaseWriter {
 public:
  explicit DatabaseWriter(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~DatabaseWriter() {
    Release();
    sqlite3_close(db_);
  }
  bool Hold() {
    return db_ != nullptr &&
           sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void Release() {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// The health through a start held by the database, serving, the database
// held past the server's wait, and a stop held by it too.
using ServerHealthTest = UnstartedServerTest;

TEST_F(ServerHealthTest, HealthIs503WhileStartingStoppingOrWithoutTheDatabaseAnd200Serving) {
  DatabaseWriter writer(server_->db().string());
  // The server's start waits for the lock (its first write, every user
  // offline), its endpoint up already.
  ASSERT_TRUE(writer.Hold());
  std::future<bool> started = std::async(std::launch::async, [this] {
    return server_->Start({"--metrics", "127.0.0.1:0"});
  });
  const uint16_t port = MetricsPort(*server_);
  ASSERT_NE(port, 0) << server_->Log();
  HttpAnswer health = HttpGet(port, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "starting\n");
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "not listening yet";
  writer.Release();
  ASSERT_TRUE(started.get()) << server_->first_line();

  health = HttpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "serving\n");
  EXPECT_EQ(Scrape(HttpGet(port, "/metrics").body).Get("vexa_health", {{"state", "serving"}}), 1);

  // Held past the server's wait (5 s): the committer's batches cannot
  // begin, and the server is no use to anyone.
  ASSERT_TRUE(writer.Hold());
  health = WaitForAnswer(port, "/healthz", [](const HttpAnswer& a) { return a.status != 200; });
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "database unreachable\n");
  EXPECT_EQ(Scrape(HttpGet(port, "/metrics").body)
                .Get("vexa_health", {{"state", "database unreachable"}}),
            1);
  writer.Release();
  health = WaitForAnswer(port, "/healthz", [](const HttpAnswer& a) { return a.status == 200; });
  EXPECT_EQ(health.status, 200) << "serving again once a batch commits";

  // The stop waits for what the committer holds, which waits for the lock.
  ASSERT_TRUE(writer.Hold());
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  health = WaitForAnswer(port, "/healthz", [](const HttpAnswer& a) { return a.status != 200; });
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "stopping\n");
  writer.Release();
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(HttpGet(port, "/healthz").status, 0) << "gone with the process";
}

TEST_F(ServerHealthTest, AnAddressThatCannotBeServedStopsTheStart) {
  // Taken by a listener of the test's.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  for (const std::string& bad : {taken, std::string("example.test:9100")}) {
    std::string err;
    EXPECT_NE(server_->Admin({"serve", "--plain", "--metrics", bad}, "", nullptr, &err), 0) << bad;
    EXPECT_THAT(err, HasSubstr("metrics")) << bad;
  }
  ::close(fd);
}

class ServerMetricsTest : public ServerEndToEndTest {
 protected:
  // The fixture's server again, with the endpoint, a memory budget of its
  // own and a cap of two connections not logged in from one address.
  void Restart() {
    ASSERT_EQ(server_->Stop(SIGTERM), 0);
    ASSERT_TRUE(server_->Start({"--metrics", "127.0.0.1:0", "--memory-budget", "64",
                                "--max-unauthenticated-per-address", "2"}))
        << server_->first_line();
    port_ = MetricsPort(*server_);
    ASSERT_NE(port_, 0) << server_->Log();
  }
  Scrape Take() {
    const HttpAnswer answer = HttpGet(port_, "/metrics");
    EXPECT_EQ(answer.status, 200);
    return Scrape(answer.body);
  }
  // Scrapes until `done` holds (bounded); returns the last scrape.
  Scrape TakeWhen(const std::function<bool(const Scrape&)>& done) {
    Scrape scrape;
    for (int i = 0; i < 200; ++i) {
      scrape = Take();
      if (done(scrape)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return scrape;
  }
  // Waits for the chat event `code` about `about` on `host`.
  static bool WaitForChatEvent(LibraryHost* host, uint32_t code, uint32_t about) {
    return host->WaitFor([&](const std::vector<HostEvent>& events) {
      for (const HostEvent& e : events) {
        if (e.kind == HostEvent::kChatEvent && e.value == code && e.id == about) return true;
      }
      return false;
    });
  }

  uint16_t port_ = 0;
};

TEST_F(ServerMetricsTest, TheFiguresMoveAsTheSessionDoes) {
  Restart();
  const Scrape before = Take();
  EXPECT_EQ(before.Get("vexa_build_info", {{"version", VEXA_VERSION}}), 1) << before.body();
  EXPECT_EQ(before.Get("vexa_memory_budget_limit_bytes"), 64.0 * 1024 * 1024);
  EXPECT_EQ(before.Get("vexa_sessions"), 0);
  EXPECT_GT(before.Get("process_cpu_seconds_total"), 0);
  EXPECT_GT(before.Get("process_resident_memory_bytes"), 1 << 20);

  // ann and bob online and contacts; a wrong password for ann.
  LibraryHost* ann = LogIn(kAnn);
  LibraryHost* bob = LogIn(kBob);
  ASSERT_TRUE(ann && bob);
  MakeContacts(ann, kAnn, bob, kBob);
  LibraryHost* wrong = Connect();
  ASSERT_NE(wrong, nullptr);
  ASSERT_TRUE(wrong->Login(kAnn, "not it"));
  ASSERT_TRUE(WaitForChatEvent(wrong, VexaChatEvent::LoginWrongCredentials, kAnn));

  // A message routed to bob; one refused (not a contact).
  ASSERT_TRUE(ann->Say(kBob, "hello bob"));
  ASSERT_TRUE(bob->WaitForCount(HostEvent::kChat, 1));
  ASSERT_TRUE(ann->Say(kCy, "not yet a contact"));
  ASSERT_TRUE(WaitForChatEvent(ann, VexaChatEvent::NotContact, kCy));

  // cy becomes a contact and goes; the next message waits for her.
  {
    std::unique_ptr<ChildProcess> cy = StartChild(kCy, /*accept=*/true);
    ASSERT_TRUE(ann->client()->AddContact(kCy));
    ASSERT_TRUE(cy->WaitForLine("updated 1001"));
    ASSERT_TRUE(ann->WaitFor([](const std::vector<HostEvent>& events) {
      for (const HostEvent& e : events) {
        if (e.kind == HostEvent::kUpdated && e.id == kCy) return true;
      }
      return false;
    }));
    cy->Stop(SIGKILL);
  }
  ASSERT_TRUE(ann->WaitFor([](const std::vector<HostEvent>& events) {
    for (const HostEvent& e : events) {
      if (e.kind == HostEvent::kRelayValue && e.id == kCy && e.value == 0) return true;
    }
    return false;
  })) << "cy is offline";
  const std::string later = "for cy, later";
  ASSERT_TRUE(ann->Say(kCy, later));
  ASSERT_TRUE(WaitForChatEvent(ann, VexaChatEvent::Queued, kCy));

  // Once the refused login's connection has gone: ann and bob.
  const Scrape after = TakeWhen([](const Scrape& s) { return s.Get("vexa_sessions") == 2; });
  const auto moved = [&](const std::string& name,
                         const std::map<std::string, std::string>& labels = {}) {
    return after.Get(name, labels) - before.Get(name, labels);
  };
  EXPECT_EQ(after.Get("vexa_sessions_logged_in"), 2) << after.body();
  EXPECT_EQ(after.Get("vexa_sessions_not_logged_in"), 0);
  EXPECT_EQ(moved("vexa_logins_total", {{"result", "accepted"}}), 3) << "ann, bob and cy";
  EXPECT_EQ(moved("vexa_logins_total", {{"result", "wrong_credentials"}}), 1);
  EXPECT_EQ(moved("vexa_logins_total", {{"result", "throttled"}}), 0);
  EXPECT_EQ(moved("vexa_contact_requests_total", {{"answer", "passed_on"}}), 2);
  EXPECT_EQ(moved("vexa_messages_taken_total"), 2) << "not the one refused before it was taken";
  EXPECT_EQ(moved("vexa_messages_routed_total"), 1);
  EXPECT_EQ(moved("vexa_messages_stored_total"), 1);
  EXPECT_EQ(moved("vexa_messages_refused_total", {{"code", "2"}, {"reason", "not_contact"}}), 1);
  EXPECT_EQ(moved("vexa_messages_refused_total", {{"reason", "recipient_full"}}), 0);
  EXPECT_EQ(moved("vexa_outbox_messages"), 1);
  EXPECT_GT(moved("vexa_outbox_bytes"), static_cast<double>(later.size()));
  // Every login, contact and stored message went through storage batches,
  // each counted and timed.
  EXPECT_GE(moved("vexa_storage_batch_jobs_count"), 8);
  EXPECT_EQ(after.Get("vexa_storage_batch_jobs_count"),
            after.Get("vexa_storage_batch_seconds_count"));
  EXPECT_EQ(after.Get("vexa_storage_batch_jobs_bucket", {{"le", "+Inf"}}),
            after.Get("vexa_storage_batch_jobs_count"));
  EXPECT_GE(after.Get("vexa_send_queue_bytes"), 0);
  EXPECT_GE(after.Get("vexa_memory_budget_used_bytes"), 0);
  EXPECT_GE(moved("process_cpu_seconds_total"), 0);

  // Two connections from another address that do not log in; a third is
  // over its cap.
  TlsOptions tls;
  tls.ca_file = server_->ca_file();
  RawClient idle[3];
  for (RawClient& client : idle) {
    ASSERT_TRUE(client.Connect(server_->port(), 0, "127.0.0.2"));
  }
  ASSERT_TRUE(idle[0].StartTls(tls));
  ASSERT_TRUE(idle[1].StartTls(tls));
  EXPECT_TRUE(idle[2].WaitForClose()) << "refused";
  const Scrape capped = TakeWhen([](const Scrape& s) {
    return s.Get("vexa_connections_refused_total") >= 1 && s.Get("vexa_sessions") == 4;
  });
  EXPECT_EQ(
      capped.Get("vexa_connections_refused_total") - before.Get("vexa_connections_refused_total"),
      1);
  EXPECT_EQ(capped.Get("vexa_sessions_not_logged_in"), 2) << capped.body();
  EXPECT_EQ(capped.Get("vexa_sessions_logged_in"), 2);
}

}  // namespace
}  // namespace vexa::testing
