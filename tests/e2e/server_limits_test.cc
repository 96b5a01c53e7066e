// The server as its own process at the edges of its resources, with raw
// clients: a disk that fills up while two users work on it.
//
// The disk is a small tmpfs mounted in a mount namespace of the server's own
// (`unshare --mount`), which needs root, as CI has; elsewhere the test is
// skipped. The namespace and its tmpfs end with the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/admin.h"
#include "server/password.h"
#include "server/protocol.h"
#include "server/sqlite_storage.h"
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

// A chat message to `to` whose text is `size` bytes.
std::string Chat(uint32_t to, size_t size) {
  return U32(1) + U32(0) + U32(to) + std::string(24, '\0') + std::string(size, 'm') +
         std::string(1, '\0');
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

// `vexa-server serve --plain` on a free port, its log in a file; `wrap` goes
// before it on the command line (a shell that sets up its disk first).
class ServerChild {
 public:
  bool Start(std::vector<std::string> argv, const fs::path& log) {
    log_ = log;
    drive::SpawnOptions options;
    options.argv = std::move(argv);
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

std::unique_ptr<RawClient> LogIn(uint16_t port, uint32_t id, uint32_t* status) {
  auto client = std::make_unique<RawClient>();
  *status = 99;
  if (!client->Connect(port) || !client->Send(MainType::Account, 1, Login(id))) return client;
  if (std::optional<RawFrame> reply = client->ReadPair(MainType::Account, 1)) {
    *status = U32At(reply->payload, 0);
  }
  return client;
}

TEST(ServerLimitsTest, ADiskThatFillsUpFailsOnlyTheWritesThatDoNotFit) {
  if (geteuid() != 0 || drive::FindOnPath("unshare").empty()) {
    GTEST_SKIP() << "needs root and unshare(1) to mount a small tmpfs of its own";
  }
  ScopedTempCwd dir;
  const fs::path prepared = dir.path() / "prepared.db";
  Prepare(prepared, {kAnn, kBob, kCy}, {{kAnn, kCy}});
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  // 2 MiB: the database and some 15 of ann's messages, then no room.
  const std::string script =
      "mount -t tmpfs -o size=2m vexa-test-disk \"$1\" && cp \"$2\" \"$1/server.db\" && "
      "exec \"$3\" serve --plain --listen 127.0.0.1:0 --db \"$1/server.db\" --rate-limit 0";
  ServerChild server;
  ASSERT_TRUE(server.Start({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                            script, "sh", disk.string(), prepared.string(), VEXA_SERVER_BIN},
                           dir.path() / "server.log"));

  // ann sends cy, who is offline, 100 KB messages, one every few
  // milliseconds, until bob is done: they fill the disk, then every batch
  // the committer makes holds one of them.
  uint32_t status = 0;
  std::unique_ptr<RawClient> ann = LogIn(server.port(), kAnn, &status);
  ASSERT_EQ(status, server::kLoginAccepted);
  std::atomic<bool> bob_done{false};
  std::atomic<uint32_t> sent{0};
  std::thread flood([&] {
    while (!bob_done.load() && sent.load() < 5000) {
      if (!ann->Send(MainType::Chat, 0, Chat(kCy, 100000))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
  for (int round = 0; round < 15; ++round) {
    std::unique_ptr<RawClient> bob = LogIn(server.port(), kBob, &status);
    EXPECT_EQ(status, server::kLoginAccepted) << "round " << round;
    if (status != server::kLoginAccepted) continue;
    ++logins;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(bob->Send(MainType::Session, 0));
      const std::optional<RawFrame> last = bob->ReadPair(MainType::Account, 7);
      EXPECT_TRUE(last.has_value()) << "account data " << i << " of round " << round;
      data += last.has_value();
    }
    std::string name = "g" + std::to_string(round);
    name.resize(32, '\0');
    ASSERT_TRUE(bob->Send(MainType::Contact, 5, name));
    if (bob->ReadPair(MainType::Contact, 5, std::chrono::seconds(10)).has_value()) {
      ++groups;
    } else {
      EXPECT_TRUE(bob->WaitForClose(std::chrono::seconds(1))) << "round " << round;
      ++closed_for_groups;
    }
  }
  bob_done = true;
  flood.join();

  // Every one of ann's messages was answered: stored (1) while there was
  // room, then refused as not stored (6).
  uint32_t stored = 0;
  uint32_t refused = 0;
  while (stored + refused < sent.load()) {
    const std::optional<RawFrame> event = ann->ReadPair(MainType::Chat, 1);
    if (!event) break;
    const uint32_t code = U32At(event->payload, 0);
    ASSERT_TRUE(code == server::kChatQueued || code == server::kChatNotStored) << code;
    (code == server::kChatQueued ? stored : refused)++;
  }
  EXPECT_EQ(stored + refused, sent.load()) << "each message answered";
  EXPECT_GT(stored, 0u);
  EXPECT_GT(refused, 0u) << "the disk filled up";
  EXPECT_EQ(logins, 15);
  EXPECT_EQ(data, 15 * 5);
  EXPECT_EQ(groups + closed_for_groups, 15);
  const std::string log = server.Log();
  size_t lines = 0;
  for (size_t at = log.find("Contact/5 could not be stored"); at != std::string::npos;
       at = log.find("Contact/5 could not be stored", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, size_t(closed_for_groups)) << "a log line for each session closed";
  ann.reset();
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
}  // namespace vexa::testing
