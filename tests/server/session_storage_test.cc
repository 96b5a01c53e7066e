// Sessions while the storage fails: a batch that fails for one user's write
// fails that request alone and the others in it are answered, and a request
// that could not be stored gets its refusal or, where the protocol has none,
// its session closed after what was queued before it: never silence.
#include "server/core/frames.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

class StorageFailureTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
    AddUser(3, "cy");
    AddUser(4, "dee");
    StoreContacts(1, 3);
    StoreContacts(2, 3);
  }
};

TEST_F(StorageFailureTest, OneUsersRefusedWriteFailsAloneInItsBatch) {
  for (const auto how :
       {FaultStorage::Refusal::kAtCommit, FaultStorage::Refusal::kLosingTheBatch}) {
    SCOPED_TRACE(how == FaultStorage::Refusal::kAtCommit ? "at the commit" : "losing the batch");
    Client& ann = LogIn(1);
    Client& bob = LogIn(2);
    ann.Take();
    bob.Take();
    // cy is offline: ann's messages go to storage, which has no room for
    // them. Everything below is read before the committer runs, so it all
    // lands in one batch.
    faults_.RefuseOutboxOf(3, how);
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 3, "no room"));
    bob.Send(MainType::Session, session::kAccountData);
    bob.Send(MainType::Contact, contact::kCreateGroup, Field("team"));
    Client& dee = Connect("192.0.2.8");
    dee.Send(MainType::Account, account::kLogin, LoginPayload(4, PasswordOf(4)));
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 3, "nor this"));
    Drain();
    faults_.RefuseOutboxOf(0);

    const std::vector<SentFrame> to_ann = ann.Take();
    ASSERT_EQ(Pairs(to_ann), "Chat/1 Chat/1");
    for (const SentFrame& event : to_ann) {
      EXPECT_EQ(event.payload, U32(VexaChatEvent::NotStored) + U32(3));
    }
    EXPECT_EQ(Pairs(bob.Take()), "Account/2 Account/3 Account/7 Contact/5")
        << "bob's requests share the batch and hold";
    EXPECT_EQ(U32At(dee.link->TakeFirst().payload, 0), VexaLoginStatus::Accepted);
    EXPECT_EQ(storage().CountOutboxMessages(3), 0u);
    for (Client* client : {&ann, &bob, &dee}) client->link->Drop();
    Drain();
    storage().RemoveGroup(2, 1);
  }
}

TEST_F(StorageFailureTest, ALoginThatFinallyFailsTakesNothingOverFromTheAccountsSession) {
  for (const auto how :
       {FaultStorage::Refusal::kAtCommit, FaultStorage::Refusal::kLosingTheBatch}) {
    SCOPED_TRACE(how == FaultStorage::Refusal::kAtCommit ? "at the commit" : "losing the batch");
    Client& ann = LogIn(1);
    Client& cy = LogIn(3);
    ann.Take();
    cy.Take();
    // A second login of cy whose load the storage refuses.
    faults_.RefuseLoginOf(3, how);
    Client& again = Connect("192.0.2.9");
    again.Send(MainType::Account, account::kLogin, LoginPayload(3, PasswordOf(3)));
    Drain();
    faults_.RefuseLoginOf(0);

    const std::vector<SentFrame> refused = Only(again.Take(), MainType::Account, account::kLogin);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(U32At(refused[0].payload, 0), VexaLoginStatus::Unavailable);
    EXPECT_TRUE(cy.Take().empty()) << "no take-over told";
    EXPECT_FALSE(cy.link->closed());
    EXPECT_TRUE(hub().router().Holds(3, cy.session.get()));
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 3, "still here"));
    Drain();
    EXPECT_EQ(Pairs(cy.Take()), "Chat/0");
    EXPECT_TRUE(ann.Take().empty()) << "delivered, not stored";
    for (Client* client : {&ann, &cy}) client->link->Drop();
    Drain();
  }
}

TEST_F(StorageFailureTest, ARequestWithoutARefusalClosesItsSessionWhenItCannotBeStored) {
  StoreContacts(1, 2);
  storage().AddGroup(1, "old", accounts::kLastGroupId);
  storage().AddRequest(2, 1, 0);
  struct Case {
    const char* what;
    uint16_t main;
    uint16_t sub;
    std::string payload;
  } const cases[] = {
      {"account data", MainType::Session, session::kAccountData, ""},
      {"a new group", MainType::Contact, contact::kCreateGroup, Field("new")},
      {"a group renamed", MainType::Contact, contact::kRenameGroup, U32(1) + Field("renamed")},
      {"a group deleted", MainType::Contact, contact::kDeleteGroup, U32(1)},
      {"a contact moved", MainType::Contact, contact::kMoveContact, U32(2) + U32(1)},
      {"a remark", MainType::Contact, contact::kRemark, U32(2) + Field("pal")},
      {"a contact removed", MainType::Contact, contact::kRemove, U32(2)},
      {"a request answered", MainType::Contact, contact::kAnswer,
       U32(2) + U32(VexaContactAnswer::Accepted) + Field("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client& ann = LogIn(1);
    ann.Take();
    faults_.FailAll(true);
    // A message queued before the request still goes out before the close.
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 3, "before"));
    ann.Send(c.main, c.sub, c.payload);
    Drain();
    faults_.FailAll(false);
    EXPECT_EQ(Pairs(ann.Take()), "Chat/1") << "the message's refusal, nothing else";
    EXPECT_TRUE(ann.link->closed());
    EXPECT_TRUE(ann.link->close_flushed());
  }
  // The values that nothing answers, success or not, keep the session.
  Client& ann = LogIn(1);
  faults_.FailAll(true);
  ann.Send(MainType::Session, session::kValue, U32(7));
  ann.Send(MainType::Relay, relay::kData, U32(8));
  Drain();
  faults_.FailAll(false);
  EXPECT_FALSE(ann.link->closed());
}

}  // namespace
}  // namespace vexa::server::testing
