// The account rules over the SQLite backend (:memory:): what each request
// that changes accounts leaves on both sides (contacts, data versions, the
// notices in each outbox), its refusals and the bounds it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/accounts/rules.h"
#include "server/admin/admin.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "tests/server/fault_storage.h"
#include "vexa/codes.h"

namespace vexa::server::accounts {
namespace {

constexpr int64_t kNow = 1700000000;

class AccountRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenSqliteStorage(":memory:");
    for (uint32_t id : {1u, 2u, 3u, 4u}) {
      ASSERT_TRUE(s_->AddUser(MakeProfile(id, "user" + std::to_string(id)), PasswordRecord{}));
    }
    limits_.max_contacts = 10;
    limits_.max_groups = 5;
    limits_.max_pending_requests = 2;
    limits_.queue = {3, 100};
  }

  // Makes `a` and `b` contacts: a request, then its acceptance.
  void Befriend(uint32_t a, uint32_t b) {
    std::optional<ProfileInfo> pass_on;
    ASSERT_EQ(AskContact(*s_, limits_, a, b, kNow, &pass_on), VexaContactAnswer::Accepted);
    ASSERT_TRUE(AnswerRequest(*s_, limits_, b, a, VexaContactAnswer::Accepted, "", kNow).changed);
  }

  // The kinds, peers and codes in `owner`'s outbox, as "kind:peer:code".
  std::vector<std::string> Outbox(uint32_t owner) {
    std::vector<std::string> items;
    for (const OutboxItem& item : s_->ListOutbox(owner)) {
      items.push_back(std::to_string(static_cast<int>(item.kind)) + ":" +
                      std::to_string(item.peer) + ":" + std::to_string(item.code));
    }
    return items;
  }

  std::unique_ptr<Storage> s_;
  AccountLimits limits_;
};

TEST_F(AccountRulesTest, AskingStoresOneRequestWithinTheBoundAndPassesItOnOnce) {
  struct Case {
    uint32_t requester, target;
    uint32_t want;
    bool passed_on;
  };
  s_->AddContact(1, 4, ContactHead{});  // 1 holds 4 (one side is enough to refuse)
  const Case cases[] = {
      {1, 99, VexaContactAnswer::NoSuchUser, false},
      {1, 4, VexaContactAnswer::AlreadyContact, false},
      {1, 2, VexaContactAnswer::Accepted, true},
      {1, 2, VexaContactAnswer::Accepted, false},  // repeated: stored once, not passed on again
      {1, 3, VexaContactAnswer::Accepted, true},   // the second of two
      {3, 1, VexaContactAnswer::Accepted, true},   // another requester's bound is its own
      {1, 2, VexaContactAnswer::Accepted, false},  // a waiting one may be asked again at the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requester) + " asks " + std::to_string(c.target));
    std::optional<ProfileInfo> pass_on;
    EXPECT_EQ(AskContact(*s_, limits_, c.requester, c.target, kNow, &pass_on), c.want);
    ASSERT_EQ(pass_on.has_value(), c.passed_on);
    if (pass_on) {
      EXPECT_EQ(pass_on->userId, c.requester);
      EXPECT_STREQ(pass_on->body, ("user" + std::to_string(c.requester)).c_str());
    }
  }
  EXPECT_EQ(s_->CountRequestsFrom(1), 2u);
  s_->AddUser(MakeProfile(5, "five"), PasswordRecord{});
  std::optional<ProfileInfo> pass_on;
  EXPECT_EQ(AskContact(*s_, limits_, 1, 5, kNow, &pass_on), VexaContactAnswer::TooManyRequests);
  EXPECT_FALSE(s_->HasRequest(1, 5));
}

TEST_F(AccountRulesTest, AnAnswerChangesBothSidesOrTellsTheRequesterWhy) {
  struct Case {
    const char* what;
    uint32_t answer;
    size_t max_contacts;
    const char* refused;  // null: done
    bool made;
    std::vector<std::string> requester_outbox;  // kind:peer:code
    std::vector<std::string> answerer_outbox;
  };
  const Case cases[] = {
      {"accepted", VexaContactAnswer::Accepted, 10, nullptr, true, {"2:2:0", "3:2:0"}, {"3:1:0"}},
      {"refused", VexaContactAnswer::Refused, 10, nullptr, false, {"2:2:2"}, {}},
      {"accepted into a full list",
       VexaContactAnswer::Accepted,
       0,
       "contact list full",
       false,
       {"2:2:7"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    limits_.max_contacts = c.max_contacts;
    std::optional<ProfileInfo> pass_on;
    ASSERT_EQ(AskContact(*s_, limits_, 1, 2, kNow, &pass_on), VexaContactAnswer::Accepted);
    ASSERT_EQ(AskContact(*s_, limits_, 2, 1, kNow, &pass_on), VexaContactAnswer::Accepted);
    const ContactChange change = AnswerRequest(*s_, limits_, 2, 1, c.answer, "hi", kNow);
    EXPECT_STREQ(change.refused, c.refused);
    EXPECT_EQ(change.changed, c.made);
    EXPECT_EQ(Outbox(1), c.requester_outbox);
    EXPECT_EQ(Outbox(2), c.answerer_outbox);
    EXPECT_EQ(change.notices.size(), c.requester_outbox.size() + c.answerer_outbox.size());
    for (const OutboxItem& notice : change.notices) EXPECT_NE(notice.id, 0u) << "stored";
    EXPECT_EQ(s_->FindContact(1, 2).has_value(), c.made);
    EXPECT_EQ(s_->FindContact(2, 1).has_value(), c.made);
    EXPECT_EQ(s_->DataVersion(1), c.made ? 2u : 1u);
    EXPECT_EQ(s_->DataVersion(2), c.made ? 2u : 1u);
    if (c.made) {
      EXPECT_EQ(s_->FindContact(1, 2)->since, static_cast<uint32_t>(kNow));
    }
    EXPECT_FALSE(s_->HasRequest(1, 2)) << "answered";
    // Only an acceptance answers the request the other way too.
    EXPECT_EQ(s_->HasRequest(2, 1), c.answer == VexaContactAnswer::Refused);
  }
}

TEST_F(AccountRulesTest, AnAnswerWithNothingToAnswerOrAlreadyDoneStoresNothing) {
  ContactChange change = AnswerRequest(*s_, limits_, 2, 1, VexaContactAnswer::Accepted, "", kNow);
  EXPECT_STREQ(change.refused, "no such request");
  Befriend(1, 2);
  s_->AddRequest(1, 2, kNow);  // a stale request between contacts
  change = AnswerRequest(*s_, limits_, 2, 1, VexaContactAnswer::Accepted, "", kNow);
  EXPECT_STREQ(change.refused, "already a contact");
  EXPECT_FALSE(change.changed);
  EXPECT_TRUE(change.notices.empty());
  EXPECT_FALSE(s_->HasRequest(1, 2)) << "taken all the same";
  EXPECT_EQ(s_->DataVersion(1), 2u) << "raised once, by the first acceptance";
}

TEST_F(AccountRulesTest, ARemovalTakesBothSidesAndTellsThePeer) {
  Befriend(1, 2);
  Befriend(1, 3);
  s_->ClearOutbox(1);
  s_->ClearOutbox(2);
  const ContactChange change = RemoveContact(*s_, 1, 2);
  EXPECT_EQ(change.refused, nullptr);
  EXPECT_TRUE(change.changed);
  EXPECT_FALSE(s_->FindContact(1, 2).has_value());
  EXPECT_FALSE(s_->FindContact(2, 1).has_value());
  EXPECT_TRUE(s_->FindContact(1, 3).has_value()) << "the others stay";
  EXPECT_EQ(s_->DataVersion(1), 4u);
  EXPECT_EQ(s_->DataVersion(2), 3u);
  EXPECT_EQ(Outbox(2), std::vector<std::string>{"4:1:0"});
  EXPECT_TRUE(Outbox(1).empty());

  const ContactChange again = RemoveContact(*s_, 1, 2);
  EXPECT_STREQ(again.refused, "not a contact");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(s_->DataVersion(1), 4u);
  EXPECT_EQ(Outbox(2).size(), 1u);
}

// Records the ceiling each AddGroup is asked with.
class CeilingSpy final : public testing::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  std::optional<int32_t> AddGroup(uint32_t owner, const std::string& name,
                                  int32_t last_id) override {
    ceilings.push_back(last_id);
    return StorageWrapper::AddGroup(owner, name, last_id);
  }
  std::vector<int32_t> ceilings;
};

TEST_F(AccountRulesTest, GroupsStayBelowTheClientsFixedOnesAndWithinTheBound) {
  CeilingSpy spy(s_.get());
  limits_.max_groups = 2;
  const NewGroup first = CreateGroup(spy, limits_, 1, "a");
  EXPECT_EQ(first.refused, nullptr);
  EXPECT_EQ(first.group, 1);
  EXPECT_STREQ(CreateGroup(spy, limits_, 1, "a").refused, "a group has that name");
  EXPECT_EQ(CreateGroup(spy, limits_, 1, "b").group, 2);
  EXPECT_STREQ(CreateGroup(spy, limits_, 1, "c").refused, "too many groups");
  EXPECT_EQ(spy.ceilings, (std::vector<int32_t>{kLastGroupId, kLastGroupId}));
  EXPECT_LT(kLastGroupId, kVexaGroupOnlineAdmins);
  EXPECT_EQ(s_->DataVersion(1), 3u) << "one rise per group made";

  struct Case {
    const char* what;
    const char* (*rule)(Storage&, uint32_t, int32_t);
    int32_t group;
    const char* refused;
  };
  s_->AddContact(1, 2, ContactHead{});
  const Case cases[] = {
      {"move into an unknown group",
       [](Storage& s, uint32_t u, int32_t g) { return MoveContact(s, u, 2, g); }, 7,
       "no such group"},
      {"move", [](Storage& s, uint32_t u, int32_t g) { return MoveContact(s, u, 2, g); }, 1,
       nullptr},
      {"delete a group with a contact", DeleteGroup, 1, "the group holds contacts"},
      {"move back to the default group",
       [](Storage& s, uint32_t u, int32_t g) { return MoveContact(s, u, 2, g); }, kVexaGroupFriends,
       nullptr},
      {"rename to a taken name",
       [](Storage& s, uint32_t u, int32_t g) { return RenameGroup(s, u, g, "b"); }, 1,
       "a group has that name"},
      {"rename", [](Storage& s, uint32_t u, int32_t g) { return RenameGroup(s, u, g, "z"); }, 1,
       nullptr},
      {"delete", DeleteGroup, 1, nullptr},
      {"delete again", DeleteGroup, 1, "no such group"},
      {"rename the deleted",
       [](Storage& s, uint32_t u, int32_t g) { return RenameGroup(s, u, g, "y"); }, 1,
       "no such group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = s_->DataVersion(1);
    EXPECT_STREQ(c.rule(*s_, 1, c.group), c.refused);
    EXPECT_EQ(s_->DataVersion(1), c.refused == nullptr ? before + 1 : before);
  }
  EXPECT_EQ(CreateGroup(spy, limits_, 1, "c").group, 3) << "ids are never reused";
}

TEST_F(AccountRulesTest, AMessageIsStoredWithinBothBoundsOfItsRecipient) {
  const auto message = [](uint32_t to, size_t bytes) {
    OutboxItem item;
    item.owner = to;
    item.kind = OutboxKind::kMessage;
    item.peer = 9;
    item.body.assign(bytes, 'm');
    return item;
  };
  struct Case {
    uint32_t to;
    size_t bytes;
    bool stored;
  };
  const Case cases[] = {
      {1, 60, true},   // 60 of 100 bytes
      {1, 41, false},  // 101
      {1, 40, true},   // exactly 100
      {1, 0, false},   // a third: within the bytes, past the count
      {2, 100, true},  // every recipient has bounds of its own
  };
  limits_.queue = {2, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.to) + ", " + std::to_string(c.bytes) + " bytes");
    OutboxItem item = message(c.to, c.bytes);
    EXPECT_EQ(StoreMessage(*s_, limits_.queue, item), c.stored);
    EXPECT_EQ(item.id != 0, c.stored);
  }
  EXPECT_EQ(s_->CountOutboxMessages(1), 2u);
  EXPECT_EQ(s_->OutboxMessageBytes(1), 100u);
  // Notices wait beside messages without counting against them.
  OutboxItem notice;
  notice.owner = 2;
  notice.kind = OutboxKind::kRemoved;
  s_->AddOutbox(notice);
  OutboxItem small = message(2, 0);
  EXPECT_FALSE(StoreMessage(*s_, {1, 1000}, small));
  EXPECT_TRUE(StoreMessage(*s_, {2, 1000}, small));
}

TEST_F(AccountRulesTest, ANewProfileReachesEveryAccountThatHoldsIt) {
  Befriend(1, 2);
  Befriend(3, 1);
  for (uint32_t id : {1u, 2u, 3u}) s_->ClearOutbox(id);
  const uint32_t before[] = {s_->DataVersion(1), s_->DataVersion(2), s_->DataVersion(3),
                             s_->DataVersion(4)};
  EXPECT_TRUE(ChangeProfile(*s_, MakeProfile(1, "renamed")));
  EXPECT_STREQ(s_->FindProfile(1)->body, "renamed");
  EXPECT_EQ(s_->DataVersion(1), before[0] + 1);
  EXPECT_EQ(s_->DataVersion(2), before[1] + 1);
  EXPECT_EQ(s_->DataVersion(3), before[2] + 1);
  EXPECT_EQ(s_->DataVersion(4), before[3]) << "not a contact";
  EXPECT_EQ(Outbox(2), std::vector<std::string>{"3:1:0"});
  EXPECT_EQ(Outbox(3), std::vector<std::string>{"3:1:0"});
  EXPECT_TRUE(Outbox(1).empty());
  EXPECT_FALSE(ChangeProfile(*s_, MakeProfile(99, "nobody")));
}

}  // namespace
}  // namespace vexa::server::accounts
