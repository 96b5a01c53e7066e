// The unit tests' fixture: fake links, a hand-run committer, one event loop.
#include "tests/server/server_fixture.h"

#include <asio/post.hpp>
#include <cstring>

#include "server/admin/admin.h"
#include "server/core/frames.h"
#include "server/core/password_hash.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "sockhub/frame_codec.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"

namespace vexa::server::testing {

ServerTest::ServerTest(const std::string& db)
    : storage_(OpenSqliteStorage(db)),
      faults_(storage_.get()),
      committer_(std::make_unique<Committer>(faults_, log_)) {
  options_.push_delay = std::chrono::milliseconds(0);
}

ServerTest::~ServerTest() {
  // Sessions and links hold each other until closed; close what is left.
  for (Client& client : clients_) client.link->Drop();
  Drain();
}

Hub& ServerTest::hub() {
  if (hub_ == nullptr) {
    hub_ = std::make_unique<Hub>(*committer_, io_.get_executor(), clock_, log_, options_);
  }
  return *hub_;
}

void ServerTest::AddUser(uint32_t id, const std::string& name) {
  ASSERT_TRUE(storage_->AddUser(MakeProfile(id, name), HashPassword(PasswordOf(id), 1000)));
}

Client& ServerTest::Connect(const std::string& address) {
  auto link = std::make_shared<MemoryLink>(io_.get_executor(), address);
  link->set_violation_handler([](const std::string& what) { ADD_FAILURE() << what; });
  auto session = Session::Create(hub(), link);
  link->Attach(session);
  session->Start();
  clients_.push_back(Client{link, session});
  return clients_.back();
}

Client& ServerTest::LogIn(uint32_t id, const std::string& address) {
  Client& client = Connect(address);
  client.Send(MainType::Account, 1, LoginPayload(id, PasswordOf(id)));
  Drain();
  const SentFrame reply = client.link->TakeFirst();
  EXPECT_EQ(reply.main, MainType::Account);
  EXPECT_EQ(reply.sub, 1);
  EXPECT_EQ(U32At(reply.payload, 0), 0u) << "login of " << id << " accepted";
  return client;
}

void ServerTest::StoreContacts(uint32_t a, uint32_t b, int32_t group_a, int32_t group_b) {
  ContactHead head;
  head.since = 5;
  head.group = group_a;
  storage_->AddContact(a, b, head);
  head.group = group_b;
  storage_->AddContact(b, a, head);
}

void ServerTest::Drain() {
  for (int round = 0; round < 10000; ++round) {
    io_.restart();
    size_t ran = io_.poll();
    ran += committer_->RunPending();
    for (Client& client : clients_) ran += client.link->ReportWritten();
    io_.restart();
    ran += io_.poll();
    if (ran == 0) {
      // Every chat message a session forwarded was flushed after its read.
      for (Client& client : clients_) EXPECT_FALSE(client.link->flush_owed());
      return;
    }
  }
  ADD_FAILURE() << "the server did not settle";
}

std::string U32(uint32_t v) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &v, 4);
  return bytes;
}

std::string Field(const std::string& text, size_t size) {
  std::string field = text;
  field.resize(size, '\0');
  return field;
}

std::string LoginPayload(uint32_t id, const std::string& password, uint32_t version) {
  const LoginData login = wire::EncodeLogin(id, password, version);
  return std::string(reinterpret_cast<const char*>(login.bytes), sizeof(login.bytes));
}

std::string ChatPayload(uint32_t kind, uint32_t from, uint32_t to, const std::string& text) {
  return wire::EncodeChat({kind, from, to}, text, 'h');
}

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

std::vector<SentFrame> Only(const std::vector<SentFrame>& frames, uint16_t main, uint16_t sub) {
  std::vector<SentFrame> out;
  for (const SentFrame& f : frames) {
    if (f.main == main && f.sub == sub) out.push_back(f);
  }
  return out;
}

std::string Pairs(const std::vector<SentFrame>& frames) {
  std::string out;
  for (const SentFrame& f : frames) {
    if (!out.empty()) out += ' ';
    out += PairName(f.main, f.sub);
  }
  return out;
}

}  // namespace vexa::server::testing
