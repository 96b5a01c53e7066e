// The server as its own process under abuse, with raw clients: a contact
// that floods a user who does not read; many such pairs at once, against the
// server's memory budget; a recipient that stops reading and resets; two
// logins of one account at once; a disk that fills up while two users work
// on it.
//
// The disk is a small tmpfs mounted in a mount namespace of the server's own
// (`unshare --mount`), which needs root, as CI has; elsewhere that test is
// skipped. The namespace and its tmpfs end with the server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/e2e/server_process.h"
#include "tests/server/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tools/drive/process.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::RawClient;
using server::testing::RawFrame;

constexpr uint32_t kAnn = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kCy = 1003;

std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::string Password(uint32_t id) {
  return "pw" + std::to_string(id);
}

std::string Login(uint32_t id) {
  std::string password = Password(id);
  password.resize(64, '\0');
  return U32(id) + password + U32(1);
}

// A chat message to `to`: the number `n` in six digits, then `size` dots.
std::string Chat(uint32_t to, uint32_t n, size_t size) {
  char number[16];
  std::snprintf(number, sizeof number, "%06u", n);
  return U32(1) + U32(0) + U32(to) + std::string(24, '\0') + number + std::string(size, '.') +
         std::string(1, '\0');
}

// The number a message of Chat carries.
uint32_t NumberOf(const RawFrame& frame) {
  return uint32_t(std::stoul(frame.payload.substr(server::kChatHeadSize, 6)));
}

// A database with the users (cheaply hashed passwords) and contacts given.
void Prepare(const fs::path& db, const std::vector<uint32_t>& users,
             const std::vector<std::pair<uint32_t, uint32_t>>& contacts) {
  std::unique_ptr<server::Storage> storage = server::OpenSqliteStorage(db.string());
  for (const uint32_t id : users) {
    ASSERT_TRUE(storage->AddUser(server::MakeProfile(id, "u" + std::to_string(id)),
                                 server::HashPassword(Password(id), 1000)));
  }
  for (const auto& [a, b] : contacts) {
    storage->AddContact(a, b, server::ContactHead{});
    storage->AddContact(b, a, server::ContactHead{});
  }
}

// `vexa-server serve` on a free port, its log in a file.
// A line of /proc/PID/status in kB ("VmHWM", "VmRSS"), as bytes; 0 if none.
uint64_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

class ServerChild {
 public:
  bool Start(std::vector<std::string> argv, const fs::path& log,
             std::vector<std::string> env = {}) {
    log_ = log;
    drive::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.pipe_stdin = false;
    options.stderr_path = log.string();
    std::string error;
    process_ = drive::Process::Start(options, &error);
    if (process_ == nullptr) {
      ADD_FAILURE() << error;
      return false;
    }
    const std::optional<std::string> line = process_->ReadLine(drive::In(30));
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "the server did not start: " << (line ? *line : "") << "\n" << Log();
      return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
    return true;
  }
  // SIGTERM and the exit status (-1 when it had to be killed).
  int Stop() {
    if (process_ == nullptr) return -1;
    process_->Signal(SIGTERM);
    const std::optional<int> status = process_->Wait(drive::In(30));
    if (!status) process_->Kill();
    process_.reset();
    return status.value_or(-1);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_ != nullptr ? process_->pid() : -1; }
  std::string Log() const { return ReadBytes(log_); }

 private:
  std::unique_ptr<drive::Process> process_;
  fs::path log_;
  uint16_t port_ = 0;
};

class ServerAbuseTest : public ::testing::Test {
 protected:
  // Starts `serve` on db() with the arguments after ours; over TLS with a
  // local authority of the directory's when `tls`.
  bool StartServer(std::vector<std::string> extra = {}, bool tls = false,
                   std::vector<std::string> env = {}) {
    tls_ = tls;
    std::vector<std::string> argv = {VEXA_SERVER_BIN, "serve", "--listen",
                                     "127.0.0.1:0",   "--db",  db().string()};
    if (tls) {
      const fs::path pki = dir_.path() / "pki";
      std::string out;
      if (RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", pki.string()}, "", &out) != 0) {
        ADD_FAILURE() << "tls init: " << out;
        return false;
      }
      argv.insert(argv.end(), {"--tls-cert", (pki / "server.pem").string(), "--tls-key",
                               (pki / "server.key").string()});
    } else {
      argv.push_back("--plain");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return server_.Start(std::move(argv), dir_.path() / "server.log", std::move(env));
  }
  fs::path db() const { return dir_.path() / "server.db"; }

  std::unique_ptr<RawClient> Open(int receive_buffer = 0) {
    auto client = std::make_unique<RawClient>();
    EXPECT_TRUE(client->Connect(server_.port(), receive_buffer));
    if (tls_) {
      server::testing::TlsOptions options;
      options.ca_file = dir_.path() / "pki" / "ca.pem";
      std::string error;
      EXPECT_TRUE(client->StartTls(options, &error)) << error;
    }
    return client;
  }
  std::unique_ptr<RawClient> LogIn(uint32_t id, int receive_buffer = 0) {
    std::unique_ptr<RawClient> client = Open(receive_buffer);
    EXPECT_TRUE(client->Send(MainType::Account, 1, Login(id)));
    const std::optional<RawFrame> reply = client->ReadPair(MainType::Account, 1);
    EXPECT_TRUE(reply.has_value()) << "no reply to the login of " << id;
    if (reply) {
      EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::Accepted) << id;
    }
    return client;
  }
  // The messages waiting for `user`, as `user outbox` shows them.
  size_t WaitingFor(uint32_t user) {
    std::string shown;
    if (Admin({"user", "outbox", "--id", std::to_string(user)}, &shown) != 0) return 0;
    const size_t total = shown.find("total: ");
    return total == std::string::npos ? 0 : std::stoul(shown.substr(total + 7));
  }
  // `vexa-server ARGS --db DB`; its output in *out.
  int Admin(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), VEXA_SERVER_BIN);
    args.insert(args.end(), {"--db", db().string()});
    return RunProgram(args, "", out);
  }

  ScopedTempCwd dir_;
  ServerChild server_;
  bool tls_ = false;
};

TEST_F(ServerAbuseTest, AFloodForAUserWhoDoesNotReadIsBoundedAndAllOfItArrivesAtTheNextLogin) {
  Prepare(db(), {kAnn, kBob}, {{kAnn, kBob}});
  ASSERT_TRUE(StartServer({"--rate-limit", "0"}));
  // bob logs in and reads nothing; ann sends him 30 MB of 100 KB messages.
  // His session ends once its send queue is full; what he was not sent is
  // stored up to his bound (4 MiB), the rest refused to ann (ChatEvent 5).
  std::unique_ptr<RawClient> bob = LogIn(kBob, 4096);
  ASSERT_TRUE(bob->Send(MainType::Session, 0));  // past the login's pushes: all live now
  ASSERT_TRUE(bob->ReadPair(MainType::Account, 7).has_value());
  std::unique_ptr<RawClient> ann = LogIn(kAnn);
  constexpr uint32_t kSent = 300;
  for (uint32_t n = 0; n < kSent; ++n)
    ASSERT_TRUE(ann->Send(MainType::Chat, 0, Chat(kBob, n, 100000)));
  // Every message beyond what waits for bob is refused; ann hears of each.
  uint32_t refused = 0;
  while (const std::optional<RawFrame> event =
             ann->ReadPair(MainType::Chat, 1, std::chrono::seconds(3))) {
    EXPECT_EQ(event->payload, U32(VexaChatEvent::RecipientFull) + U32(kBob));
    ++refused;
  }
  EXPECT_GT(refused, 0u);
  // What bob's kernel took before his session ended (he reads it now).
  std::vector<uint32_t> first;
  while (const std::optional<RawFrame> frame =
             bob->ReadPair(MainType::Chat, 0, std::chrono::seconds(3))) {
    first.push_back(NumberOf(*frame));
  }

  // The operator sees what waits, within the bound.
  std::string shown;
  ASSERT_EQ(Admin({"user", "outbox", "--id", std::to_string(kBob)}, &shown), 0) << shown;
  const size_t total = shown.find("total: ");
  ASSERT_NE(total, std::string::npos) << shown;
  unsigned long waiting = 0;
  unsigned long bytes = 0;
  ASSERT_EQ(
      std::sscanf(shown.c_str() + total, "total: %lu messages of %lu bytes", &waiting, &bytes), 2)
      << shown;
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(bytes, server::kMaxQueuedBytes);

  // A reading login gets all of it in one session, however big, then works.
  std::unique_ptr<RawClient> again = LogIn(kBob);
  std::vector<uint32_t> second;
  while (second.size() < waiting) {
    const std::optional<RawFrame> frame = again->ReadPair(MainType::Chat, 0);
    if (!frame) break;
    second.push_back(NumberOf(*frame));
  }
  ASSERT_EQ(second.size(), waiting) << "the whole outbox in one session";
  for (size_t i = 1; i < second.size(); ++i) EXPECT_LT(second[i - 1], second[i]) << "in order";
  ASSERT_TRUE(again->Send(MainType::Session, 0));
  EXPECT_TRUE(again->ReadPair(MainType::Account, 7).has_value()) << "the session goes on";
  // Each message reached bob, or is the subject of one of ann's refusals.
  std::set<uint32_t> got(first.begin(), first.end());
  got.insert(second.begin(), second.end());
  EXPECT_EQ(got.size() + refused, size_t(kSent));
  EXPECT_EQ(*got.rbegin(), uint32_t(got.size() - 1)) << "the oldest kept, the newest refused";

  // What waits can be emptied too.
  again.reset();
  for (int i = 0; i < 50 && WaitingFor(kBob) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(WaitingFor(kBob), 0u) << "taken, so removed";
  for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(ann->Send(MainType::Chat, 0, Chat(kBob, n, 10)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ann->ReadPair(MainType::Chat, 1).has_value());
  std::string cleared;
  ASSERT_EQ(Admin({"user", "outbox", "--id", std::to_string(kBob), "--clear"}, &cleared), 0);
  EXPECT_EQ(cleared, "removed 3 items waiting for user 1002\n");
  std::unique_ptr<RawClient> empty = LogIn(kBob);
  ASSERT_TRUE(empty->Send(MainType::Session, 0));
  ASSERT_TRUE(empty->ReadPair(MainType::Account, 7).has_value());
  EXPECT_FALSE(empty->ReadPair(MainType::Chat, 0, std::chrono::milliseconds(500)).has_value())
      << "nothing waited";
}

TEST_F(ServerAbuseTest, TwentyFloodedContactsThatDoNotReadStayWithinTheMemoryBudget) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory is several times the server's own";
#endif
  // AddressSanitizer keeps freed memory back for a while (its quarantine);
  // without that its server's memory is close to the real one.
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  // 20 senders, each with a contact that logs in and never reads, and one
  // pair that chats all along.
  constexpr uint32_t kPairs = 20;
  constexpr uint32_t kSenderFirst = 2000;
  constexpr uint32_t kRecipientFirst = 3000;
  std::vector<uint32_t> users = {kAnn, kBob};
  std::vector<std::pair<uint32_t, uint32_t>> contacts = {{kAnn, kBob}};
  for (uint32_t i = 0; i < kPairs; ++i) {
    users.insert(users.end(), {kSenderFirst + i, kRecipientFirst + i});
    contacts.emplace_back(kSenderFirst + i, kRecipientFirst + i);
  }
  Prepare(db(), users, contacts);
  constexpr uint64_t kBudget = uint64_t(32) << 20;
  ASSERT_TRUE(StartServer({"--rate-limit", "0", "--memory-budget", "32", "--send-timeout", "3"},
                          false, env));
  std::unique_ptr<RawClient> ann = LogIn(kAnn);
  std::unique_ptr<RawClient> bob = LogIn(kBob);
  std::vector<std::unique_ptr<RawClient>> recipients;
  std::vector<std::unique_ptr<RawClient>> senders;
  for (uint32_t i = 0; i < kPairs; ++i) {
    recipients.push_back(LogIn(kRecipientFirst + i, 4096));
    ASSERT_TRUE(recipients.back()->Send(MainType::Session, 0));  // past the pushes
    senders.push_back(LogIn(kSenderFirst + i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = StatusBytes(server_.pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  // Each sender streams 10 MB of 100 KB messages: 200 MB in all, for
  // clients that take none of it.
  constexpr uint32_t kEach = 100;
  std::vector<std::thread> floods;
  for (uint32_t i = 0; i < kPairs; ++i) {
    floods.emplace_back([&, i] {
      for (uint32_t n = 0; n < kEach; ++n) {
        if (!senders[i]->Send(MainType::Chat, 0, Chat(kRecipientFirst + i, n, 100000))) return;
      }
    });
  }
  // Meanwhile ann and bob chat; each message arrives, if late.
  for (uint32_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(ann->Send(MainType::Chat, 0, Chat(kBob, n, 100)));
    const std::optional<RawFrame> got = bob->ReadPair(MainType::Chat, 0, std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(NumberOf(*got), n);
  }
  for (std::thread& flood : floods) flood.join();
  // Every sender hears of the messages that could go nowhere (their
  // recipients' sessions end, with more than may wait for them).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint32_t i = 0; i < kPairs; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(senders[i]
                    ->ReadPair(MainType::Chat, 1, std::max(left, std::chrono::milliseconds(1)))
                    .has_value())
        << i;
  }
  const uint64_t peak = StatusBytes(server_.pid(), "VmHWM");
  // The budget, once over for the messages in flight and once for their
  // copies on the way to storage when their recipients are closed, and room
  // for what is not counted (an allowance per connection, buffers, SQLite).
  const uint64_t bound = before + 2 * kBudget + (uint64_t(64) << 20);
  EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB, " << (before >> 20)
                         << " MiB before the flood";
  ASSERT_TRUE(ann->Send(MainType::Chat, 0, Chat(kBob, 99, 100)));
  EXPECT_TRUE(bob->ReadPair(MainType::Chat, 0).has_value()) << "still serving";
  senders.clear();
  recipients.clear();
  EXPECT_EQ(server_.Stop(), 0) << server_.Log();
}

class ResetTest : public ServerAbuseTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(, ResetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Tls" : "Plain";
                         });

TEST_P(ResetTest, WhatTheRecipientsTcpDidNotAcknowledgeBeforeItsResetWaitsForItsNextLogin) {
  Prepare(db(), {kAnn, kBob}, {{kAnn, kBob}});
  ASSERT_TRUE(StartServer({"--rate-limit", "0"}, GetParam()));
  std::unique_ptr<RawClient> bob = LogIn(kBob, 4096);
  std::unique_ptr<RawClient> ann = LogIn(kAnn);
  // 2,000 messages of 1 KB: bob reads the first 100, then stops; the rest
  // fill his small window and the server's buffers (within his bound).
  constexpr uint32_t kSent = 2000;
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; n < kSent; ++n) {
    const std::vector<uint8_t> frame =
        server::testing::FrameBytes(MainType::Chat, 0, Chat(kBob, n, 1000));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(ann->Write(bytes));
  std::vector<uint32_t> delivered;
  while (delivered.size() < 100) {
    const std::optional<RawFrame> frame = bob->ReadPair(MainType::Chat, 0);
    ASSERT_TRUE(frame.has_value());
    delivered.push_back(NumberOf(*frame));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the rest on its way
  for (const RawFrame& frame : bob->ResetTakingWhatArrived()) {
    if (frame.main == MainType::Chat && frame.sub == 0) delivered.push_back(NumberOf(frame));
  }

  // The reset ends bob's session, which stores what it kept; once that has
  // settled, his next login gets it, in order, starting no later than where
  // he stopped.
  size_t waiting = 0;
  for (int look = 0, still = 0; look < 50 && still < 3; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = waiting;
    waiting = WaitingFor(kBob);
    still = waiting != 0 && waiting == before ? still + 1 : 0;
  }
  std::vector<uint32_t> pushed;
  std::unique_ptr<RawClient> again = LogIn(kBob);
  while (pushed.size() < waiting) {
    const std::optional<RawFrame> frame = again->ReadPair(MainType::Chat, 0);
    if (!frame) break;
    pushed.push_back(NumberOf(*frame));
  }
  ASSERT_FALSE(pushed.empty());
  for (size_t i = 1; i < pushed.size(); ++i) ASSERT_LT(pushed[i - 1], pushed[i]) << "in order";
  EXPECT_EQ(pushed.back(), kSent - 1);
  const uint32_t stopped = delivered.back();
  for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], i);
  // Plain: nothing is lost; a message taken at the last moment may come
  // twice. TLS: the bytes in bob's kernel at the reset could not be looked
  // at, so the messages in them (at most a window of 4 KB) are missing.
  const uint32_t lost = pushed.front() > stopped + 1 ? pushed.front() - stopped - 1 : 0;
  if (GetParam()) {
    EXPECT_LE(lost, 8u) << "bob stopped after " << stopped << ", the push began at "
                        << pushed.front();
  } else {
    EXPECT_EQ(lost, 0u) << "bob stopped after " << stopped << ", the push began at "
                        << pushed.front();
  }
  EXPECT_LE(pushed.front(), stopped + 1 + lost);
  EXPECT_FALSE(ann->ReadPair(MainType::Chat, 1, std::chrono::milliseconds(200)).has_value())
      << "no refusals: all of it fits bob's bound";
}

TEST_F(ServerAbuseTest, TwoLoginsOfOneAccountAtOnceEachGetOneReplyAndOneSessionStays) {
  Prepare(db(), {kAnn}, {});
  ASSERT_TRUE(StartServer());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<RawClient> clients[2] = {Open(), Open()};
    const std::vector<uint8_t> login =
        server::testing::FrameBytes(MainType::Account, 1, Login(kAnn));
    ASSERT_TRUE(clients[0]->Write(login));
    ASSERT_TRUE(clients[1]->Write(login));
    // Each gets exactly one reply, accepted; the one replaced then gets the
    // reason (ChatEvent 110) and its end.
    int replaced = 0;
    for (std::unique_ptr<RawClient>& client : clients) {
      const std::optional<RawFrame> reply = client->Read();
      ASSERT_TRUE(reply.has_value()) << "no reply";
      ASSERT_EQ(reply->main, MainType::Account);
      ASSERT_EQ(reply->sub, 1);
      EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::Accepted);
    }
    // The reason comes right after the other's reply; then a moment more
    // for one that should not come.
    int reason_at = -1;
    for (int look = 0; look < 100 && reason_at < 0; ++look) {
      for (int i = 0; i < 2 && reason_at < 0; ++i) {
        if (const std::optional<RawFrame> next = clients[i]->Read(std::chrono::milliseconds(10))) {
          EXPECT_EQ(next->main, MainType::Chat);
          EXPECT_EQ(next->payload, U32(VexaChatEvent::SessionReplaced) + U32(kAnn));
          EXPECT_TRUE(clients[i]->WaitForClose()) << "closed after the reason";
          reason_at = i;
          ++replaced;
        }
      }
    }
    ASSERT_GE(reason_at, 0) << "neither was replaced";
    EXPECT_TRUE(clients[1 - reason_at]->StaysOpen(std::chrono::milliseconds(50)))
        << "the other stays, and hears nothing";
    EXPECT_EQ(replaced, 1);
  }
}

TEST_F(ServerAbuseTest, ADiskThatFillsUpFailsOnlyTheWritesThatDoNotFit) {
  if (geteuid() != 0 || drive::FindOnPath("unshare").empty()) {
    GTEST_SKIP() << "needs root and unshare(1) to mount a small tmpfs of its own";
  }
  const fs::path prepared = dir_.path() / "prepared.db";
  Prepare(prepared, {kAnn, kBob, kCy}, {{kAnn, kCy}});
  const fs::path disk = dir_.path() / "disk";
  fs::create_directory(disk);
  // 2 MiB: the database and some 15 of ann's messages, then no room.
  const std::string script =
      "mount -t tmpfs -o size=2m vexa-test-disk \"$1\" && cp \"$2\" \"$1/server.db\" && "
      "exec \"$3\" serve --plain --listen 127.0.0.1:0 --db \"$1/server.db\" --rate-limit 0";
  ASSERT_TRUE(server_.Start({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                             script, "sh", disk.string(), prepared.string(), VEXA_SERVER_BIN},
                            dir_.path() / "server.log"));

  // ann sends cy, who is offline, 100 KB messages, eight at a time on their
  // way, until bob is done: they fill the disk, and then nearly every batch
  // the committer makes holds some. Each is answered: stored (1) while
  // there was room, then refused as not stored (6).
  std::unique_ptr<RawClient> ann = LogIn(kAnn);
  std::atomic<bool> bob_done{false};
  uint32_t sent = 0;
  uint32_t stored = 0;
  uint32_t refused = 0;
  std::thread flood([&] {
    constexpr uint32_t kWindow = 8;
    while (sent < 5000) {
      while (!bob_done.load() && sent - stored - refused < kWindow) {
        if (!ann->Send(MainType::Chat, 0, Chat(kCy, sent, 100000))) return;
        ++sent;
      }
      if (sent == stored + refused) return;
      const std::optional<RawFrame> event = ann->ReadPair(MainType::Chat, 1);
      if (!event) return;
      const uint32_t code = U32At(event->payload, 0);
      EXPECT_TRUE(code == VexaChatEvent::Queued || code == VexaChatEvent::NotStored) << code;
      (code == VexaChatEvent::Queued ? stored : refused)++;
    }
  });

  // bob meanwhile logs in again and again, asks for his account data, and
  // makes a group. The reads always fit; the group may not, and then his
  // session is closed (the protocol has no refusal for it), never left
  // waiting.
  int logins = 0;
  int data = 0;
  int groups = 0;
  int closed_for_groups = 0;
  int unanswered = 0;  // a few are enough to fail, and each costs a wait
  for (int round = 0; round < 15 && unanswered < 3; ++round) {
    std::unique_ptr<RawClient> bob = Open();
    ASSERT_TRUE(bob->Send(MainType::Account, 1, Login(kBob)));
    const std::optional<RawFrame> reply =
        bob->ReadPair(MainType::Account, 1, std::chrono::seconds(5));
    const uint32_t status = reply ? U32At(reply->payload, 0) : 99;
    EXPECT_EQ(status, VexaLoginStatus::Accepted) << "round " << round;
    if (status != VexaLoginStatus::Accepted) {
      ++unanswered;
      continue;
    }
    ++logins;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(bob->Send(MainType::Session, 0));
      const std::optional<RawFrame> last =
          bob->ReadPair(MainType::Account, 7, std::chrono::seconds(5));
      EXPECT_TRUE(last.has_value()) << "account data " << i << " of round " << round;
      if (!last) {
        ++unanswered;
        break;  // a session that does not answer answers nothing more
      }
      ++data;
    }
    std::string name = "g" + std::to_string(round);
    name.resize(32, '\0');
    ASSERT_TRUE(bob->Send(MainType::Contact, 5, name));
    if (bob->ReadPair(MainType::Contact, 5, std::chrono::seconds(5)).has_value()) {
      ++groups;
    } else if (bob->WaitForClose(std::chrono::seconds(1))) {
      ++closed_for_groups;
    } else {
      ADD_FAILURE() << "the group of round " << round << " had no answer, nor its session an end";
      ++unanswered;
    }
  }
  bob_done = true;
  flood.join();

  EXPECT_EQ(stored + refused, sent) << "each message answered";
  EXPECT_GT(stored, 0u);
  EXPECT_GT(refused, 0u) << "the disk filled up";
  EXPECT_EQ(logins, 15);
  EXPECT_EQ(data, 15 * 5);
  EXPECT_EQ(groups + closed_for_groups, 15);
  const std::string log = server_.Log();
  size_t lines = 0;
  for (size_t at = log.find("Contact/5 could not be stored"); at != std::string::npos;
       at = log.find("Contact/5 could not be stored", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, size_t(closed_for_groups)) << "a log line for each session closed";
  ann.reset();
  EXPECT_EQ(server_.Stop(), 0) << server_.Log();
}

}  // namespace
}  // namespace vexa::testing
