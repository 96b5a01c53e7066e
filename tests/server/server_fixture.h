// The fixture of the server's unit tests: storage on :memory:, the committer
// run by hand, every session on one event loop on the test's thread, and
// clients made of a link in memory. Drain() runs everything until nothing
// moves, so each test reads as request, drain, what came back.
#ifndef VEXA_TESTS_SERVER_SERVER_FIXTURE_H_
#define VEXA_TESTS_SERVER_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/base/log.h"
#include "server/core/hub.h"
#include "server/session/client_link.h"
#include "server/session/session.h"
#include "server/storage/committer.h"
#include "server/storage/storage.h"
#include "tests/server/fault_storage.h"
#include "tests/server/memory_link.h"

namespace vexa::server::testing {

// A clock the test moves.
class ManualClock final : public Clock {
 public:
  TimePoint Now() override { return now_; }
  int64_t UnixSeconds() override { return 1700000000 + seconds_; }
  void Advance(std::chrono::seconds s) {
    now_ += s;
    seconds_ += s.count();
  }

 private:
  TimePoint now_{};
  int64_t seconds_ = 0;
};

struct Client {
  std::shared_ptr<MemoryLink> link;
  std::shared_ptr<Session> session;

  void Send(uint16_t main, uint16_t sub, const std::string& payload = {}) {
    link->Receive(main, sub, payload);
  }
  std::vector<SentFrame> Take() { return link->Take(); }
};

class ServerTest : public ::testing::Test {
 protected:
  // Storage on `db`: ":memory:", or a file that other connections share.
  explicit ServerTest(const std::string& db = ":memory:");
  ~ServerTest() override;

  // Options before the first Connect.
  ServerOptions& options() { return options_; }

  // A user with a password hashed cheaply (tests need not pay the full cost).
  void AddUser(uint32_t id, const std::string& name);
  static std::string PasswordOf(uint32_t id) { return "pw" + std::to_string(id); }

  Client& Connect(const std::string& address = "192.0.2.1");
  // Connects, logs in with the right password, drains, and checks the reply
  // (taken; what followed it stays for the test).
  Client& LogIn(uint32_t id, const std::string& address = "192.0.2.1");
  // Makes two users contacts in storage (before they log in).
  void StoreContacts(uint32_t a, uint32_t b, int32_t group_a = 0, int32_t group_b = 0);

  void Drain();

  Storage& storage() { return *storage_; }
  Hub& hub();

  ManualClock clock_;
  Logger log_{LogLevel::kOff};
  std::unique_ptr<Storage> storage_;
  FaultStorage faults_{nullptr};  // between the committer and storage_
  std::unique_ptr<Committer> committer_;
  asio::io_context io_;
  ServerOptions options_;
  std::unique_ptr<Hub> hub_;
  std::deque<Client> clients_;
};

// Payload builders.
std::string U32(uint32_t v);
std::string Field(const std::string& text, size_t size = 32);
std::string LoginPayload(uint32_t id, const std::string& password, uint32_t version = 1);
std::string ChatPayload(uint32_t kind, uint32_t from, uint32_t to, const std::string& text);
uint32_t U32At(const std::string& bytes, size_t offset);

// The frames of one pair among `frames`.
std::vector<SentFrame> Only(const std::vector<SentFrame>& frames, uint16_t main, uint16_t sub);
std::string Pairs(const std::vector<SentFrame>& frames);  // "Account/1 Relay/2 ..."

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_SERVER_FIXTURE_H_
