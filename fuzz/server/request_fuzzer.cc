// Fuzzes the server's request handling: three sessions on :memory:, fed
// decoded frames whose types, lengths and bytes come from the input, with
// logins, reconnects and polls in between. Besides the sanitizers it checks
// what every client is sent: well-formed frames, chat and relay blocks only
// as a session sent them, with the sender set by the server to that
// session's user (whatever id the client wrote there), never a login reply
// after an accepted one.
//
// Input: a sequence of operations, each one byte and its operands:
//   op % 8 in 0..4  a frame from client (op >> 3) % 3: main, sub, u16 length,
//                   then that many bytes (fewer at the end of the input)
//   op % 8 == 5     client (op >> 3) % 3 logs in as user next byte % 4 + 1
//                   with the right password
//   op % 8 == 6     client (op >> 3) % 3 goes away and a new one connects
//   op % 8 == 7     the clock moves a minute and the outbox is polled
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/admin/admin.h"
#include "server/core/hub.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "server/session/session.h"
#include "server/storage/committer.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/memory_link.h"

namespace vexa::server {
namespace {

using testing::MemoryLink;
using testing::SentFrame;

class FuzzClock final : public Clock {
 public:
  TimePoint Now() override { return now_; }
  int64_t UnixSeconds() override { return 1700000000; }
  void Advance() { now_ += std::chrono::minutes(1); }

 private:
  TimePoint now_{};
};

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "server request fuzzer: %s\n", what.c_str());
  std::abort();
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

void PutU32At(std::string& bytes, size_t at, uint32_t v) {
  std::memcpy(&bytes[at], &v, 4);
}

class Harness {
 public:
  Harness() : storage_(OpenSqliteStorage(":memory:")), committer_(*storage_, log_) {
    static const PasswordRecord kPasswords[] = {HashPassword("pw1", 1), HashPassword("pw2", 1),
                                                HashPassword("pw3", 1), HashPassword("pw4", 1)};
    for (uint32_t id = 1; id <= 4; ++id) {
      storage_->AddUser(MakeProfile(id, "user" + std::to_string(id)), kPasswords[id - 1]);
    }
    Contacts(1, 2);
    Contacts(2, 3);
    storage_->AddGroup(1, "team", accounts::kLastGroupId);
    storage_->AddRequest(4, 1, 0);
    SendSystemMessage(*storage_, 2, 1, "hello", &ignored_);
    // As the administration stores it: sender kind 0, about user 1.
    forwarded_[2].insert(wire::EncodeChat({VexaSenderKind::System, 1, 2}, "hello"));
    options_.push_delay = std::chrono::milliseconds(0);
    options_.rate = 50;
    options_.burst = 20;
    options_.max_pending_requests = 3;
    options_.max_queued_messages = 5;
    options_.max_groups = 4;
    hub_ = std::make_unique<Hub>(committer_, io_.get_executor(), clock_, log_, options_);
    hub_->PollOutbox();
    for (int i = 0; i < 3; ++i) clients_.push_back(Connect());
    Drain();
  }

  ~Harness() {
    for (Client& c : clients_) c.link->Drop();
    Drain();
  }

  void Run(const uint8_t* data, size_t size) {
    size_t at = 0;
    const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
      const uint8_t op = next();
      Client& client = clients_[(op >> 3) % 3];
      switch (op % 8) {
        case 5: {
          const uint32_t user = next() % 4 + 1;
          const LoginData login = wire::EncodeLogin(user, "pw" + std::to_string(user));
          client.link->Receive(
              MainType::Account, account::kLogin,
              std::string(reinterpret_cast<const char*>(login.bytes), sizeof(login.bytes)));
          break;
        }
        case 6:
          client.link->Drop();
          Drain();
          Check(client);
          client = Connect();
          break;
        case 7:
          clock_.Advance();
          hub_->PollOutbox();
          break;
        default: {
          const uint16_t main = next() % 7;
          const uint16_t sub = next() % 10;
          size_t length = next();
          length |= static_cast<size_t>(next()) << 8;
          length = std::min(length, size - at);
          const std::string payload(reinterpret_cast<const char*>(data + at), length);
          Expect(client, main, sub, payload);
          client.link->Receive(main, sub, payload);
          at += length;
        }
      }
      Drain();
      for (Client& c : clients_) Check(c);
    }
  }

 private:
  struct Client {
    std::shared_ptr<MemoryLink> link;
    std::shared_ptr<Session> session;
    uint32_t user = 0;  // from the accepted login on
  };

  // A chat message or relay block sent by a logged-in client may reach its
  // recipient only as the server forwards it: with the sender set to the
  // user of the session it came from (a chat message's sender kind to 1, so
  // no client can pass one off as a system message). Kept as the exact
  // payload the recipient may receive; a stored message may come more than
  // once (again after a reconnect), so nothing is taken off.
  void Expect(const Client& from, uint16_t main, uint16_t sub, std::string payload) {
    if (from.user == 0) return;
    if (main == MainType::Chat && sub == chat::kMessage && payload.size() >= kChatHeadSize) {
      auto* block = reinterpret_cast<uint8_t*>(payload.data());
      const uint32_t recipient = wire::ReadChatHead(block, payload.size()).recipient_id;
      wire::WriteChatSender(block, VexaSenderKind::User, from.user);
      forwarded_[recipient].insert(std::move(payload));
    } else if (main == MainType::Relay && sub == relay::kBlock &&
               payload.size() == kRelayBlockSize) {
      const uint32_t recipient = U32At(payload, 0);
      PutU32At(payload, 0, from.user);
      forwarded_[recipient].insert(std::move(payload));
    }
  }

  bool Forwarded(uint32_t recipient, const std::string& payload) const {
    const auto it = forwarded_.find(recipient);
    return it != forwarded_.end() && it->second.count(payload) != 0;
  }

  void Contacts(uint32_t a, uint32_t b) {
    storage_->AddContact(a, b, ContactHead{});
    storage_->AddContact(b, a, ContactHead{});
  }

  Client Connect() {
    Client client;
    client.link = std::make_shared<MemoryLink>(io_.get_executor(), "192.0.2.1");
    client.link->set_violation_handler([](const std::string& what) { Finding(what); });
    client.session = Session::Create(*hub_, client.link);
    client.link->Attach(client.session);
    client.session->Start();
    return client;
  }

  void Drain() {
    for (int round = 0; round < 100000; ++round) {
      io_.restart();
      size_t ran = io_.poll();
      ran += committer_.RunPending();
      for (Client& c : clients_) ran += c.link->ReportWritten();
      if (ran == 0) return;
    }
    Finding("the server did not settle");
  }

  // What a client was sent, against what a client may be sent.
  void Check(Client& client) {
    // The code of the notice that says why a login is refused, which its
    // reply follows at once.
    uint32_t refusal = 0;
    for (const SentFrame& f : client.link->Take()) {
      const bool reply = f.main == MainType::Account && f.sub == account::kLogin;
      if (refusal != 0 && !reply) Finding("a login refusal notice without its reply");
      if (reply) {
        if (client.user != 0) Finding("a login reply after an accepted login");
        if (f.payload.size() != sizeof(VersionInfo)) Finding("a login reply of another size");
        const uint32_t status = U32At(f.payload, 0);
        if (status == VexaLoginStatus::Accepted) {
          if (refusal != 0) Finding("a login refusal notice before an accepted login");
          client.user = U32At(f.payload, 4);
        } else if (refusal != VexaChatEvent::LoginRefused + status) {
          Finding("a refused login without the notice of its reason");
        }
        refusal = 0;
        continue;
      }
      if (client.user == 0 && f.main == MainType::Chat && f.sub == chat::kEvent &&
          f.payload.size() == kChatEventSize && U32At(f.payload, 0) > VexaChatEvent::LoginRefused) {
        refusal = U32At(f.payload, 0);
        continue;
      }
      if (client.user == 0) Finding("a frame before an accepted login: " + PairName(f.main, f.sub));
      if (f.main == MainType::Chat && f.sub == chat::kMessage &&
          !Forwarded(client.user, f.payload)) {
        Finding("a chat message no session sent so: sender " + std::to_string(U32At(f.payload, 4)) +
                " not set by the server, or bytes changed");
      }
      if (f.main == MainType::Relay && f.sub == relay::kData &&
          !Forwarded(client.user, f.payload)) {
        Finding("a relay block no session sent so: sender " + std::to_string(U32At(f.payload, 0)) +
                " not set by the server, or bytes changed");
      }
    }
    if (refusal != 0) Finding("a login refusal notice without its reply");
  }

  Logger log_{LogLevel::kOff};
  FuzzClock clock_;
  std::unique_ptr<Storage> storage_;
  Committer committer_;
  asio::io_context io_;
  ServerOptions options_;
  std::unique_ptr<Hub> hub_;
  std::deque<Client> clients_;
  std::map<uint32_t, std::set<std::string>> forwarded_;  // by recipient
  std::string ignored_;
};

}  // namespace
}  // namespace vexa::server

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::server::Harness harness;
  harness.Run(data, size);
  return 0;
}
