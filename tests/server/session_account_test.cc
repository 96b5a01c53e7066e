// The login and what follows it: each refusal with its status, the notice
// that says why before it and the connection closed, the throttle after
// repeated failures (and for guesses sent at once), nothing served before a login, a second login
// taking over, what waited for the account pushed in order after the reply, and the account data in
// batches.
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "server/admin/admin.h"
#include "server/core/frames.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

// Both accounts exist before each test, and the tests move time through the fixture's clock.
// Requests are only queued by Send; the password check and what follows it finish inside Drain, so
// a test can act between the two to hit a login halfway.
class LoginTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
  }
  // The reply to one login attempt: its status; the connection's state after.
  // A refusal comes right behind the chat notice that says why, with the
  // user id of the login block.
  uint32_t Attempt(Client& client, const std::string& payload) {
    // Runs one whole login: send, let the work finish, then take what the client got. The leading
    // chat notice, if there is one, is split off so that the login reply is at index 0 for
    // accepted and refused logins alike.
    client.Send(MainType::Account, account::kLogin, payload);
    Drain();
    std::vector<SentFrame> sent = client.Take();
    std::optional<SentFrame> notice;
    if (!sent.empty() && sent[0].main == MainType::Chat) {
      notice = sent[0];
      sent.erase(sent.begin());
    }
    // Only the first nine characters are compared, the length of "Account/1", so frames that
    // follow an accepted login, such as presence, do not fail the check.
    EXPECT_EQ(Pairs(sent).substr(0, 9), "Account/1");
    // With no reply there is no payload to read. 99 is a status no caller expects, so the caller's
    // own comparison fails too, naming its case.
    if (sent.empty()) return 99;
    EXPECT_EQ(sent[0].payload.size(), sizeof(VersionInfo));
    const uint32_t status = U32At(sent[0].payload, 0);
    if (status == VexaLoginStatus::Accepted) {
      EXPECT_FALSE(notice.has_value()) << "a notice before an accepted login";
    } else if (!notice.has_value()) {
      ADD_FAILURE() << "a refusal (" << status << ") without its notice";
    } else {
      // The user id is the first four bytes of the login block. A 71-byte block is malformed but
      // still names its user, while the empty one has none to name and the notice must carry 0.
      const uint32_t user = payload.size() >= 4 ? U32At(payload, 0) : 0;
      EXPECT_EQ(notice->sub, chat::kEvent);
      EXPECT_EQ(notice->payload, U32(VexaChatEvent::LoginRefused + status) + U32(user));
    }
    return status;
  }
};

// A well-formed block here is 72 bytes: a 4-byte user id, 64 bytes of password that must contain a
// NUL, and 4 bytes more. The 71 and 73 byte cases sit one to each side of that, and the case of 64
// letters has the right length but no terminator.
TEST_F(LoginTest, EachRefusalHasItsStatusAndClosesTheConnection) {
  struct Case {
    const char* what;
    std::string payload;
    uint32_t status;
  } const cases[] = {
      {"unknown user", LoginPayload(77, PasswordOf(77)), VexaLoginStatus::WrongCredentials},
      {"wrong password", LoginPayload(1, "nope"), VexaLoginStatus::WrongCredentials},
      {"a password that is a prefix", LoginPayload(1, "pw"), VexaLoginStatus::WrongCredentials},
      {"71 bytes", LoginPayload(1, PasswordOf(1)).substr(0, 71), VexaLoginStatus::Malformed},
      {"73 bytes", LoginPayload(1, PasswordOf(1)) + "x", VexaLoginStatus::Malformed},
      {"no NUL in the password", U32(1) + std::string(64, 'p') + U32(1),
       VexaLoginStatus::Malformed},
      {"empty", "", VexaLoginStatus::Malformed},
  };
  for (const Case& c : cases) {
    Client& client = Connect("198.51.100." + std::to_string(&c - cases));
    EXPECT_EQ(Attempt(client, c.payload), c.status) << c.what;
    EXPECT_TRUE(client.link->closed()) << c.what;
    EXPECT_TRUE(client.link->close_flushed()) << c.what << ": the reply goes out first";
  }
  Client& good = Connect();
  EXPECT_EQ(Attempt(good, LoginPayload(1, PasswordOf(1))), VexaLoginStatus::Accepted);
  EXPECT_FALSE(good.link->closed());
}

TEST_F(LoginTest, TheReplyCarriesTheAccountAndItsDataVersion) {
  storage().RaiseDataVersion(1);
  Client& client = Connect();
  client.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  Drain();
  const std::vector<SentFrame> sent = client.Take();
  ASSERT_FALSE(sent.empty());
  VersionInfo v;
  // The payload is a character buffer, so the struct is filled by copying its bytes and not by
  // casting the pointer, which would break the aliasing and alignment rules. The data version
  // expected below is 2 because a new account starts at 1 and was raised once.
  std::memcpy(&v, sent[0].payload.data(), sizeof(v));
  EXPECT_EQ(v.status, 0u);
  EXPECT_EQ(v.userId, 1u);
  EXPECT_EQ(v.dataVersion, 2u);
  EXPECT_EQ(v.serverValue1, kProtocolRevision);
  EXPECT_EQ(v.serverValue2, 0u);
  EXPECT_TRUE(storage().ListUsers()[0].online);
}

// The two accepted logins in the middle pin down the key of the throttle. Account 2 from the same
// address shows that the address alone does not block, and account 1 from another address shows
// that the account alone does not either.
TEST_F(LoginTest, FiveFailuresHoldUpThatAccountFromThatAddressOnly) {
  for (int i = 0; i < 5; ++i) {
    // Each guess needs a new connection because a refusal closes the old one. The count therefore
    // has to live outside the session, or the sixth attempt would start from zero.
    EXPECT_EQ(Attempt(Connect("203.0.113.1"), LoginPayload(1, "guess")),
              VexaLoginStatus::WrongCredentials);
  }
  EXPECT_EQ(Attempt(Connect("203.0.113.1"), LoginPayload(1, PasswordOf(1))),
            VexaLoginStatus::Throttled)
      << "that pair waits, whatever the password";
  // Behind the same address (a NAT): another account gets in.
  EXPECT_EQ(Attempt(Connect("203.0.113.1"), LoginPayload(2, PasswordOf(2))),
            VexaLoginStatus::Accepted);
  // The user, from a machine that has not failed: the right password gets in.
  EXPECT_EQ(Attempt(Connect("203.0.113.2"), LoginPayload(1, PasswordOf(1))),
            VexaLoginStatus::Accepted);
  // The test clock jumps 61 seconds, so nothing really waits here. The same pair that was
  // throttled a moment ago must then get in with the right password.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Attempt(Connect("203.0.113.1"), LoginPayload(1, PasswordOf(1))),
            VexaLoginStatus::Accepted)
      << "the wait is over";
}

TEST_F(LoginTest, GuessesSentAtOnceAreCheckedNoMoreThanTheLimit) {
  // 200 logins arrive before any check is done (as from 200 connections of
  // one host): five are checked, the others wait without costing a hash.
  std::vector<Client*> guessers;
  for (int i = 0; i < 200; ++i) {
    Client& client = Connect("203.0.113.9");
    // There is no Drain inside the loop, so all 200 logins are pending before the first result is
    // known. A limit that counted failures only when a check ends would let every one of them
    // through to the hash.
    client.Send(MainType::Account, account::kLogin, LoginPayload(1, "guess " + std::to_string(i)));
    guessers.push_back(&client);
  }
  Drain();
  std::map<uint32_t, int> statuses;
  for (Client* client : guessers) {
    // Each refusal also brings a chat notice, which the filter leaves out, so exactly one login
    // reply per connection remains.
    const std::vector<SentFrame> replies = Only(client->Take(), MainType::Account, account::kLogin);
    ASSERT_EQ(replies.size(), 1u);
    ++statuses[U32At(replies[0].payload, 0)];
  }
  // Comparing the whole map also rules out any third status: 5 wrong and 195 throttled account for
  // all 200.
  EXPECT_EQ(statuses, (std::map<uint32_t, int>{{VexaLoginStatus::WrongCredentials, 5},
                                               {VexaLoginStatus::Throttled, 195}}));
  // One that hung up before its answer was counted all the same.
  Client& quitter = Connect("203.0.113.10");
  quitter.Send(MainType::Account, account::kLogin, LoginPayload(2, "guess"));
  // The link drops before Drain, so this guess never gets an answer. It still uses up one of the
  // five, the four below use the rest, and the sixth attempt is throttled even with the right
  // password. A guesser must not gain free tries by hanging up early.
  quitter.link->Drop();
  Drain();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Attempt(Connect("203.0.113.10"), LoginPayload(2, "guess")),
              VexaLoginStatus::WrongCredentials);
  }
  EXPECT_EQ(Attempt(Connect("203.0.113.10"), LoginPayload(2, PasswordOf(2))),
            VexaLoginStatus::Throttled);
}

TEST_F(LoginTest, NothingButALoginIsServedBeforeOne) {
  // Ann and bob are made contacts so that the chat message below would be delivered if the server
  // took the sender in the payload at its word. Without this, bob's silence would prove nothing
  // about the missing login.
  StoreContacts(1, 2);
  Client& bob = LogIn(2);
  bob.Take();
  Client& client = Connect();
  client.Send(MainType::Session, session::kAccountData);
  client.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "sneaky"));
  client.Send(MainType::Contact, contact::kRequest, U32(2));
  // The right main type is not enough: a sub type other than the login is ignored as well.
  client.Send(MainType::Account, account::kLogin + 1, "");
  Drain();
  EXPECT_TRUE(client.Take().empty()) << "not even a refusal";
  EXPECT_TRUE(bob.Take().empty());
  EXPECT_FALSE(client.link->closed()) << "the session goes on";
  EXPECT_EQ(Attempt(client, LoginPayload(1, PasswordOf(1))), VexaLoginStatus::Accepted);
}

TEST_F(LoginTest, RequestsSentWithTheLoginAreServedAfterIt) {
  Client& client = Connect();
  client.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  // This request arrives while the password check is still pending. It has to be held and not
  // dropped as a request before login, and it must be answered after the login reply.
  client.Send(MainType::Session, session::kAccountData);
  Drain();
  EXPECT_EQ(Pairs(client.Take()), "Account/1 Account/2 Account/3 Account/7")
      << "login reply, then the account data";
}

TEST_F(LoginTest, ASecondLoginTakesOverAndTheFirstEndsQuietly) {
  StoreContacts(1, 2);
  Client& bob = LogIn(2);
  Client& first = LogIn(1);
  EXPECT_EQ(Pairs(bob.Take()), "Relay/2");
  Client& second = LogIn(1, "192.0.2.99");
  // The takeover closes the old link, yet bob sees one more Relay/2 and no Relay/3. The end of a
  // session that has been replaced must not mark the account offline, or the second session would
  // be unreachable while still connected.
  EXPECT_TRUE(first.link->closed());
  EXPECT_FALSE(second.link->closed());
  EXPECT_EQ(Pairs(bob.Take()), "Relay/2") << "online again; never offline in between";
  EXPECT_TRUE(storage().ListUsers()[0].online);

  // Messages now reach the second session only.
  bob.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 2, 1, "to the new one"));
  Drain();
  EXPECT_EQ(Pairs(second.Take()), "Relay/2 Chat/0") << "bob's presence, then the message";
  // Now the session that holds the account ends, and only this end sends bob the offline notice
  // and clears the stored flag.
  second.link->Drop();
  Drain();
  EXPECT_EQ(Pairs(bob.Take()), "Relay/3");
  EXPECT_FALSE(storage().ListUsers()[0].online);
}

TEST_F(LoginTest, ASessionThatEndsWhileItsLoginIsCheckedLeavesNothingBehind) {
  Client& client = Connect();
  client.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  // The connection is gone before the check returns. A login completed on a dead link would leave
  // the account online in the router and in storage with no later event to clear it.
  client.link->Drop();
  Drain();
  EXPECT_FALSE(hub().router().IsOnline(1));
  EXPECT_FALSE(storage().ListUsers()[0].online);
  LogIn(1);  // and the account can log in again
}

TEST_F(LoginTest, AStorageFailureRefusesTheLoginWithItsOwnStatus) {
  // Every storage operation fails from here until the switch is turned back. The client must be
  // told Unavailable and not WrongCredentials, since its password was right.
  faults_.FailAll(true);
  Client& client = Connect();
  EXPECT_EQ(Attempt(client, LoginPayload(1, PasswordOf(1))), VexaLoginStatus::Unavailable);
  EXPECT_TRUE(client.link->closed());
  faults_.FailAll(false);
  EXPECT_EQ(Attempt(Connect("192.0.2.7"), LoginPayload(1, PasswordOf(1))),
            VexaLoginStatus::Accepted);
}

// What waited for the account, in the order: notices, contact requests,
// messages; each outbox item removed once written.
class LoginPushTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
    AddUser(3, "cy");
  }
  // Puts an item straight into ann's outbox, so the tests depend only on how a login pushes it and
  // not on how it got there. The owner is fixed to account 1.
  void Store(OutboxKind kind, uint32_t peer, uint32_t code = 0, std::string body = {}) {
    OutboxItem item;
    item.owner = 1;
    item.kind = kind;
    item.peer = peer;
    item.code = code;
    item.body = std::move(body);
    storage().AddOutbox(item);
  }
};

// The items are stored in mixed order on purpose. Six outbox items and one request go in; the
// update about cy, who is no contact, is dropped, which leaves six frames. Inside a group the
// stored order holds, so "first" stays ahead of "second".
TEST_F(LoginPushTest, NoticesThenRequestsThenMessagesAndEachOnlyOnce) {
  StoreContacts(1, 2);
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "first"));
  Store(OutboxKind::kAnswer, 2, 0, std::string("ok"));
  Store(OutboxKind::kUpdate, 2);
  Store(OutboxKind::kUpdate, 3);  // no longer a contact: dropped
  Store(OutboxKind::kRemoved, 3);
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "second"));
  storage().AddRequest(3, 1, 0);

  Client& ann = LogIn(1);
  const std::vector<SentFrame> sent = ann.Take();
  EXPECT_EQ(Pairs(sent), "Contact/2 Account/4 Contact/4 Contact/0 Chat/0 Chat/0");
  // The answer is stored as two characters and sent with a NUL behind them: 4 bytes of user id, 4
  // of code and 3 of text, 11 in all.
  EXPECT_EQ(sent[0].payload, U32(2) + U32(0) + std::string("ok", 3));
  EXPECT_EQ(U32At(sent[1].payload, offsetof(UserRecord, profile)), 2u);
  EXPECT_EQ(sent[2].payload, U32(3));
  EXPECT_EQ(sent[3].payload.size(), sizeof(ProfileInfo));
  EXPECT_EQ(U32At(sent[3].payload, 0), 3u);
  EXPECT_STREQ(sent[3].payload.c_str() + 4, "cy");
  EXPECT_EQ(sent[4].payload, ChatPayload(1, 2, 1, "first"));
  EXPECT_EQ(sent[5].payload, ChatPayload(1, 2, 1, "second"));
  // Empty also means that the dropped update has left the outbox. If it stayed, it would be read
  // and dropped again at every login.
  EXPECT_TRUE(storage().ListOutbox(1).empty()) << "written, so removed";

  ann.link->Drop();
  Drain();
  Client& again = LogIn(1);
  EXPECT_EQ(Pairs(again.Take()), "Contact/0") << "a request waits until it is answered";
}

TEST_F(LoginPushTest, WhatWasNotWrittenIsPushedAgainAtTheNextLogin) {
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "kept"));
  Client& ann = Connect();
  ann.link->set_writes(false);  // the network never takes it
  ann.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  Drain();
  // Both frames were handed to the link, but handing over is not writing. The item may leave
  // storage only when the link reports it written, so after the drop it is still there for the
  // next login.
  EXPECT_EQ(Pairs(ann.Take()), "Account/1 Chat/0");
  ann.link->Drop();
  Drain();
  EXPECT_EQ(storage().ListOutbox(1).size(), 1u);
  EXPECT_EQ(Pairs(LogIn(1).Take()), "Chat/0");
}

TEST_F(LoginPushTest, PushesWaitForTheAccountDataWhenTheClientAsksAtOnce) {
  // A delay far longer than the test keeps the timer out of play, so what releases the held pushes
  // can only be a request from the client.
  options().push_delay = std::chrono::seconds(60);
  StoreContacts(1, 2);
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "waiting"));
  Client& bob = LogIn(2);
  bob.Take();

  Client& fresh = LogIn(1);
  EXPECT_EQ(Pairs(fresh.Take()), "Relay/2") << "presence at once, pushes held";
  bob.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 2, 1, "live"));
  Drain();
  EXPECT_TRUE(fresh.Take().empty()) << "a live message waits behind the pushes";
  fresh.Send(MainType::Session, session::kAccountData);
  Drain();
  const std::vector<SentFrame> sent = fresh.Take();
  EXPECT_EQ(Pairs(sent), "Account/2 Account/3 Account/7 Chat/0 Chat/0");
  // Index 3 is the first chat frame, behind the three frames of account data. The stored message
  // has to come before the live one, or the client would show them in the wrong order.
  EXPECT_NE(sent[3].payload.find("waiting"), std::string::npos);
  EXPECT_NE(sent[4].payload.find("live"), std::string::npos);

  // A client with its files asks for something else first: pushes, then it.
  fresh.link->Drop();
  Drain();
  // Stored only after the old session has ended, so the new login is the one that has something to
  // push.
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "again"));
  Client& local = LogIn(1);
  local.Take();
  local.Send(MainType::Session, session::kValue, U32(5));
  local.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, "hi"));
  Drain();
  // Any request other than the account data releases the pushes at once. The single frame is the
  // stored message; neither the session value nor the chat to bob is answered.
  EXPECT_EQ(Pairs(local.Take()), "Chat/0");
  EXPECT_EQ(Pairs(bob.Take()), "Relay/2 Relay/3 Relay/2 Chat/0")
      << "each login and end of the other, then the message";
}

TEST_F(LoginPushTest, ThePushDelayDoesNotOvertakeTheAccountData) {
  options().push_delay = std::chrono::milliseconds(1);
  Store(OutboxKind::kMessage, 2, 0, ChatPayload(1, 2, 1, "waiting"));
  Client& client = Connect();
  client.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  client.Send(MainType::Session, session::kAccountData);
  // One step at a time up to the login reply...
  bool replied = false;
  // Runs one ready handler per turn, and lets the committer work only when none is ready, so the
  // loop can stop right after the login reply. An io_context that has run out of work stays
  // stopped until restart, hence the call before each poll. The bound of 1000 turns a missing
  // reply into a failure, not a hang.
  for (int i = 0; i < 1000 && !replied; ++i) {
    io_.restart();
    if (io_.poll_one() == 0) committer_->RunPending();
    replied = Pairs(client.Take()) == "Account/1";
  }
  ASSERT_TRUE(replied);
  io_.restart();
  io_.poll();  // ...then the request is read: its read waits in the committer
  // The push delay runs on real time here, so the test really sleeps: 20 ms against a delay of 1
  // ms. The committer is not run meanwhile, so the account data cannot be ready when the timer
  // fires, and the stored message must stay back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io_.restart();
  io_.poll();  // the push delay has passed meanwhile
  EXPECT_TRUE(client.Take().empty());
  Drain();
  EXPECT_EQ(Pairs(client.Take()), "Account/2 Account/3 Account/7 Chat/0");
}

TEST_F(LoginPushTest, LoginsBeyondTheBoundAreRefusedNotQueued) {
  options().max_pending_logins = 1;
  Client& first = Connect();
  Client& second = Connect("192.0.2.2");
  first.Send(MainType::Account, account::kLogin, LoginPayload(1, PasswordOf(1)));
  second.Send(MainType::Account, account::kLogin, LoginPayload(2, PasswordOf(2)));
  // Taken without a Drain: the refusal is written while the request is being received. The first
  // login holds the only place, as its check has not run yet.
  const std::vector<SentFrame> refused = second.Take();
  ASSERT_EQ(Pairs(refused), "Chat/1 Account/1") << "at once, without hashing";
  EXPECT_EQ(refused[0].payload,
            U32(uint32_t{VexaChatEvent::LoginRefused} + VexaLoginStatus::Unavailable) + U32(2));
  EXPECT_EQ(U32At(refused[1].payload, 0), VexaLoginStatus::Unavailable);
  Drain();
  EXPECT_EQ(U32At(first.link->TakeFirst().payload, 0), VexaLoginStatus::Accepted);
  LogIn(2, "192.0.2.3");  // the check of the first is over: there is room again
}

class AccountDataTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    // Creates ids 1000 to 2249. Only ann logs in here, so an empty password record is enough for
    // these accounts.
    for (uint32_t id = 1000; id < 1000 + 1250; ++id) {
      ASSERT_TRUE(storage().AddUser(MakeProfile(id, "c" + std::to_string(id)), PasswordRecord{}));
    }
  }
};

// A batch holds up to 624 records. Every batch but the last is Account/5 and the last is
// Account/7, even when it is empty, so the client can tell where the list ends. 625 contacts make
// 624 and 1; 1250 make 624, 624 and 2.
TEST_F(AccountDataTest, GroupsProfileAndContactsInBatchesEndingWithTheLast) {
  storage().AddGroup(1, "team", accounts::kLastGroupId);
  storage().AddGroup(1, "family", accounts::kLastGroupId);
  struct Case {
    size_t contacts;
    std::string pairs;
    std::vector<size_t> batch_sizes;
  } const cases[] = {
      {0, "Account/2 Account/3 Account/7", {0}},
      {1, "Account/2 Account/3 Account/7", {1}},
      {624, "Account/2 Account/3 Account/7", {624}},
      {625, "Account/2 Account/3 Account/5 Account/7", {624, 1}},
      {1250, "Account/2 Account/3 Account/5 Account/5 Account/7", {624, 624, 2}},
  };
  // Contacts stay in storage from case to case and each case adds only the missing ones. The cases
  // must therefore stay in rising order of their contact count.
  size_t stored = 0;
  for (const Case& c : cases) {
    for (; stored < c.contacts; ++stored) {
      storage().AddContact(1, 1000 + static_cast<uint32_t>(stored), ContactHead{});
    }
    Client& ann = LogIn(1);
    ann.Take();
    ann.Send(MainType::Session, session::kAccountData);
    Drain();
    const std::vector<SentFrame> sent = ann.Take();
    EXPECT_EQ(Pairs(sent), c.pairs) << c.contacts;
    // Guards the fixed positions used below: groups at 0, profile at 1, and at least one batch
    // from 2 on.
    ASSERT_GE(sent.size(), 3u);
    // The fixed groups, with the names the library gives them, among the
    // account's own, by id.
    ASSERT_EQ(sent[0].payload.size(), 5 * sizeof(SubGroupInfo));
    const struct {
      int32_t id;
      const char* name;
    } groups[] = {{kVexaGroupFriends, "\xBA\xC3\xD3\xD1"},
                  {1, "team"},
                  {2, "family"},
                  {kVexaGroupOnlineAdmins, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1"},
                  {kVexaGroupRecentPlaymates, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9"}};
    for (size_t i = 0; i < 5; ++i) {
      const char* at = sent[0].payload.data() + i * sizeof(SubGroupInfo);
      EXPECT_EQ(static_cast<int32_t>(U32At(sent[0].payload, i * sizeof(SubGroupInfo))),
                groups[i].id);
      EXPECT_STREQ(at + 4, groups[i].name) << i;
    }
    EXPECT_EQ(sent[1].payload.size(), sizeof(ProfileInfo));
    EXPECT_STREQ(sent[1].payload.c_str() + 4, "ann");
    std::vector<size_t> sizes;
    // Not reset between frames, so a contact repeated or out of order across the edge of two
    // batches is caught as well as one inside a batch.
    uint32_t previous = 0;
    for (size_t i = 2; i < sent.size(); ++i) {
      EXPECT_LE(sent[i].payload.size(), kMaxPayload);
      EXPECT_EQ(sent[i].payload.size() % sizeof(UserRecord), 0u);
      sizes.push_back(sent[i].payload.size() / sizeof(UserRecord));
      for (size_t at = 0; at < sent[i].payload.size(); at += sizeof(UserRecord)) {
        const uint32_t id = U32At(sent[i].payload, at + offsetof(UserRecord, profile));
        EXPECT_GT(id, previous) << "every contact once, in order";
        previous = id;
      }
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.contacts;
    ann.link->Drop();
    Drain();
  }
}

}  // namespace
}  // namespace vexa::server::testing
