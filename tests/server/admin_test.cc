// The administration commands' work: users, passwords, renames, system
// messages, disabled and deleted users, broadcasts; and a running server
// acting on what another process stored.
#include <gtest/gtest.h>

#include <sstream>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "server/core/protocol.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/server_fixture.h"
#include "tests/server/sql_file.h"
#include "tests/support/temp_dir.h"

namespace vexa::server::testing {
namespace {

class AdminTest : public ::testing::Test {
 protected:
  std::unique_ptr<Storage> s_ = OpenSqliteStorage(":memory:");
  std::string error_;
};

TEST_F(AdminTest, UsersAreAddedWithTheirNameAndAHashedPassword) {
  ASSERT_TRUE(AddUser(*s_, 7, "\xBA\xC3", "secret", &error_)) << error_;
  const ProfileInfo profile = *s_->FindProfile(7);
  EXPECT_STREQ(profile.body, "\xBA\xC3");
  const PasswordRecord record = *s_->FindPassword(7);
  EXPECT_EQ(record.iterations, kPasswordIterations);
  EXPECT_TRUE(VerifyPassword("secret", record));

  ASSERT_TRUE(ChangePassword(*s_, 7, "other", &error_));
  EXPECT_TRUE(VerifyPassword("other", *s_->FindPassword(7)));
  EXPECT_FALSE(ChangePassword(*s_, 8, "other", &error_));
  EXPECT_EQ(error_, "no user 8");
}

TEST_F(AdminTest, BadUsersAndPasswordsAreRefusedWithAReason) {
  ASSERT_TRUE(AddUser(*s_, 7, "x", "p", &error_));
  struct Case {
    uint32_t id;
    std::string name;
    std::string password;
    const char* error;
  } const cases[] = {
      {7, "y", "p", "user 7 exists already"},
      {0, "y", "p", "user id 0 is reserved for the system"},
      {8, "", "p", "the name is empty"},
      {8, std::string(64, 'n'), "p", "the name is longer than 63 bytes in GBK"},
      {8, "y", "", "the password is empty"},
      {8, "y", std::string(64, 'p'), "the password is longer than 63 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(AddUser(*s_, c.id, c.name, c.password, &error_));
    EXPECT_EQ(error_, c.error);
  }
  EXPECT_TRUE(AddUser(*s_, 8, std::string(63, 'n'), std::string(63, 'p'), &error_));
}

TEST_F(AdminTest, ARenameReachesEveryAccountThatHoldsTheUser) {
  for (uint32_t id : {1u, 2u, 3u}) s_->AddUser(MakeProfile(id, "u"), PasswordRecord{});
  s_->AddContact(1, 2, ContactHead{});
  s_->AddContact(2, 1, ContactHead{});
  ASSERT_TRUE(RenameUser(*s_, 1, "new", &error_));
  EXPECT_STREQ(s_->FindProfile(1)->body, "new");
  EXPECT_EQ(s_->DataVersion(1), 2u);
  EXPECT_EQ(s_->DataVersion(2), 2u);
  EXPECT_EQ(s_->DataVersion(3), 1u);
  const std::vector<OutboxItem> items = s_->ListOutbox(2);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, OutboxKind::kUpdate);
  EXPECT_EQ(items[0].peer, 1u);
  EXPECT_FALSE(RenameUser(*s_, 9, "x", &error_));
}

TEST_F(AdminTest, ASystemMessageIsAChatPayloadOfSenderKindZero) {
  s_->AddUser(MakeProfile(1, "u"), PasswordRecord{});
  ASSERT_TRUE(SendSystemMessage(*s_, 1, 42, "notice", &error_));
  const std::vector<OutboxItem> items = s_->ListOutbox(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, OutboxKind::kMessage);
  EXPECT_EQ(items[0].body,
            U32(0) + U32(42) + U32(1) + std::string(24, '\0') + "notice" + std::string(1, '\0'));
  EXPECT_FALSE(SendSystemMessage(*s_, 2, 0, "x", &error_));
  EXPECT_EQ(error_, "no user 2");
  EXPECT_FALSE(SendSystemMessage(*s_, 1, 0, std::string(kMaxPayload, 't'), &error_));
}

TEST_F(AdminTest, TheOutboxIsShownWithoutItsTextsAndEmptied) {
  for (uint32_t id : {1u, 2u}) s_->AddUser(MakeProfile(id, "u"), PasswordRecord{});
  OutboxItem notice;
  notice.owner = 1;
  notice.kind = OutboxKind::kAnswer;
  notice.peer = 2;
  notice.code = 2;
  notice.body = "no";
  ASSERT_TRUE(SendSystemMessage(*s_, 1, 2, "secret text", &error_)) << error_;
  s_->AddOutbox(notice);
  std::ostringstream shown;
  ASSERT_TRUE(ShowOutbox(*s_, 1, shown, &error_)) << error_;
  EXPECT_EQ(shown.str(),
            "id\tkind\tpeer\tcode\tbytes\n"
            "2\tanswer\t2\t2\t2\n"
            "1\tmessage\t2\t0\t48\n"
            "total: 1 messages of 48 bytes, 1 notices\n")
      << "notices first, as a login gets them";
  EXPECT_EQ(shown.str().find("secret"), std::string::npos);

  size_t removed = 0;
  ASSERT_TRUE(ClearOutbox(*s_, 1, &removed, &error_));
  EXPECT_EQ(removed, 2u);
  EXPECT_TRUE(s_->ListOutbox(1).empty());
  EXPECT_FALSE(ShowOutbox(*s_, 9, shown, &error_));
  EXPECT_EQ(error_, "no user 9");
  EXPECT_FALSE(ClearOutbox(*s_, 9, &removed, &error_));
}

TEST_F(AdminTest, ASystemMessageKeepsTheBoundOfWhatMayWait) {
  s_->AddUser(MakeProfile(1, "u"), PasswordRecord{});
  OutboxItem big;
  big.owner = 1;
  big.kind = OutboxKind::kMessage;
  big.body = std::string(kMaxQueuedBytes - 60, 'x');
  s_->AddOutbox(big);
  EXPECT_TRUE(SendSystemMessage(*s_, 1, 0, "fits", &error_)) << error_;
  EXPECT_FALSE(SendSystemMessage(*s_, 1, 0, "no more", &error_));
  EXPECT_EQ(error_, "user 1 has 2 messages waiting, as many as may wait (see `user outbox`)");
  EXPECT_EQ(s_->CountOutboxMessages(1), 2u);
}

// Names show as vexa and vexa-dump show them: a byte that does not convert as
// \xNN and a backslash doubled, so that the two cannot be taken for each other.
TEST_F(AdminTest, TheListShowsEachUserOnALine) {
  s_->AddUser(MakeProfile(5, "\xBA\xC3\xD3\xD1\\\xFF"), PasswordRecord{});
  s_->SetOnline(5, true, 1700000000, kDefaultNode);
  s_->SetSessionValue(5, 9);
  std::ostringstream out;
  ListUsers(*s_, out);
  EXPECT_EQ(out.str(),
            "id\tname\tonline\tsession value\trelay value\tdata version\tcontacts\tlast login\n"
            "5\t好友\\\\\\xFF\tyes\t9\t0\t1\t0\t2023-11-14 22:13:20Z\n");
}

// The server and an administration command on one database file.
class DatabaseFile {
 protected:
  vexa::testing::ScopedTempCwd cwd_;
  std::string path_ = (cwd_.path() / "shared.db").string();
};

class PollTest : public DatabaseFile, public ServerTest {
 protected:
  PollTest() : ServerTest(path_) {}
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
    StoreContacts(1, 2);
    Poll();  // the server's first poll, at start, takes the reference
  }
  void Poll() {
    hub().PollOutbox();
    Drain();
  }
  std::unique_ptr<Storage> admin_ = OpenSqliteStorage(path_);
  std::string error_;
};

TEST_F(PollTest, PasswdDisableAndDeleteForgetWhatTheServerRemembersOfTheCredentials) {
  AddUser(3, "cy");
  for (const uint32_t user : {1u, 2u, 3u}) LogIn(user).link->Drop();
  Drain();
  CredentialCache& cache = hub().credential_cache();
  ASSERT_EQ(cache.stats().entries, 3u);
  ASSERT_TRUE(ChangePassword(*admin_, 1, "new password", &error_)) << error_;
  ASSERT_TRUE(SetUserDisabled(*admin_, 2, true, &error_)) << error_;
  Poll();
  EXPECT_EQ(cache.stats().entries, 1u) << "ann's and bob's went, cy's stayed";
  size_t contacts = 0;
  ASSERT_TRUE(DeleteUser(*admin_, 3, &contacts, &error_)) << error_;
  Poll();
  EXPECT_EQ(cache.stats().entries, 0u);
}

TEST_F(PollTest, WhatAnotherProcessStoresReachesAnOnlineUser) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  ASSERT_TRUE(SendSystemMessage(*admin_, 1, 2, "maintenance", &error_));
  ASSERT_TRUE(RenameUser(*admin_, 2, "robert", &error_));
  Poll();
  const std::vector<SentFrame> sent = ann.Take();
  ASSERT_EQ(Pairs(sent), "Chat/0 Account/4");
  EXPECT_EQ(U32At(sent[0].payload, 0), 0u) << "a system message";
  EXPECT_EQ(U32At(sent[0].payload, 4), 2u);
  EXPECT_STREQ(sent[1].payload.c_str() + offsetof(UserRecord, profile) + 4, "robert");
  EXPECT_TRUE(admin_->ListOutbox(1).empty()) << "removed once written";
  EXPECT_TRUE(bob.Take().empty());
  Poll();
  EXPECT_TRUE(ann.Take().empty()) << "each only once";
}

TEST_F(PollTest, APollWhoseBatchFailsLeavesItsItemsToTheNextPoll) {
  Client& ann = LogIn(1);
  ann.Take();
  ASSERT_TRUE(SendSystemMessage(*admin_, 1, 2, "maintenance", &error_));
  faults_.FailNextCommit();
  Poll();
  std::vector<SentFrame> sent = ann.Take();
  Poll();  // sees no new change, yet looks again
  for (SentFrame& frame : ann.Take()) sent.push_back(std::move(frame));
  EXPECT_EQ(Pairs(sent), "Chat/0") << "once, by one poll or the other";
  Poll();
  EXPECT_TRUE(ann.Take().empty());
  EXPECT_TRUE(admin_->ListOutbox(1).empty()) << "removed once written";
}

TEST_F(PollTest, ADisabledOrDeletedUserIsToldAndClosedAndItsContactSeesItGo) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "disabled");
    Client& ann = LogIn(1);
    Client& bob = LogIn(2);
    ann.Take();
    bob.Take();
    size_t contacts = 0;
    ASSERT_TRUE(deleted ? DeleteUser(*admin_, 2, &contacts, &error_)
                        : SetUserDisabled(*admin_, 2, true, &error_))
        << error_;
    Poll();
    const std::vector<SentFrame> told = bob.Take();
    ASSERT_EQ(Pairs(told), "Chat/1");
    EXPECT_EQ(U32At(told[0].payload, 0), 112u) << "account disabled";
    EXPECT_EQ(U32At(told[0].payload, 4), 2u) << "the session's user";
    EXPECT_TRUE(bob.link->closed());
    const std::vector<SentFrame> seen = ann.Take();
    EXPECT_EQ(Only(seen, MainType::Relay, relay::kOffline).size(), 1u) << "offline";
    if (!deleted) {
      EXPECT_EQ(Pairs(seen), "Relay/3");
    }
    if (deleted) {
      // Removed as a contact (the offline notice may come before or after).
      const std::vector<SentFrame> removed = Only(seen, MainType::Contact, contact::kRemove);
      ASSERT_EQ(removed.size(), 1u) << Pairs(seen);
      EXPECT_EQ(U32At(removed[0].payload, 0), 2u);
      EXPECT_EQ(contacts, 1u);
      EXPECT_TRUE(storage().ListContactIds(1).empty());
      EXPECT_EQ(storage().DataVersion(1), 2u);
    }

    // Its login is refused as a wrong password is, until it is enabled.
    Client& again = Connect();
    again.Send(MainType::Account, 1, LoginPayload(2, PasswordOf(2)));
    Drain();
    const std::vector<SentFrame> refused = again.Take();
    ASSERT_EQ(Pairs(refused), "Chat/1 Account/1");
    EXPECT_EQ(U32At(refused[0].payload, 0), 101u);
    if (!deleted) {
      ASSERT_TRUE(SetUserDisabled(*admin_, 2, false, &error_));
      Poll();
      LogIn(2);  // checks the accepted reply
    }
    ann.link->Drop();
    Drain();
  }
}

TEST_F(PollTest, ABroadcastReachesTheOnlineAtOnceAndTheOthersAtTheirLogin) {
  Client& ann = LogIn(1);
  ann.Take();
  ASSERT_TRUE(StoreBroadcast(*admin_, "maintenance at noon", &error_));
  Poll();
  std::vector<SentFrame> sent = ann.Take();
  ASSERT_EQ(Pairs(sent), "Chat/0");
  EXPECT_EQ(U32At(sent[0].payload, 0), 0u) << "a system message";
  EXPECT_EQ(U32At(sent[0].payload, 4), 0u) << "about no contact";
  EXPECT_EQ(U32At(sent[0].payload, 8), 1u) << "for its recipient";
  EXPECT_NE(sent[0].payload.find("maintenance at noon"), std::string::npos);
  Poll();
  EXPECT_TRUE(ann.Take().empty()) << "once";
  EXPECT_EQ(admin_->LastBroadcastId(), 1u) << "one row, however many users";

  Client& bob = LogIn(2);
  sent = bob.Take();
  ASSERT_EQ(Pairs(Only(sent, MainType::Chat, 0)), "Chat/0");
  EXPECT_EQ(U32At(Only(sent, MainType::Chat, 0)[0].payload, 8), 2u);
  bob.link->Drop();
  Drain();
  Client& back = LogIn(2);
  EXPECT_TRUE(Only(back.Take(), MainType::Chat, 0).empty()) << "taken at the first login only";

  // A user added after the broadcast does not get it.
  AddUser(3, "cy");
  EXPECT_TRUE(Only(LogIn(3).Take(), MainType::Chat, 0).empty());
}

TEST_F(PollTest, ChangesToAccountsReachTheServerOnceAndPasswordsAmongThem) {
  ASSERT_TRUE(ChangePassword(*admin_, 1, "new password", &error_));
  ASSERT_TRUE(SetUserDisabled(*admin_, 2, true, &error_));
  std::vector<AccountChange> changes = admin_->TakeAccountChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].user, 1u);
  EXPECT_EQ(changes[0].kind, AccountChangeKind::kCredentials);
  EXPECT_EQ(changes[1].kind, AccountChangeKind::kDisabled);
  EXPECT_FALSE(SetUserDisabled(*admin_, 9, true, &error_));
  EXPECT_EQ(error_, "no user 9");
  size_t contacts = 0;
  EXPECT_FALSE(DeleteUser(*admin_, 9, &contacts, &error_));
  EXPECT_EQ(error_, "no user 9");
  EXPECT_TRUE(admin_->TakeAccountChanges().empty()) << "a refused command stores nothing";
  EXPECT_FALSE(StoreBroadcast(*admin_, "", &error_));
  EXPECT_FALSE(StoreBroadcast(*admin_, std::string(wire::kMaxChatText + 1, 'x'), &error_));
  EXPECT_EQ(admin_->LastBroadcastId(), 0u);
}

// With writers at once, an item may be committed after one with a higher
// id has been seen (ids are taken at insert, not at commit); it is sent all
// the same.
TEST_F(PollTest, AnItemCommittedBehindOneWithAHigherIdStillReachesTheUser) {
  Client& ann = LogIn(1);
  ann.Take();
  const auto store = [&](int id, const std::string& text) {
    std::string hex;
    for (const unsigned char byte : ChatPayload(0, 2, 1, text)) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    RunSql(path_, "INSERT INTO outbox(id, owner, kind, peer, code, body) VALUES(" +
                      std::to_string(id) + ", 1, 1, 2, 0, x'" + hex + "')");
  };
  store(900, "committed first");
  Poll();
  std::vector<SentFrame> sent = ann.Take();
  ASSERT_EQ(Pairs(sent), "Chat/0");
  store(500, "committed second");
  Poll();
  sent = ann.Take();
  ASSERT_EQ(Pairs(sent), "Chat/0");
  EXPECT_NE(sent[0].payload.find("committed second"), std::string::npos);
}

// A backend may lose a nudge (a dropped connection): the look at every online
// user that comes without one, once a sweep period has passed, makes it up.
TEST_F(PollTest, WithoutANudgeWhatAnotherProcessStoresArrivesByTheSweep) {
  Client& ann = LogIn(1);
  ann.Take();
  faults_.DropNudges(true);
  ASSERT_TRUE(SendSystemMessage(*admin_, 1, 2, "maintenance", &error_));
  Poll();
  EXPECT_TRUE(ann.Take().empty()) << "no nudge, and no sweep due yet";
  clock_.Advance(std::chrono::duration_cast<std::chrono::seconds>(options().sweep_period));
  Poll();
  EXPECT_EQ(Pairs(ann.Take()), "Chat/0");
  clock_.Advance(std::chrono::duration_cast<std::chrono::seconds>(options().sweep_period));
  Poll();
  EXPECT_TRUE(ann.Take().empty()) << "once";
}

TEST_F(PollTest, WhatAnOfflineUserIsSentWaitsForItsLogin) {
  ASSERT_TRUE(SendSystemMessage(*admin_, 1, 0, "welcome", &error_));
  Poll();
  Client& ann = LogIn(1);
  EXPECT_EQ(Pairs(ann.Take()), "Chat/0");
}

}  // namespace
}  // namespace vexa::server::testing
