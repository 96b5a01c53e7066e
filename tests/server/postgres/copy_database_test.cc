// An SQLite server's database copied into PostgreSQL: everything a server
// keeps reads the same through the storage contract on both sides, ids go
// on from where they were, and a target with data is refused untouched.
#include "server/admin/copy_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/accounts/rules.h"
#include "server/admin/admin.h"
#include "server/storage/postgres/postgres_storage.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/postgres/pg_test_database.h"
#include "tests/server/storage_contract.h"
#include "tests/support/temp_dir.h"

namespace vexa::server {
namespace {

using testing::TestHead;
using testing::TestPassword;

// Everything the contract shows of users 1..4, as one comparable text.
std::string Everything(Storage& s) {
  std::string out;
  const auto bytes = [&](const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    out += '|';
  };
  for (const UserSummary& u : s.ListUsers()) {
    bytes(&u.profile, sizeof(u.profile));
    out += std::to_string(u.data_version) + "," + std::to_string(u.contacts) + "," +
           std::to_string(u.last_login) + "," + (u.online ? "on" : "off") + "|";
  }
  for (uint32_t id = 1; id <= 4; ++id) {
    out += "user " + std::to_string(id) + ":";
    if (std::optional<PasswordRecord> p = s.FindPassword(id)) {
      out += std::to_string(p->iterations);
      bytes(p->salt.data(), p->salt.size());
      bytes(p->hash.data(), p->hash.size());
    }
    for (const UserRecord& r : s.ListContacts(id)) bytes(&r, sizeof(r));
    for (const SubGroupInfo& g : s.ListGroups(id)) bytes(&g, sizeof(g));
    for (uint32_t from : s.ListRequestsTo(id)) out += "req " + std::to_string(from) + "|";
    for (const OutboxItem& item : s.ListOutbox(id)) {
      out += std::to_string(item.id) + "," + std::to_string(static_cast<uint32_t>(item.kind)) +
             "," + std::to_string(item.peer) + "," + std::to_string(item.code) + ",";
      bytes(item.body.data(), item.body.size());
    }
    out += std::to_string(s.CountOutboxMessages(id)) + "," +
           std::to_string(s.OutboxMessageBytes(id)) + "\n";
  }
  return out;
}

class CopyDatabaseTest : public vexa::testing::FreshDatabaseTest {
 protected:
  vexa::testing::ScopedTempCwd cwd_;
  const std::string path_ = (cwd_.path() / "server.db").string();
};

TEST_F(CopyDatabaseTest, EverythingASqliteServerKeptReadsTheSameOnPostgres) {
  {
    std::unique_ptr<Storage> s = OpenSqliteStorage(path_);
    for (uint32_t id : {1u, 2u, 3u, 4u}) {
      ProfileInfo profile = MakeProfile(id, "user" + std::to_string(id));
      profile.body[100] = static_cast<char>(0xC4);  // the whole body, any bytes
      ASSERT_TRUE(s->AddUser(profile, TestPassword(static_cast<uint8_t>(id))));
    }
    s->SetOnline(1, true, 1700000000, kDefaultNode);
    s->AddContact(1, 2, TestHead(5, std::string("r\0x", 3), 0));
    s->AddContact(2, 1, TestHead(5, "", 0));
    ASSERT_EQ(s->AddGroup(1, "a", accounts::kLastGroupId), 1);
    ASSERT_EQ(s->AddGroup(1, "b", accounts::kLastGroupId), 2);
    ASSERT_TRUE(s->RemoveGroup(1, 2));  // 2 is used up: the next is 3
    ASSERT_TRUE(s->SetContactGroup(1, 2, 1));
    ASSERT_TRUE(s->AddRequest(4, 3, 10));
    ASSERT_TRUE(s->AddRequest(2, 3, 11));
    for (int i = 0; i < 1500; ++i) {  // more than one round trip of rows
      OutboxItem item;
      item.owner = 3;
      item.kind = i % 7 == 0 ? OutboxKind::kAnswer : OutboxKind::kMessage;
      item.peer = 1;
      item.code = static_cast<uint32_t>(i);
      item.body = std::string(static_cast<size_t>(i % 50), static_cast<char>(i));
      s->AddOutbox(item);
    }
    s->RemoveOutbox(3, {1, 2});
    s->RaiseDataVersion(4);
    ASSERT_TRUE(s->SetDisabled(4, true));
    Broadcast broadcast{0, "to all"};
    s->AddBroadcast(broadcast);
    ASSERT_EQ(s->TakeBroadcasts(1).size(), 1u);  // 1 has had it, 2 and 3 not yet
  }
  CopySummary copied;
  std::string error;
  ASSERT_TRUE(CopySqliteToPostgres(path_, conninfo_, &copied, &error)) << error;
  EXPECT_EQ(copied.users, 4);
  EXPECT_EQ(copied.contacts, 2);
  EXPECT_EQ(copied.groups, 1);
  EXPECT_EQ(copied.requests, 2);
  EXPECT_EQ(copied.outbox, 1498);
  EXPECT_EQ(copied.broadcasts, 1);

  std::unique_ptr<Storage> from = OpenSqliteStorage(path_);
  std::unique_ptr<Storage> to = OpenPostgresStorage(conninfo_);
  from->ClearOnline(kDefaultNode);  // a copy has nobody online
  EXPECT_EQ(Everything(*to), Everything(*from));
  EXPECT_FALSE(to->MayLogIn(4)) << "still disabled";
  EXPECT_TRUE(to->MayLogIn(3));
  EXPECT_TRUE(to->TakeBroadcasts(1).empty()) << "each user's place in the broadcasts kept";
  ASSERT_EQ(to->TakeBroadcasts(2).size(), 1u);
  EXPECT_EQ(to->TakeBroadcasts(3)[0].text, "to all");
  Broadcast later{0, "later"};
  EXPECT_GT(to->AddBroadcast(later), from->LastBroadcastId());
  // Ids go on from the copied ones on both sides alike.
  EXPECT_EQ(to->AddGroup(1, "c", accounts::kLastGroupId),
            from->AddGroup(1, "c", accounts::kLastGroupId));
  OutboxItem item;
  item.owner = 4;
  EXPECT_GT(to->AddOutbox(item), from->ReadOutboxState(3).last_id)  // 3 holds the last one
      << "no outbox id is given twice";
  ASSERT_TRUE(to->AddRequest(1, 3, 12));
  ASSERT_TRUE(from->AddRequest(1, 3, 12));
  EXPECT_EQ(to->ListRequestsTo(3), from->ListRequestsTo(3)) << "the new request comes last";

  // A second copy finds data and writes nothing.
  const std::string before = Everything(*to);
  EXPECT_FALSE(CopySqliteToPostgres(path_, conninfo_, &copied, &error));
  EXPECT_NE(error.find("already holds"), std::string::npos) << error;
  EXPECT_EQ(Everything(*to), before);
}

TEST_F(CopyDatabaseTest, ASourceAServerRunsOnIsRefused) {
  { OpenSqliteStorage(path_); }
  std::string error;
  std::unique_ptr<ServerLock> lock = ServerLock::Take(path_, &error);
  ASSERT_NE(lock, nullptr) << error;
  CopySummary copied;
  EXPECT_FALSE(CopySqliteToPostgres(path_, conninfo_, &copied, &error));
  EXPECT_NE(error.find("a server runs on"), std::string::npos) << error;
}

}  // namespace
}  // namespace vexa::server
