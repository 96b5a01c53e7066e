// How frames reach a client: what waited for a login goes out a part at a
// time as the client takes it, with the messages that come meanwhile behind
// it; chat messages are kept until the client's TCP acknowledges them and
// stored for the next login when the session ends first; every path that
// stores a message keeps the recipient's bounds and tells the sender past
// them; and a login that another replaces gets its reply, then the reason.
#include "server/core/frames.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

class DeliveryTest : public ServerTest {
 protected:
  void SetUp() override {
    options().rate = 0;
    AddUser(1, "ann");
    AddUser(2, "bob");
    AddUser(3, "cy");
    StoreContacts(1, 2);
    StoreContacts(1, 3);
  }
  // Messages from `from` stored for `owner`: texts "<prefix>0", "<prefix>1"...
  void StoreMessages(uint32_t owner, uint32_t from, int count, const std::string& prefix,
                     size_t padding = 0) {
    for (int i = 0; i < count; ++i) {
      OutboxItem item;
      item.owner = owner;
      item.kind = OutboxKind::kMessage;
      item.peer = from;
      item.body =
          ChatPayload(1, from, owner, prefix + std::to_string(i) + std::string(padding, '.'));
      storage().AddOutbox(item);
    }
  }
  // The texts of the chat messages among `frames`, cut at the first '.'.
  static std::vector<std::string> Texts(const std::vector<SentFrame>& frames) {
    std::vector<std::string> texts;
    for (const SentFrame& f : Only(frames, MainType::Chat, chat::kMessage)) {
      const std::string text = f.payload.c_str() + kChatHeadSize;
      texts.push_back(text.substr(0, text.find('.')));
    }
    return texts;
  }
  static std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
  }
  // The ChatEvent frames: "code:recipient" each.
  static std::string Events(const std::vector<SentFrame>& frames) {
    std::string out;
    for (const SentFrame& f : Only(frames, MainType::Chat, chat::kEvent)) {
      out += (out.empty() ? "" : " ") + std::to_string(U32At(f.payload, 0)) + ":" +
             std::to_string(U32At(f.payload, 4));
    }
    return out;
  }
};

TEST_F(DeliveryTest, AnOutboxOfAnySizeGoesOutInPartsAsTheClientTakesIt) {
  options().push_part_bytes = 2000;
  OutboxItem notice;
  notice.owner = 1;
  notice.kind = OutboxKind::kUpdate;
  notice.peer = 2;
  storage().AddOutbox(notice);
  storage().AddRequest(2, 1, 0);
  StoreMessages(1, 2, 30, "stored", 150);  // some 6 KB: four parts or so
  Client& bob = LogIn(2);
  bob.Take();

  Client& ann = Connect();
  ann.link->set_writes(false);  // the client takes nothing for now
  ann.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  Drain();
  std::vector<SentFrame> first = ann.Take();
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(Pairs({first.begin(), first.begin() + 4}), "Account/1 Relay/2 Account/4 Contact/0")
      << "the reply, presence, the notice, the request, then messages";
  const std::vector<std::string> part = Texts(first);
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), 15u) << "one part, not the whole outbox";

  // What bob sends meanwhile waits behind the rest of the outbox.
  for (int i = 0; i < 3; ++i) {
    bob.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 2, 1, "live" + std::to_string(i)));
  }
  Drain();
  EXPECT_TRUE(ann.Take().empty());
  EXPECT_EQ(Events(bob.Take()), "") << "no word to bob: his messages go through";

  ann.link->set_writes(true);
  Drain();
  std::vector<std::string> texts = part;
  const std::vector<std::string> rest = Texts(ann.Take());
  texts.insert(texts.end(), rest.begin(), rest.end());
  std::vector<std::string> expected = Numbered("stored", 0, 30);
  const std::vector<std::string> live = Numbered("live", 0, 3);
  expected.insert(expected.end(), live.begin(), live.end());
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(storage().ListOutbox(1).empty()) << "all taken, so all removed";
  EXPECT_FALSE(ann.link->closed());

  // Drained: messages go straight through again, before any drain.
  bob.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 2, 1, "now"));
  EXPECT_EQ(Texts(ann.Take()), std::vector<std::string>{"now"});
}

TEST_F(DeliveryTest, AFloodWhileTheLoginSettlesIsStoredBehindThePushesNotHeldInMemory) {
  options().push_delay = std::chrono::seconds(60);
  StoreMessages(1, 2, 1, "stored");
  Client& bob = LogIn(2);
  bob.Take();
  Client& ann = LogIn(1);
  ann.Take();
  // 9 MB, more than the send queue holds: it used to close ann's session,
  // at every login while bob sent.
  constexpr int kSent = 90;
  for (int i = 0; i < kSent; ++i) {
    bob.Send(MainType::Chat, chat::kMessage,
             ChatPayload(1, 2, 1, "live" + std::to_string(i) + std::string(100000, '.')));
  }
  Drain();
  EXPECT_FALSE(ann.link->closed());
  EXPECT_TRUE(ann.Take().empty()) << "still settling";
  // Past the recipient's 4 MiB the newest are refused, and bob told.
  const std::string events = Events(bob.Take());
  const size_t refused = (events.size() + 1) / 4;
  EXPECT_EQ(events, [&] {
    std::string out;
    for (size_t i = 0; i < refused; ++i) out += (out.empty() ? "" : " ") + std::string("5:1");
    return out;
  }());
  EXPECT_GT(refused, 40u);

  ann.Send(MainType::Session, session::kValue, U32(1));  // ends the settling
  Drain();
  std::vector<std::string> expected = {"stored0"};
  const std::vector<std::string> live = Numbered("live", 0, kSent - int(refused));
  expected.insert(expected.end(), live.begin(), live.end());
  EXPECT_EQ(Texts(ann.Take()), expected);
  EXPECT_TRUE(storage().ListOutbox(1).empty());
}

TEST_F(DeliveryTest, MessagesTheClientDidNotAcknowledgeWaitForTheNextLogin) {
  Client& ann = LogIn(1);
  Client& bob = LogIn(2);
  ann.Take();
  bob.Take();
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "taken"));
  Drain();
  EXPECT_EQ(Texts(bob.Take()), std::vector<std::string>{"taken"});
  // Written into the socket from here on, but never acknowledged: the
  // client stopped reading, or its network went.
  bob.link->set_acks(false);
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "one"));
  ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "two"));
  Drain();
  EXPECT_EQ(Texts(bob.Take()), (std::vector<std::string>{"one", "two"}));
  bob.link->Drop();
  Drain();
  Client& again = LogIn(2);
  EXPECT_EQ(Texts(again.Take()), (std::vector<std::string>{"one", "two"}))
      << "what was taken is not sent again";

  // Pushed items stay stored until acknowledged as well.
  again.link->Drop();
  Drain();
  StoreMessages(2, 1, 2, "pushed");
  Client& unacked = Connect();
  unacked.link->set_acks(false);
  unacked.Send(MainType::Account, account::kLogin, LoginPayload(2, PasswordOf(2)));
  Drain();
  EXPECT_EQ(Texts(unacked.Take()), (std::vector<std::string>{"pushed0", "pushed1"}));
  unacked.link->Drop();
  Drain();
  EXPECT_EQ(storage().CountOutboxMessages(2), 2u);
  EXPECT_EQ(Texts(LogIn(2).Take()), (std::vector<std::string>{"pushed0", "pushed1"}));
  Drain();
  EXPECT_EQ(storage().CountOutboxMessages(2), 0u) << "acknowledged this time";
}

TEST_F(DeliveryTest, EveryPathThatStoresAMessageKeepsTheBoundAndTellsTheSender) {
  options().max_queued_messages = 3;
  options().push_part_bytes = 1;  // one message a part
  Client& ann = LogIn(1);
  ann.Take();
  {
    // A session that ends with messages not acknowledged.
    Client& bob = LogIn(2);
    bob.Take();
    bob.link->set_acks(false);
    for (int i = 0; i < 5; ++i) {
      ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "k" + std::to_string(i)));
    }
    Drain();
    bob.link->Drop();
    Drain();
    EXPECT_EQ(Events(ann.Take()), "5:2 5:2") << "the newest two";
    EXPECT_EQ(Texts(LogIn(2).Take()), Numbered("k", 0, 3)) << "the oldest kept";
  }
  {
    // Messages for a session that is still pushing what waited.
    StoreMessages(3, 1, 2, "w");
    Client& cy = Connect();
    cy.link->set_writes(false);
    cy.Send(MainType::Account, account::kLogin, LoginPayload(3, PasswordOf(3)));
    Drain();
    ann.Take();
    for (int i = 0; i < 3; ++i) {
      ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 3, "d" + std::to_string(i)));
    }
    Drain();
    EXPECT_EQ(Events(ann.Take()), "5:3 5:3") << "two waited already, one more fits";
    cy.link->set_writes(true);
    Drain();
    EXPECT_EQ(Texts(cy.Take()), (std::vector<std::string>{"w0", "w1", "d0"}));
  }
}

TEST_F(DeliveryTest, AReplacedSessionGetsItsLoginReplyThenTheReasonThenItsEnd) {
  // Replaced once logged in.
  Client& first = LogIn(1);
  first.Take();
  LogIn(1, "192.0.2.50");
  std::vector<SentFrame> got = first.Take();
  ASSERT_EQ(Pairs(got), "Chat/1");
  EXPECT_EQ(got[0].payload, U32(VexaChatEvent::SessionReplaced) + U32(1));
  EXPECT_TRUE(first.link->closed());
  EXPECT_TRUE(first.link->close_flushed());

  // Replaced while its own login is loading: the two logins reach the
  // committer in one batch, the second takes over before the first has
  // answered. Each gets one reply.
  Client& a = Connect("192.0.2.60");
  Client& b = Connect("192.0.2.61");
  a.Send(MainType::Account, account::kLogin, LoginPayload(2, PasswordOf(2)));
  b.Send(MainType::Account, account::kLogin, LoginPayload(2, PasswordOf(2)));
  Drain();
  got = a.Take();
  ASSERT_EQ(Pairs(got), "Account/1 Chat/1");
  EXPECT_EQ(U32At(got[0].payload, 0), VexaLoginStatus::Accepted);
  EXPECT_EQ(got[1].payload, U32(VexaChatEvent::SessionReplaced) + U32(2));
  EXPECT_TRUE(a.link->closed());
  got = b.Take();
  ASSERT_EQ(Pairs(got).substr(0, 9), "Account/1");
  EXPECT_EQ(U32At(got[0].payload, 0), VexaLoginStatus::Accepted);
  EXPECT_FALSE(b.link->closed());
  EXPECT_TRUE(hub().router().Holds(2, b.session.get()));
}

}  // namespace
}  // namespace vexa::server::testing
