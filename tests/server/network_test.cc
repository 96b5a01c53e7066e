// The server on real sockets, in this process, with raw clients: frames in
// any pieces, a bad or oversized frame, a client that does not read, a
// refused login read before the close, the login timeout, and the shutdown.
// Each misbehaving client is dropped alone while the others are served.
// Every test runs over plain TCP and over TLS (a certificate of a test
// authority, which the clients trust).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "server/admin/admin.h"
#include "server/admin/certificates.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "server/net/running_server.h"
#include "server/net/tls_context.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/raw_client.h"
#include "tests/support/temp_dir.h"
#include "wire/chat_block.h"
#include "wire/login_block.h"

namespace vexa::server::testing {
namespace {

std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string Login(uint32_t id) {
  const LoginData login = wire::EncodeLogin(id, "pw" + std::to_string(id));
  return std::string(reinterpret_cast<const char*>(login.bytes), sizeof(login.bytes));
}

std::string Chat(uint32_t to, const std::string& text) {
  return wire::EncodeChat({VexaSenderKind::User, 0, to}, text);
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// An authority and a certificate for 127.0.0.1, made once for the program.
struct TestCredentials {
  Credential authority;
  Credential server;
};
const TestCredentials& Credentials() {
  static const TestCredentials* made = [] {
    std::string error;
    auto authority = MakeAuthority("network test authority", std::chrono::hours(1), &error);
    CertificateRequest request;
    request.common_name = "network test server";
    request.ip_addresses = {"127.0.0.1"};
    auto server = authority ? IssueServerCertificate(*authority, request, &error) : std::nullopt;
    if (!server) {
      ADD_FAILURE() << error;
      return new TestCredentials();
    }
    return new TestCredentials{*authority, *server};
  }();
  return *made;
}

class NetworkTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  void SetUp() override {
    if (tls()) {
      std::string error;
      options_.tls = TlsContext::FromPem(Credentials().server.certificate_pem,
                                         Credentials().server.key_pem, &error);
      ASSERT_NE(options_.tls, nullptr) << error;
    }
    for (uint32_t id : {1u, 2u, 3u}) {
      ASSERT_TRUE(storage_->AddUser(MakeProfile(id, "u" + std::to_string(id)),
                                    HashPassword("pw" + std::to_string(id), 1000)));
    }
    Contacts(2, 3);
    options_.threads = 2;
    options_.hash_threads = 1;
    options_.port = 0;  // a free port: other programs may hold the default
  }
  void Start() {
    server_ = std::make_unique<Server>(*storage_, log_, options_);
    server_->Start();
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
  }
  void Contacts(uint32_t a, uint32_t b) {
    storage_->AddContact(a, b, ContactHead{});
    storage_->AddContact(b, a, ContactHead{});
  }
  // Connects, and shakes hands when the run is over TLS.
  bool Open(RawClient& client, int receive_buffer = 0, const char* from = nullptr) {
    if (!client.Connect(server_->endpoint().port(), receive_buffer, from)) return false;
    if (!tls()) return true;
    TlsOptions options;
    options.ca_pem = Credentials().authority.certificate_pem;
    std::string error;
    const bool ok = client.StartTls(options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // Logs in, from `from` (a loopback address playing another host) if given.
  std::unique_ptr<RawClient> LogIn(uint32_t id, int receive_buffer = 0,
                                   const char* from = nullptr) {
    auto client = std::make_unique<RawClient>();
    EXPECT_TRUE(Open(*client, receive_buffer, from));
    EXPECT_TRUE(client->Send(MainType::Account, account::kLogin, Login(id)));
    std::optional<RawFrame> reply = client->ReadPair(MainType::Account, account::kLogin);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::Accepted) << id;
    }
    return client;
  }
  // bob and cy still chat: the server serves the others.
  void ExpectOthersServed(RawClient& bob, RawClient& cy, const std::string& text) {
    ASSERT_TRUE(bob.Send(MainType::Chat, chat::kMessage, Chat(3, text)));
    std::optional<RawFrame> got = cy.ReadPair(MainType::Chat, chat::kMessage);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->payload.find(text), std::string::npos);
  }

  Logger log_{LogLevel::kOff};
  std::unique_ptr<Storage> storage_ = OpenSqliteStorage(":memory:");
  ServeOptions options_;
  std::unique_ptr<Server> server_;
};

INSTANTIATE_TEST_SUITE_P(, NetworkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Tls" : "Plain";
                         });

TEST_P(NetworkTest, FramesInAnyPiecesAreServedInOrder) {
  Start();
  std::vector<uint8_t> bytes = FrameBytes(MainType::Account, account::kLogin, Login(1));
  const std::vector<uint8_t> ask = FrameBytes(MainType::Session, session::kAccountData, "");
  bytes.insert(bytes.end(), ask.begin(), ask.end());
  bytes.insert(bytes.end(), ask.begin(), ask.end());
  for (size_t piece : {size_t(1), size_t(5), bytes.size()}) {
    RawClient client;
    ASSERT_TRUE(Open(client));
    ASSERT_TRUE(client.WriteInPieces(bytes, piece));
    std::string pairs;
    for (int i = 0; i < 7; ++i) {
      std::optional<RawFrame> frame = client.Read();
      ASSERT_TRUE(frame.has_value()) << piece;
      pairs += PairName(frame->main, frame->sub) + " ";
    }
    EXPECT_EQ(pairs, "Account/1 Account/2 Account/3 Account/7 Account/2 Account/3 Account/7 ")
        << "pieces of " << piece;
  }
}

TEST_P(NetworkTest, ABadOrOversizedFrameDropsThatClientAlone) {
  Start();
  auto bob = LogIn(2);
  auto cy = LogIn(3);
  auto ann = LogIn(1);
  std::vector<uint8_t> bad = FrameBytes(MainType::Chat, chat::kMessage, Chat(2, "x"));
  bad[4] ^= 0xFF;  // the magic
  ASSERT_TRUE(ann->Write(bad));
  EXPECT_TRUE(ann->WaitForClose());

  RawClient big;
  ASSERT_TRUE(Open(big));
  std::vector<uint8_t> header = FrameBytes(MainType::Account, account::kLogin, "");
  const uint32_t length = kMaxPayload + 1;
  std::memcpy(header.data(), &length, 4);
  ASSERT_TRUE(big.Write(header));  // the payload never comes: the header is enough
  EXPECT_TRUE(big.WaitForClose());

  RawClient garbage;  // in the TLS run, garbage where the handshake should be
  ASSERT_TRUE(garbage.Connect(server_->endpoint().port()));
  ASSERT_TRUE(garbage.Write(std::vector<uint8_t>(5000, 0xA5)));
  EXPECT_TRUE(garbage.WaitForClose());

  ExpectOthersServed(*bob, *cy, "still here");
}

TEST_P(NetworkTest, AClientThatDoesNotReadIsDroppedAlone) {
  // ann has so many contacts that each account data answer is 800 KB: a few
  // fill the kernel's buffers (some MB on loopback) and then the server's
  // queue for her.
  for (uint32_t id = 100; id < 5100; ++id) {
    storage_->AddUser(MakeProfile(id, "contact"), PasswordRecord{});
    Contacts(1, id);
  }
  options_.session.send_queue_limit = 256 * 1024;
  Start();
  auto bob = LogIn(2);
  auto cy = LogIn(3);
  auto ann = LogIn(1, 4096);
  std::vector<uint8_t> asks;
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> ask = FrameBytes(MainType::Session, session::kAccountData, "");
    asks.insert(asks.end(), ask.begin(), ask.end());
  }
  ASSERT_TRUE(ann->Write(asks));  // about 80 MB of answers, never read
  for (int i = 0; i < 10; ++i) ExpectOthersServed(*bob, *cy, "m" + std::to_string(i));
  EXPECT_TRUE(ann->WaitForClose(std::chrono::seconds(60)));
  ExpectOthersServed(*bob, *cy, "after");
}

TEST_P(NetworkTest, ARefusedLoginIsReadBeforeTheClose) {
  Start();
  RawClient client;
  ASSERT_TRUE(Open(client));
  std::string wrong = Login(1);
  wrong[4] = 'X';
  std::vector<uint8_t> bytes = FrameBytes(MainType::Account, account::kLogin, wrong);
  // More requests right behind it, which the server never reads.
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> more = FrameBytes(MainType::Chat, chat::kMessage, Chat(2, "x"));
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(client.Write(bytes));
  std::optional<RawFrame> notice = client.Read();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->main, MainType::Chat);
  EXPECT_EQ(notice->sub, chat::kEvent);
  EXPECT_EQ(notice->payload,
            U32(uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::WrongCredentials) + U32(1))
      << "why, and who";
  std::optional<RawFrame> reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->main, MainType::Account);
  EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::WrongCredentials);
  EXPECT_TRUE(client.WaitForClose());
}

TEST_P(NetworkTest, GuessesSentTogetherAreCheckedNoMoreThanTheLimit) {
  options_.max_unauthenticated_per_address = 256;  // all 200 are let in
  Start();
  // 200 guesses at one account from one host, all on their way before the
  // first is answered: five are checked, the rest wait without a hash.
  std::vector<std::unique_ptr<RawClient>> guessers;
  for (int i = 0; i < 200; ++i) {
    guessers.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Open(*guessers.back(), 0, "127.0.0.2")) << i;
  }
  for (auto& guesser : guessers) {
    std::string wrong = Login(1);
    wrong[4] = 'X';
    ASSERT_TRUE(guesser->Send(MainType::Account, account::kLogin, wrong));
  }
  std::map<uint32_t, int> statuses;
  for (auto& guesser : guessers) {
    std::optional<RawFrame> reply = guesser->ReadPair(MainType::Account, account::kLogin);
    ASSERT_TRUE(reply.has_value());
    ++statuses[U32At(reply->payload, 0)];
  }
  EXPECT_EQ(statuses, (std::map<uint32_t, int>{{VexaLoginStatus::WrongCredentials, 5},
                                               {VexaLoginStatus::Throttled, 195}}));
  // The account from another host, and another account from that host.
  LogIn(1);
  LogIn(2, 0, "127.0.0.2");
}

TEST_P(NetworkTest, AConnectionWithoutALoginIsClosedInTime) {
  options_.session.login_timeout = std::chrono::seconds(1);
  Start();
  RawClient idle;
  ASSERT_TRUE(Open(idle));
  EXPECT_TRUE(idle.WaitForClose(std::chrono::seconds(20)));
  auto bob = LogIn(2);  // a login in time is kept
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(bob->Send(MainType::Session, session::kAccountData));
  EXPECT_TRUE(bob->ReadPair(MainType::Account, account::kContactBatchLast).has_value());
}

TEST_P(NetworkTest, AConnectionThatSendsNothingIsClosedSoonAndASlowLoginIsNot) {
  options_.session.first_byte_timeout = std::chrono::milliseconds(300);
  Start();
  // Before the connect: the server's timer starts at its accept, which comes
  // later, however long the slow client's handshake below takes.
  const auto start = std::chrono::steady_clock::now();
  RawClient silent;  // not even a TLS handshake
  ASSERT_TRUE(silent.Connect(server_->endpoint().port()));
  RawClient slow;  // half a header, and then a pause
  ASSERT_TRUE(Open(slow));
  const std::vector<uint8_t> login = FrameBytes(MainType::Account, account::kLogin, Login(1));
  ASSERT_TRUE(slow.Write(std::vector<uint8_t>(login.begin(), login.begin() + 6)));
  EXPECT_TRUE(silent.WaitForClose(std::chrono::seconds(5)))
      << "the login timeout (30 s) is for a login under way";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(slow.StaysOpen(std::chrono::milliseconds(700)));
  ASSERT_TRUE(slow.Write(std::vector<uint8_t>(login.begin() + 6, login.end())));
  std::optional<RawFrame> reply = slow.ReadPair(MainType::Account, account::kLogin);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::Accepted);
}

// How many of `clients` the server has closed, waiting (bounded) until
// `expected` are, then a moment more for any beyond.
size_t Closed(std::vector<std::unique_ptr<RawClient>>& clients, size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<bool> closed(clients.size(), false);
  size_t count = 0;
  for (bool last = false; !last;) {
    last = count >= expected || std::chrono::steady_clock::now() >= deadline;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!closed[i] && clients[i]->WaitForClose(std::chrono::milliseconds(last ? 20 : 5))) {
        closed[i] = true;
        ++count;
      }
    }
  }
  return count;
}

TEST_P(NetworkTest, ConnectionsNotLoggedInAreCappedPerAddressAndInAll) {
  options_.max_unauthenticated_per_address = 8;
  options_.max_unauthenticated = 12;
  // The silent connections (which, over TLS, never shake hands) stay until
  // the test ends them, however slow the machine.
  options_.session.first_byte_timeout = std::chrono::seconds(120);
  options_.tls_handshake_limit = std::chrono::seconds(120);
  Start();
  // A flood from one host: 8 are held, the rest closed unread.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(flood.back()->Connect(server_->endpoint().port(), 0, "127.0.0.2"));
  }
  EXPECT_EQ(Closed(flood, 12), 12u);
  // Another host fills the rest.
  std::vector<std::unique_ptr<RawClient>> second;
  for (int i = 0; i < 4; ++i) {
    second.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(second.back()->Connect(server_->endpoint().port(), 0, "127.0.0.3"));
    EXPECT_TRUE(second.back()->StaysOpen(std::chrono::milliseconds(100))) << i;
  }
  EXPECT_EQ(server_->unauthenticated(), 12u);
  // All places are taken, yet a third host logs in: it takes the place of
  // the oldest connection of the host that holds the most.
  auto third = LogIn(1, 0, "127.0.0.4");
  EXPECT_EQ(Closed(flood, 13), 13u) << "one more of the flood's gave its place";
  EXPECT_EQ(Closed(second, 0), 0u);
  EXPECT_EQ(server_->unauthenticated(), 11u) << "a login leaves the count";
  // The flooding host may take its eighth place again, and no ninth.
  RawClient eighth;
  ASSERT_TRUE(eighth.Connect(server_->endpoint().port(), 0, "127.0.0.2"));
  EXPECT_TRUE(eighth.StaysOpen(std::chrono::milliseconds(100)));
  RawClient ninth;
  ASSERT_TRUE(ninth.Connect(server_->endpoint().port(), 0, "127.0.0.2"));
  EXPECT_TRUE(ninth.WaitForClose(std::chrono::seconds(2)));
  EXPECT_EQ(server_->unauthenticated(), 12u);
}

TEST_P(NetworkTest, StopAnswersWhatItTookAndEndsEveryConnection) {
  Contacts(1, 3);
  Start();
  auto ann = LogIn(1);
  auto bob = LogIn(2);
  ASSERT_TRUE(ann->Send(MainType::Contact, contact::kCreateGroup,
                        std::string("g") + std::string(31, '\0')));
  ASSERT_TRUE(ann->Send(MainType::Chat, chat::kMessage, Chat(3, "for later")));
  ASSERT_TRUE(ann->ReadPair(MainType::Contact, contact::kCreateGroup).has_value());
  ASSERT_TRUE(ann->Send(MainType::Chat, chat::kMessage, Chat(3, "and this")));
  server_->Stop();
  // Whatever ann was told is kept; both connections end.
  int queued = 0;
  while (std::optional<RawFrame> frame = ann->Read(std::chrono::seconds(5))) {
    if (frame->main == MainType::Chat && frame->sub == chat::kEvent) {
      EXPECT_EQ(U32At(frame->payload, 0), VexaChatEvent::Queued);
      ++queued;
    }
  }
  EXPECT_TRUE(ann->WaitForClose());
  EXPECT_TRUE(bob->WaitForClose());
  EXPECT_GE(queued, 1) << "the first message was taken before the stop";
  EXPECT_GE(storage_->CountOutboxMessages(3), static_cast<size_t>(queued));
  EXPECT_EQ(storage_->CountGroups(1), 1u);
  for (const UserSummary& user : storage_->ListUsers()) EXPECT_FALSE(user.online);
}

TEST_P(NetworkTest, MessagesFromManySendersToASlowReaderArriveWholeAndInOrder) {
  // The senders' connections are on other I/O threads than ann's: they write
  // into hers themselves while it is idle, and leave the rest to her thread
  // once her buffers are full. Whoever writes, every frame arrives whole and
  // each sender's messages in their order.
  options_.threads = 4;
  options_.session.rate = 0;
  ASSERT_TRUE(storage_->AddUser(MakeProfile(4, "u4"), HashPassword("pw4", 1000)));
  for (uint32_t id : {2u, 3u, 4u}) Contacts(1, id);
  Start();
  auto ann = LogIn(1, 4096);
  std::vector<std::unique_ptr<RawClient>> senders;
  for (uint32_t id : {2u, 3u, 4u}) senders.push_back(LogIn(id));
  constexpr uint32_t kEach = 3000;
  std::vector<std::thread> writers;
  for (size_t i = 0; i < senders.size(); ++i) {
    writers.emplace_back([&, i] {
      std::vector<uint8_t> bytes;
      for (uint32_t n = 0; n < kEach; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%06u", n);
        const auto frame =
            FrameBytes(MainType::Chat, chat::kMessage, Chat(1, number + std::string(100, '.')));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
      }
      EXPECT_TRUE(senders[i]->Write(bytes));
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::map<uint32_t, uint32_t> next;  // sender id to the number it sends next
  for (uint32_t got = 0; got < kEach * senders.size(); ++got) {
    std::optional<RawFrame> frame = ann->ReadPair(MainType::Chat, chat::kMessage);
    ASSERT_TRUE(frame.has_value()) << got << " messages arrived";
    ASSERT_EQ(frame->payload.size(), 36u + 6 + 100 + 1) << got;  // whole
    const uint32_t from = U32At(frame->payload, 4);
    const uint32_t n = uint32_t(std::stoul(frame->payload.substr(kChatHeadSize)));
    ASSERT_EQ(n, next[from]++) << "from " << from;
  }
  for (uint32_t id : {2u, 3u, 4u}) EXPECT_EQ(next[id], kEach) << id;
}

// Password lookups go to a second connection of their own: a login is
// decided while the writer cannot commit (here another process holds the
// database's write lock), where it would otherwise wait for it, and fail
// once the wait is over.
TEST(ReadPathTest, APasswordIsCheckedWhileTheWriterIsHeldUp) {
  vexa::testing::ScopedTempCwd cwd;
  const std::string path = (cwd.path() / "server.db").string();
  std::unique_ptr<Storage> storage = OpenSqliteStorage(path);
  ASSERT_TRUE(storage->AddUser(MakeProfile(1, "u1"), HashPassword("pw1", 1000)));
  std::unique_ptr<Storage> reads = OpenSqliteReader(path);
  Logger log(LogLevel::kOff);
  ServeOptions options;
  options.threads = 1;
  options.hash_threads = 1;
  options.port = 0;
  Server server(*storage, log, options, reads.get());
  server.Start();

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(handle, sqlite3_close);
  // The server's own first writes may hold the lock for a moment.
  sqlite3_busy_timeout(other.get(), 10000);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  RawClient client;
  ASSERT_TRUE(client.Connect(server.endpoint().port()));
  ASSERT_TRUE(client.Send(MainType::Account, account::kLogin, LoginBlock(1, "wrong")));
  // Well within the writer's wait for the lock (5 s), after which a lookup
  // behind it would fail with status 4.
  const std::optional<RawFrame> reply =
      client.ReadPair(MainType::Account, account::kLogin, std::chrono::seconds(4));
  sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  other.reset();
  ASSERT_TRUE(reply.has_value()) << "no answer while the writer was held up";
  EXPECT_EQ(U32At(reply->payload, 0), VexaLoginStatus::WrongCredentials);

  // The writer goes on once it is free: the right password logs in.
  RawClient again;
  ASSERT_TRUE(again.Connect(server.endpoint().port()));
  EXPECT_EQ(LogIn(again, 1, "pw1"), static_cast<int>(VexaLoginStatus::Accepted));
  server.Stop();
}

// A reader only reads, and sees what the writer committed, never more.
TEST(ReadPathTest, TheReaderSeesCommittedDataAndWritesNothing) {
  vexa::testing::ScopedTempCwd cwd;
  const std::string path = (cwd.path() / "server.db").string();
  EXPECT_THROW(OpenSqliteReader(":memory:"), StorageError);
  EXPECT_THROW(OpenSqliteReader(path), StorageError) << "no database yet";
  std::unique_ptr<Storage> writer = OpenSqliteStorage(path);
  std::unique_ptr<Storage> reader = OpenSqliteReader(path);
  ASSERT_TRUE(writer->AddUser(MakeProfile(1, "u1"), HashPassword("pw1", 1000)));
  EXPECT_TRUE(reader->FindPassword(1).has_value());
  writer->BeginBatch();
  writer->AddUser(MakeProfile(2, "u2"), HashPassword("pw2", 1000));
  reader->BeginBatch();  // a read while the writer's batch is open: no wait
  EXPECT_FALSE(reader->FindPassword(2).has_value()) << "not committed";
  reader->CommitBatch();
  writer->CommitBatch();
  EXPECT_TRUE(reader->FindPassword(2).has_value());
  EXPECT_THROW(reader->AddUser(MakeProfile(3, "u3"), HashPassword("pw3", 1000)), StorageError);
  EXPECT_FALSE(writer->FindProfile(3).has_value());
}

}  // namespace
}  // namespace vexa::server::testing
