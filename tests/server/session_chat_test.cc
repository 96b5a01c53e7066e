// Chat: forwarded only between contacts with the sender set by the server,
// stored for an offline recipient and confirmed once durable, refused with
// its code otherwise; the rate limit; and presence and relays, which go only
// to contacts too.
#include "server/core/frames.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

// Ann and bob are contacts and cy is a stranger to both, so each test has a recipient who may be
// written to and one who may not.
class ChatTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
    AddUser(3, "cy");
    StoreContacts(1, 2);
  }
  // The ChatEvent frames a client got: "code:recipient" each.
  static std::string Events(const std::vector<SentFrame>& frames) {
    std::string out;
    for (const SentFrame& f : Only(frames, MainType::Chat, chat::kEvent)) {
      // The code and the recipient are read at offsets 0 and 4, so the size is checked before. Two
      // queued messages to bob come out as "1:2 1:2", which lets a test compare codes, recipients
      // and order in one string.
      EXPECT_EQ(f.payload.size(), kChatEventSize);
      out += (out.empty() ? "" : " ") + std::to_string(U32At(f.payload, 0)) + ":" +
             std::to_string(U32At(f.payload, 4));
    }
    return out;
  }
};

// The sender comes from the session, never from the payload, and the first field is set as well: a
// message sent as 0, 0, 2 arrives as 1, 1, 2. Everything from the recipient on passes unchanged,
// including bytes behind the NUL.
TEST_F(ChatTest, TheServerSetsTheSenderAndKeepsTheRest) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  struct Case {
    const char* what;
    std::string sent;
    std::string received;
  } const cases[] = {
      {"as the library sends it", ChatPayload(1, 0, 2, "hello"), ChatPayload(1, 1, 2, "hello")},
      {"a forged sender", ChatPayload(1, 3, 2, "from cy"), ChatPayload(1, 1, 2, "from cy")},
      {"posing as the system", ChatPayload(0, 0, 2, "obey"), ChatPayload(1, 1, 2, "obey")},
      {"bytes after the NUL", ChatPayload(1, 1, 2, "t") + "tail",
       ChatPayload(1, 1, 2, "t") + "tail"},
      {"an empty text", ChatPayload(1, 1, 2, ""), ChatPayload(1, 1, 2, "")},
  };
  for (const Case& c : cases) ann.Send(MainType::Chat, chat::kMessage, c.sent);
  Drain();
  const std::vector<SentFrame> got = bob.Take();
  // Fatal on a wrong count, because the loop pairs frame i with case i and would otherwise compare
  // the wrong ones or read past the end.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].main, MainType::Chat);
    EXPECT_EQ(got[i].payload, cases[i].received) << cases[i].what;
  }
  EXPECT_TRUE(ann.Take().empty()) << "no event for a delivered message";
}

TEST_F(ChatTest, MessagesThatAreNotForAContactOrMalformedAreRefused) {
  Client& ann = LogIn(1);
  Client& cy = LogIn(3);
  // Code 2 is for a recipient who is no contact and 3 for a malformed message. The head is 36
  // bytes, so 37 bytes leave one letter and no NUL, and 36 leave no text at all. With 20 bytes the
  // recipient can still be read and is named; with 5 it cannot, so the event names 0.
  struct Case {
    const char* what;
    std::string payload;
    std::string event;
  } const cases[] = {
      {"not a contact", ChatPayload(1, 1, 3, "hi"), "2:3"},
      {"to oneself", ChatPayload(1, 1, 1, "me"), "2:1"},
      {"to nobody", ChatPayload(1, 1, 99, "?"), "2:99"},
      {"no NUL in the text", ChatPayload(1, 1, 2, "x").substr(0, 37), "3:2"},
      {"only the head", ChatPayload(1, 1, 2, "").substr(0, 36), "3:2"},
      {"shorter than the head", ChatPayload(1, 1, 2, "").substr(0, 20), "3:2"},
      {"too short for a recipient", std::string(5, '\0'), "3:0"},
  };
  for (const Case& c : cases) {
    ann.Send(MainType::Chat, chat::kMessage, c.payload);
    Drain();
    EXPECT_EQ(Events(ann.Take()), c.event) << c.what;
  }
  EXPECT_TRUE(cy.Take().empty());
  ann.Send(MainType::Chat, chat::kEvent, U32(1) + U32(2));
  Drain();
  EXPECT_TRUE(ann.Take().empty()) << "Chat/1 is the server's; not even an event";
  EXPECT_FALSE(ann.link->closed());
}

TEST_F(ChatTest, AMessageForAnOfflineContactIsStoredThenConfirmedThenDelivered) {
  Client& ann = LogIn(1);
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "later"));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "and more"));
  Drain();
  EXPECT_EQ(Events(ann.Take()), "1:2 1:2") << "queued";
  EXPECT_EQ(storage().CountOutboxMessages(2), 2u) << "confirmed only once stored";

  Client& bob = LogIn(2);
  // Bob's login also brings ann's presence, so only the messages are kept for the comparison.
  const std::vector<SentFrame> got = Only(bob.Take(), MainType::Chat, chat::kMessage);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, ChatPayload(1, 1, 2, "later"));
  EXPECT_EQ(got[1].payload, ChatPayload(1, 1, 2, "and more"));
  EXPECT_EQ(storage().CountOutboxMessages(2), 0u);
}

TEST_F(ChatTest, AMessageThatCannotBeStoredIsReportedSo) {
  Client& ann = LogIn(1);
  // Armed after the login, so the commit that fails is the one that stores the message. The sender
  // must get code 6 in place of the confirmation, which depends on waiting for the commit.
  faults_.FailNextCommit();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "lost?"));
  Drain();
  EXPECT_EQ(Events(ann.Take()), "6:2");
  EXPECT_EQ(storage().CountOutboxMessages(2), 0u);
}

TEST_F(ChatTest, TheQueueOfAnOfflineRecipientIsBoundedInMessagesAndInBytes) {
  options().max_queued_messages = 3;
  // Room for exactly two of the long messages. A message is 36 bytes of head, the text and a NUL:
  // 137 bytes for the long text, 38 for the short one, and a limit of 274.
  options().max_queued_bytes = 2 * ChatPayload(1, 1, 2, std::string(100, 'x')).size();
  Client& ann = LogIn(1);
  const std::string big(100, 'x');
  for (const std::string& text : {big, big, big, std::string("s"), std::string("s")}) {
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, text));
  }
  Drain();
  // After two long messages the 274 bytes are used up while the count is 2 of 3. The last three
  // are therefore all refused for their bytes, the short ones included.
  EXPECT_EQ(Events(ann.Take()), "1:2 1:2 5:2 5:2 5:2") << "bytes first, then the count";
  storage().RemoveOutbox(2, {storage().ListOutbox(2)[0].id});
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "s"));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "s"));
  Drain();
  EXPECT_EQ(Events(ann.Take()), "1:2 1:2");
  // Now the count decides. One long and two short messages take 213 bytes and a third short one
  // would make 251, still under 274, but three messages already wait.
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "s"));
  Drain();
  EXPECT_EQ(Events(ann.Take()), "5:2") << "three messages wait";
}

TEST_F(ChatTest, AMessageThatMissesAnEndingSessionWaitsForTheNextLogin) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  bob.Take();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "in flight"));
  // Bob still counts as online when ann's message is sent, so she gets no "queued" event, yet
  // nothing was written to him. The end of his session has to put the message into storage or it
  // would be lost.
  bob.link->Drop();  // ends before the message reaches its session
  Drain();
  EXPECT_EQ(storage().CountOutboxMessages(2), 1u);
  Client& again = LogIn(2);
  EXPECT_EQ(Pairs(again.Take()), "Relay/2 Chat/0");
}

TEST_F(ChatTest, AMessageGoesStraightThroughYetNeverOvertakesWhatWasPostedBeforeIt) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "now"));
  // There is no Drain before this Take, so the frame was put on bob's link while ann's request was
  // being handled.
  EXPECT_EQ(Pairs(bob.Take()), "Chat/0") << "on the link before bob's session runs at all";

  // A notice on its way to bob's session, as the committer posts them: the
  // messages that come meanwhile go behind it, and stay in their order.
  Delivery notice;
  notice.user = 2;
  notice.frames.push_back(OutFrame{PresenceFrame(true, 3)});
  // Post only queues the delivery; bob's session handles it in the Drain below. While it is
  // pending the direct way must stay shut, or "first" and "second" would arrive ahead of the older
  // notice.
  bob.session->Post(std::move(notice));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "first"));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "second"));
  EXPECT_TRUE(bob.Take().empty());
  Drain();
  const std::vector<SentFrame> got = bob.Take();
  ASSERT_EQ(Pairs(got), "Relay/2 Chat/0 Chat/0");
  EXPECT_EQ(got[1].payload, ChatPayload(1, 1, 2, "first"));
  EXPECT_EQ(got[2].payload, ChatPayload(1, 1, 2, "second"));
}

TEST_F(ChatTest, WhatOneReadSendsAContactKeepsItsOrderWhateverItsKind) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  const std::string block = U32(2) + std::string(84, 'b');
  // All four frames come in through one read. The relay block takes a different path from chat in
  // the protocol, yet it must stay between "two" and "three".
  ann.link->ReceiveTogether({{MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "one")},
                             {MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "two")},
                             {MainType::Relay, relay::kBlock, block},
                             {MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "three")}});
  Drain();
  const std::vector<SentFrame> got = bob.Take();
  ASSERT_EQ(Pairs(got), "Chat/0 Chat/0 Relay/1 Chat/0");
  EXPECT_EQ(got[0].payload, ChatPayload(1, 1, 2, "one"));
  EXPECT_EQ(got[1].payload, ChatPayload(1, 1, 2, "two"));
  EXPECT_EQ(got[3].payload, ChatPayload(1, 1, 2, "three"));
}

// The unwritten messages sit in different places when bob ends: "one" and "three" went straight to
// the link, "two" went through his session, and "four" was refused by the closed link. All of them
// have to go back to storage in the order they were sent, without "seen", which was written.
TEST_F(ChatTest, MessagesNotYetWrittenWhenTheRecipientEndsWaitInTheirOrder) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "seen"));
  Drain();                      // written
  bob.link->set_writes(false);  // from here the network takes nothing
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "one"));  // straight
  Delivery notice;
  notice.user = 2;
  notice.frames.push_back(OutFrame{PresenceFrame(true, 3)});
  bob.session->Post(std::move(notice));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "two"));  // through bob's session
  Drain();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "three"));  // straight again
  bob.link->Drop();
  // The link refuses this one, before bob's session has heard of the end.
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "four"));
  Drain();
  const std::vector<SentFrame> again = Only(LogIn(2).Take(), MainType::Chat, chat::kMessage);
  ASSERT_EQ(again.size(), 4u) << "the written one is not sent again";
  EXPECT_EQ(again[0].payload, ChatPayload(1, 1, 2, "one"));
  EXPECT_EQ(again[1].payload, ChatPayload(1, 1, 2, "two"));
  EXPECT_EQ(again[2].payload, ChatPayload(1, 1, 2, "three"));
  EXPECT_EQ(again[3].payload, ChatPayload(1, 1, 2, "four"));
}

TEST_F(ChatTest, TheRateLimitRefusesThenDropsAFlood) {
  options().rate = 10;
  options().burst = 5;
  Client& ann = LogIn(1);  // the login is one request of the burst
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  // The burst is 5 and the login took one token, so four of the six messages pass and two are
  // refused with code 4.
  for (int i = 0; i < 6; ++i) {
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "m"));
  }
  Drain();
  EXPECT_EQ(Only(bob.Take(), MainType::Chat, chat::kMessage).size(), 4u);
  EXPECT_EQ(Events(ann.Take()), "4:2 4:2");
  clock_.Advance(std::chrono::seconds(1));  // ten more tokens, five kept
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "m"));
  Drain();
  EXPECT_EQ(Only(bob.Take(), MainType::Chat, chat::kMessage).size(), 1u);
  // One token went to the message above, so four of these are served and the rest refused. The
  // clock stands still, so no token comes back, and more than five refusals in a row close the
  // link well within 20 rounds. The two refusals before do not count, as a served message came in
  // between.
  for (int i = 0; i < 20 && !ann.link->closed(); ++i) {
    ann.Send(MainType::Session, session::kValue, U32(1));
    Drain();
  }
  EXPECT_TRUE(ann.link->closed()) << "more than a burst refused in a row";
  EXPECT_FALSE(bob.link->closed());
}

TEST_F(ChatTest, PresenceGoesToOnlineContactsBothWays) {
  // Ann knows both others, while bob and cy do not know each other. Each login and logout can thus
  // be checked for one who must hear of it and one who must not.
  StoreContacts(1, 3);
  Client& ann = LogIn(1);
  EXPECT_TRUE(ann.Take().empty()) << "no contact online yet";
  Client& bob = LogIn(2);
  const std::vector<SentFrame> to_bob = bob.Take();
  ASSERT_EQ(Pairs(to_bob), "Relay/2") << "ann is online";
  EXPECT_EQ(to_bob[0].payload, U32(1));
  std::vector<SentFrame> to_ann = ann.Take();
  ASSERT_EQ(Pairs(to_ann), "Relay/2");
  EXPECT_EQ(to_ann[0].payload, U32(2));

  Client& cy = LogIn(3);
  EXPECT_EQ(Pairs(cy.Take()), "Relay/2");
  EXPECT_EQ(Pairs(ann.Take()), "Relay/2");
  EXPECT_TRUE(bob.Take().empty()) << "cy is not bob's contact";

  bob.link->Drop();
  Drain();
  to_ann = ann.Take();
  ASSERT_EQ(Pairs(to_ann), "Relay/3");
  EXPECT_EQ(to_ann[0].payload, U32(2));
  EXPECT_TRUE(cy.Take().empty());
  EXPECT_FALSE(storage().ListUsers()[1].online);
}

TEST_F(ChatTest, RelayBlocksGoToTheContactNamedWithTheSenderPutInItsPlace) {
  StoreContacts(1, 3);
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  Client& cy = LogIn(3);
  ann.Take();
  bob.Take();
  cy.Take();
  const std::string body(84, 'b');
  // The first four bytes change their meaning on the way: the client names the recipient there and
  // the server puts the sender in the same place. The body of 84 bytes is passed on as it is.
  ann.Send(MainType::Relay, relay::kBlock, U32(2) + body);
  Drain();
  std::vector<SentFrame> got = bob.Take();
  ASSERT_EQ(Pairs(got), "Relay/1");
  EXPECT_EQ(got[0].payload, U32(1) + body) << "the sender's id, from the session";

  bob.Send(MainType::Relay, relay::kBlock, U32(3) + body);  // cy is not bob's contact
  bob.Send(MainType::Relay, relay::kBlock, U32(1) + "short");
  bob.Send(MainType::Relay, relay::kOnline, U32(1));  // the server's notice
  Drain();
  EXPECT_TRUE(cy.Take().empty());
  // Unlike a refused chat message, a refused block is dropped without an event, so neither side
  // hears of the three above.
  EXPECT_TRUE(ann.Take().empty());
}

TEST_F(ChatTest, SessionAndRelayValuesAreKeptForTheSession) {
  Client& ann = LogIn(1);
  ann.Send(MainType::Session, session::kValue, U32(0xAABB));
  ann.Send(MainType::Relay, relay::kData, U32(0xCCDD));
  // Three bytes are not a value. The check below still finds 0xAABB, so the bad frame neither
  // clears nor changes the one kept before.
  ann.Send(MainType::Session, session::kValue, "bad");
  Drain();
  EXPECT_TRUE(ann.Take().empty()) << "nothing is answered";
  UserSummary user = storage().ListUsers()[0];
  EXPECT_EQ(user.session_value, 0xAABBu);
  EXPECT_EQ(user.relay_value, 0xCCDDu);
  ann.link->Drop();
  Drain();
  LogIn(1);
  user = storage().ListUsers()[0];
  EXPECT_EQ(user.session_value, 0u) << "a new session starts afresh";
}

}  // namespace
}  // namespace vexa::server::testing
