// Contact requests and answers, the remark, removal, and the account's
// groups: what each side is sent, what storage keeps, the data versions, and
// every refusal, which changes nothing.
#include <cstring>

#include "server/admin/admin.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

// The three accounts start with neither contacts nor requests, so a test that needs either has to
// add it before the logins, which read them.
class ContactTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
    AddUser(3, "cy");
  }
  // Builds the 40-byte answer: 4 bytes of requester, 4 of code and a text field of 32.
  std::string Answer(uint32_t requester, uint32_t answer, const std::string& text = "") {
    return U32(requester) + U32(answer) + Field(text);
  }
  // The ContactAnswer frames a client got: "answerer:code" each.
  static std::string Answers(const std::vector<SentFrame>& frames) {
    std::string out;
    for (const SentFrame& f : Only(frames, MainType::Contact, contact::kAnswered)) {
      out += (out.empty() ? "" : " ") + std::to_string(U32At(f.payload, 0)) + ":" +
             std::to_string(U32At(f.payload, 4));
    }
    return out;
  }
};

TEST_F(ContactTest, ARequestReachesTheTargetNowOrAtItsNextLogin) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Send(MainType::Contact, contact::kRequest, U32(2));
  ann.Send(MainType::Contact, contact::kRequest, U32(3));  // cy is offline
  Drain();
  const std::vector<SentFrame> to_bob = bob.Take();
  ASSERT_EQ(Pairs(to_bob), "Contact/0");
  EXPECT_EQ(to_bob[0].payload.size(), sizeof(ProfileInfo));
  EXPECT_EQ(U32At(to_bob[0].payload, 0), 1u);
  EXPECT_STREQ(to_bob[0].payload.c_str() + 4, "ann");
  EXPECT_TRUE(ann.Take().empty()) << "nothing back for a request passed on";

  // Bob has not answered yet, so the first request still waits. Repeating it neither stores a
  // second one nor bothers him again, and ann gets no refusal.
  ann.Send(MainType::Contact, contact::kRequest, U32(2));
  Drain();
  EXPECT_TRUE(bob.Take().empty()) << "a repeated request is not passed on again";

  Client& cy = LogIn(3);
  EXPECT_EQ(Pairs(cy.Take()), "Contact/0");
  // Showing the request to cy does not use it up. It stays stored until it is answered, unlike an
  // outbox item, which goes once written.
  EXPECT_EQ(storage().ListRequestsTo(3), (std::vector<uint32_t>{1}));
}

TEST_F(ContactTest, RefusedRequestsAreAnsweredWithTheirCode) {
  StoreContacts(1, 2);
  options().max_pending_requests = 1;
  // With a limit of 1 ann is at her limit from the start. The cases below still get their own
  // codes, so these checks come before the limit, and a full list does not hide why a request is
  // refused.
  storage().AddRequest(1, 3, 0);  // ann already has one waiting
  Client& ann = LogIn(1);
  ann.Take();
  struct Case {
    uint32_t target;
    uint32_t code;
  } const cases[] = {
      {1, VexaContactAnswer::Yourself},
      {77, VexaContactAnswer::NoSuchUser},
      {2, VexaContactAnswer::AlreadyContact},
      {4, VexaContactAnswer::NoSuchUser},
  };
  for (const Case& c : cases) {
    ann.Send(MainType::Contact, contact::kRequest, U32(c.target));
    Drain();
    EXPECT_EQ(Answers(ann.Take()), std::to_string(c.target) + ":" + std::to_string(c.code));
  }
  // User 4 was unknown in the last case. Once the account exists the same request passes that
  // check and meets the limit.
  AddUser(4, "dee");
  ann.Send(MainType::Contact, contact::kRequest, U32(4));
  Drain();
  EXPECT_EQ(Answers(ann.Take()), "4:" + std::to_string(VexaContactAnswer::TooManyRequests));
  EXPECT_TRUE(storage().ListRequestsTo(4).empty());
  // A request that already waits adds nothing to the count, so repeating it is not refused even at
  // the limit.
  ann.Send(MainType::Contact, contact::kRequest, U32(3));
  Drain();
  EXPECT_TRUE(ann.Take().empty()) << "the one that waits may be asked again";
}

TEST_F(ContactTest, ARefusedRequesterMayNotAskAgainForAnHour) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Send(MainType::Contact, contact::kRequest, U32(2));
  Drain();
  ASSERT_EQ(Pairs(bob.Take()), "Contact/0");
  bob.Send(MainType::Contact, contact::kAnswer, Answer(1, VexaContactAnswer::Refused));
  Drain();
  ASSERT_EQ(Answers(ann.Take()), "2:2");
  // The repeats are answered without reaching bob, and answering them must not wear the refusal
  // out: round 19 gets what round 0 got.
  for (int round = 0; round < 20; ++round) {
    ann.Send(MainType::Contact, contact::kRequest, U32(2));
    Drain();
    EXPECT_EQ(Answers(ann.Take()), "2:2") << "the same refusal at once, round " << round;
    EXPECT_TRUE(bob.Take().empty()) << "bob is not asked again, round " << round;
  }
  EXPECT_TRUE(storage().ListRequestsTo(2).empty());
  // Per pair: cy may ask bob, and bob may ask ann.
  Client& cy = LogIn(3);
  cy.Send(MainType::Contact, contact::kRequest, U32(2));
  // The refusal binds only ann asking bob. Bob asking ann is the opposite direction and goes
  // through within the same hour.
  bob.Send(MainType::Contact, contact::kRequest, U32(1));
  Drain();
  EXPECT_EQ(Pairs(bob.Take()), "Contact/0");
  EXPECT_EQ(Pairs(Only(ann.Take(), MainType::Contact, contact::kRequest)), "Contact/0");

  // One second past the hour on the test clock, after which the request is new to bob again.
  clock_.Advance(std::chrono::seconds(3601));
  ann.Send(MainType::Contact, contact::kRequest, U32(2));
  Drain();
  EXPECT_EQ(Pairs(bob.Take()), "Contact/0") << "an hour on";
}

TEST_F(ContactTest, AnAcceptedRequestMakesContactsOnBothSides) {
  storage().AddRequest(1, 2, 0);
  // Without settling both, ann would keep a waiting request from someone who is already her
  // contact, and it would be pushed at each of her logins.
  storage().AddRequest(2, 1, 0);  // asked both ways: one answer settles both
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  bob.Send(MainType::Contact, contact::kAnswer, Answer(1, VexaContactAnswer::Accepted, "welcome"));
  Drain();

  const std::vector<SentFrame> to_ann = ann.Take();
  // The requester gets the answer first, then the record of the new contact, then its presence.
  // Presence for an id that the client has no record of yet would have nothing to attach to.
  EXPECT_EQ(Pairs(to_ann), "Contact/2 Account/4 Relay/2");
  // The text goes out up to and including its NUL, not as the full 32-byte field: "welcome" is 7
  // letters and so 8 bytes.
  EXPECT_EQ(to_ann[0].payload, U32(2) + U32(0) + std::string("welcome", 8));
  UserRecord record;
  ASSERT_EQ(to_ann[1].payload.size(), sizeof(record));
  std::memcpy(&record, to_ann[1].payload.data(), sizeof(record));
  EXPECT_EQ(record.profile.userId, 2u);
  EXPECT_STREQ(record.profile.body, "bob");
  EXPECT_EQ(record.groupId, 0);
  EXPECT_EQ(record.serverValue1, static_cast<uint32_t>(clock_.UnixSeconds()));
  EXPECT_EQ(U32At(to_ann[2].payload, 0), 2u) << "bob is online";

  const std::vector<SentFrame> to_bob = bob.Take();
  // Bob gave the answer, so he gets no answer frame, only the record and the presence of ann.
  EXPECT_EQ(Pairs(to_bob), "Account/4 Relay/2");
  EXPECT_EQ(U32At(to_bob[0].payload, offsetof(UserRecord, profile)), 1u);

  EXPECT_TRUE(storage().FindContact(1, 2).has_value());
  EXPECT_TRUE(storage().FindContact(2, 1).has_value());
  EXPECT_TRUE(storage().ListRequestsTo(1).empty());
  EXPECT_TRUE(storage().ListRequestsTo(2).empty());
  // Both versions rise once, from 1 to 2, although two requests were settled, because each account
  // gained one contact.
  EXPECT_EQ(storage().DataVersion(1), 2u);
  EXPECT_EQ(storage().DataVersion(2), 2u);
  EXPECT_TRUE(storage().ListOutbox(1).empty()) << "delivered and written";

  // They can chat at once, both ways.
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "hi"));
  bob.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 2, 1, "hey"));
  Drain();
  EXPECT_EQ(Pairs(bob.Take()), "Chat/0");
  EXPECT_EQ(Pairs(ann.Take()), "Chat/0");
}

TEST_F(ContactTest, AnAnswerToAnOfflineRequesterWaitsForItsLogin) {
  storage().AddRequest(1, 2, 0);
  storage().AddRequest(3, 2, 0);
  Client& bob = LogIn(2);
  bob.Take();
  bob.Send(MainType::Contact, contact::kAnswer, Answer(1, VexaContactAnswer::Accepted));
  bob.Send(MainType::Contact, contact::kAnswer, Answer(3, VexaContactAnswer::Refused, "no"));
  Drain();
  // Two answers but one record: a refusal makes no contact. No presence comes with it, as ann is
  // offline.
  EXPECT_EQ(Pairs(bob.Take()), "Account/4") << "only ann became a contact";
  EXPECT_FALSE(storage().FindContact(2, 3).has_value());

  Client& ann = LogIn(1);
  // Presence goes out at the login itself, ahead of what waited in the outbox. The answer still
  // comes before the record of the contact it made.
  EXPECT_EQ(Pairs(ann.Take()), "Relay/2 Contact/2 Account/4");
  Client& cy = LogIn(3);
  const std::vector<SentFrame> to_cy = cy.Take();
  EXPECT_EQ(Answers(to_cy), "2:2");
  EXPECT_EQ(to_cy[0].payload.substr(8), std::string("no", 3));
}

TEST_F(ContactTest, AnAnswerWithoutARequestOrOfAnotherFormChangesNothing) {
  storage().AddRequest(1, 2, 0);
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  // Each payload fails for one reason only, so each check is tested by itself. The last is 39
  // bytes, one less than the whole answer. None of them may use up the request that really waits.
  const std::string cases[] = {
      Answer(3, VexaContactAnswer::Accepted),                // cy never asked
      Answer(1, 1),                                          // neither accept nor refuse
      U32(1) + U32(0) + std::string(32, 'x'),                // no NUL in the text
      Answer(1, VexaContactAnswer::Accepted).substr(0, 39),  // short
  };
  for (const std::string& payload : cases) bob.Send(MainType::Contact, contact::kAnswer, payload);
  // Ann is the one who asked. If the requester could accept her own request, she could make
  // herself a contact of anyone.
  ann.Send(MainType::Contact, contact::kAnswer,
           Answer(2, VexaContactAnswer::Accepted));  // the wrong way
  Drain();
  EXPECT_TRUE(ann.Take().empty());
  EXPECT_TRUE(bob.Take().empty());
  EXPECT_FALSE(storage().FindContact(1, 2).has_value());
  EXPECT_EQ(storage().ListRequestsTo(2), (std::vector<uint32_t>{1})) << "still waiting";
  EXPECT_FALSE(bob.link->closed());
}

TEST_F(ContactTest, RemovalEndsTheContactOnBothSidesAndTellsTheOther) {
  StoreContacts(1, 2);
  StoreContacts(1, 3);
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  ann.Send(MainType::Contact, contact::kRemove, U32(2));
  ann.Send(MainType::Contact, contact::kRemove, U32(3));  // cy offline
  // Sent right behind the removal, without a Drain between them. The removal must have taken
  // effect for the sender before the next request is judged, or the message would still reach bob.
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "too late"));
  Drain();
  EXPECT_EQ(Pairs(bob.Take()), "Contact/4");
  const std::vector<SentFrame> to_ann = ann.Take();
  ASSERT_EQ(Pairs(to_ann), "Chat/1") << "the next message meets the new list";
  EXPECT_EQ(U32At(to_ann[0].payload, 0), VexaChatEvent::NotContact);
  EXPECT_FALSE(storage().FindContact(1, 2).has_value());
  EXPECT_FALSE(storage().FindContact(2, 1).has_value());
  EXPECT_EQ(storage().DataVersion(2), 2u);

  Client& cy = LogIn(3);
  const std::vector<SentFrame> to_cy = cy.Take();
  ASSERT_EQ(Pairs(to_cy), "Contact/4");
  EXPECT_EQ(to_cy[0].payload, U32(1));

  // The second removal finds no contact, so bob must not get another notice.
  ann.Send(MainType::Contact, contact::kRemove, U32(2));  // no longer a contact
  Drain();
  EXPECT_TRUE(bob.Take().empty());
}

TEST_F(ContactTest, TheRemarkIsTheOwnersAlone) {
  StoreContacts(1, 2);
  Client& ann = LogIn(1);
  ann.Send(MainType::Contact, contact::kRemark, U32(2) + Field("my friend"));
  ann.Send(MainType::Contact, contact::kRemark, U32(3) + Field("stranger"));     // not a contact
  ann.Send(MainType::Contact, contact::kRemark, U32(2) + std::string(32, 'r'));  // no NUL
  Drain();
  EXPECT_EQ(storage().FindContact(1, 2)->remark, "my friend");
  EXPECT_EQ(storage().FindContact(2, 1)->remark, "");
  // Only the first of the three remarks was kept, so the version rises by one. Bob's stays at 1:
  // the remark belongs to ann's side of the contact, and his data has not changed.
  EXPECT_EQ(storage().DataVersion(1), 2u);
  EXPECT_EQ(storage().DataVersion(2), 1u);
  ann.link->Drop();
  Drain();
  Client& again = LogIn(1);
  again.Take();
  again.Send(MainType::Session, session::kAccountData);
  Drain();
  // Sub type 7 is the last batch, and with one contact it is the only one. The remark is read back
  // from the record there, which shows that it survives into a new session.
  const std::vector<SentFrame> data = Only(again.Take(), MainType::Account, 7);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_STREQ(data[0].payload.c_str() + offsetof(UserRecord, remark), "my friend");
}

class GroupTest : public ContactTest {
 protected:
  void SetUp() override {
    // The base has to run first, because it creates the accounts that the contact and the login
    // need.
    ContactTest::SetUp();
    StoreContacts(1, 2);
    ann_ = &LogIn(1);
    ann_->Take();
  }
  // Creates a group and returns its id from the answer, or -1.
  int32_t Create(const std::string& name) {
    ann_->Send(MainType::Contact, contact::kCreateGroup, Field(name));
    Drain();
    const std::vector<SentFrame> sent = ann_->Take();
    // An answer is the only sign of success: a refused creation sends nothing, so anything but
    // exactly one Contact/5 counts as refused. -1 cannot be mistaken for a created group, whose
    // ids start at 1.
    if (Pairs(sent) != "Contact/5") return -1;
    EXPECT_EQ(sent[0].payload.size(), sizeof(SubGroupInfo));
    EXPECT_STREQ(sent[0].payload.c_str() + 4, name.c_str());
    return static_cast<int32_t>(U32At(sent[0].payload, 0));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Storage lists only the account's own groups. The fixed ones that the client also sees are
    // added when the account data is sent, so they never show up here.
    for (const SubGroupInfo& g : storage().ListGroups(1)) names.push_back(g.name);
    return names;
  }
  Client* ann_ = nullptr;
};

TEST_F(GroupTest, CreateRenameMoveAndDelete) {
  const int32_t team = Create("team");
  const int32_t family = Create("family");
  EXPECT_EQ(team, 1);
  EXPECT_EQ(family, 2);
  EXPECT_EQ(Create("team"), -1) << "the name is taken";

  ann_->Send(MainType::Contact, contact::kRenameGroup, U32(family) + Field("kin"));
  ann_->Send(MainType::Contact, contact::kMoveContact, U32(2) + U32(team));
  Drain();
  EXPECT_EQ(Names(), (std::vector<std::string>{"team", "kin"}));
  EXPECT_EQ(storage().FindContact(1, 2)->group, team);

  // A group that holds a contact may not be deleted, as the contact would point to a group that is
  // gone. Moving bob to group 0 first makes the same request succeed.
  ann_->Send(MainType::Contact, contact::kDeleteGroup, U32(team));  // holds bob
  Drain();
  EXPECT_EQ(Names().size(), 2u);
  ann_->Send(MainType::Contact, contact::kMoveContact, U32(2) + U32(0));
  ann_->Send(MainType::Contact, contact::kDeleteGroup, U32(team));
  Drain();
  EXPECT_EQ(Names(), (std::vector<std::string>{"kin"}));
  EXPECT_EQ(storage().FindContact(1, 2)->group, 0);
  // Group 1 is free again, yet the new group gets 3. A client that still holds old data could
  // otherwise take the new group for the deleted one.
  EXPECT_EQ(Create("again"), 3) << "ids are not reused";
  // Every change raised the data version: 3 creates, rename, 2 moves, delete.
  EXPECT_EQ(storage().DataVersion(1), 8u);
  EXPECT_TRUE(ann_->Take().empty()) << "nothing is answered but a created group";
}

TEST_F(GroupTest, RequestsAboutWhatTheAccountDoesNotOwnChangeNothing) {
  const int32_t team = Create("team");
  ASSERT_TRUE(
      storage().AddGroup(2, "bobs", accounts::kLastGroupId).has_value());  // bob's group 1... and 2
  // Ids are given out per account, so bob now has groups 1 and 2 while ann has only 1. Id 2 thus
  // exists, but not for her, which a lookup by id without the owner would get wrong.
  ASSERT_TRUE(storage().AddGroup(2, "bobs2", accounts::kLastGroupId).has_value());
  // Creating the group has raised the version already, so the value is noted here and must be the
  // same after all the cases.
  const uint32_t before = storage().DataVersion(1);
  struct Case {
    const char* what;
    uint16_t sub;
    std::string payload;
  } const cases[] = {
      {"rename another's group", contact::kRenameGroup, U32(2) + Field("mine")},
      {"rename the default group", contact::kRenameGroup, U32(0) + Field("mine")},
      {"rename to a taken name", contact::kRenameGroup, U32(team) + Field("team")},
      {"delete another's group", contact::kDeleteGroup, U32(2)},
      {"delete the default group", contact::kDeleteGroup, U32(0)},
      {"delete a fixed group", contact::kDeleteGroup, U32(0x6FFFFFF0)},
      {"move into another's group", contact::kMoveContact, U32(2) + U32(2)},
      {"move a stranger", contact::kMoveContact, U32(3) + U32(team)},
      {"remark a stranger", contact::kRemark, U32(3) + Field("x")},
      {"remove a stranger", contact::kRemove, U32(3)},
      {"name without NUL", contact::kCreateGroup, std::string(32, 'n')},
      {"rename, short", contact::kRenameGroup, U32(team) + "x"},
      {"delete, long", contact::kDeleteGroup, U32(team) + "x"},
      {"move, short", contact::kMoveContact, U32(2)},
      {"unknown sub type", 9, U32(2)},
      {"a server notice", contact::kAnswered, U32(2)},
  };
  // All cases run in one session, so a request that changed something would show in the checks
  // below: no frame, the same version, the same names, bob still in group 0, and his own two
  // groups untouched.
  for (const Case& c : cases) ann_->Send(MainType::Contact, c.sub, c.payload);
  Drain();
  EXPECT_TRUE(ann_->Take().empty());
  EXPECT_EQ(storage().DataVersion(1), before);
  EXPECT_EQ(Names(), (std::vector<std::string>{"team"}));
  EXPECT_EQ(storage().FindContact(1, 2)->group, 0);
  EXPECT_EQ(storage().ListGroups(2).size(), 2u);
  EXPECT_FALSE(ann_->link->closed()) << "the session goes on";
}

TEST_F(ContactTest, TheGroupLimitHolds) {
  options().max_groups = 3;
  for (int i = 0; i < 3; ++i)
    storage().AddGroup(1, "g" + std::to_string(i), accounts::kLastGroupId);
  Client& ann = LogIn(1);
  // Ann has three groups, the limit set above. The fourth is refused the way a taken name is, with
  // no answer and nothing stored.
  ann.Send(MainType::Contact, contact::kCreateGroup, Field("fourth"));
  Drain();
  EXPECT_TRUE(ann.Take().empty());
  EXPECT_EQ(storage().CountGroups(1), 3u);
}

}  // namespace
}  // namespace vexa::server::testing
