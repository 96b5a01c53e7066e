// The host's requests: the exact message each one hands to the transport, the
// store checks that refuse them, the store changes and files they make and in
// which order against the message, and what they do without a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

using vexa::testing::ReadBytes;
using vexa::testing::SentMessage;

// A text field is 32 bytes on the wire, and 30 bytes of text leave two zero bytes after it, which
// the 30-byte cases spell out as k30 + Zeros(2).
const std::string k30(30, 'r');  // the longest text a field carries
// One byte over the limit. The remark, create and rename requests must each refuse it rather than
// cut it to fit.
const std::string k31(31, 'r');

// Gives neighbouring bytes different values, so a payload that is shifted, cut or reordered does
// not compare equal. The cast keeps the low eight bits: byte 0 is 1, byte 1 is 8, and byte 37 is
// 260 - 256 = 4.
LoginData SomeLogin() {
  LoginData login;
  for (size_t i = 0; i < sizeof(login.bytes); ++i) login.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return login;
}

// Counts down from 0xFF, so the 88 bytes compared on the wire run from 255 to 168 and no two are
// alike.
RelayBlock SomeRelay() {
  RelayBlock block;
  for (size_t i = 0; i < sizeof(block.bytes); ++i) block.bytes[i] = static_cast<uint8_t>(0xFF - i);
  return block;
}

// Copies by count and not up to a NUL, so zero bytes inside a struct stay in the expected payload.
// The caller must pass at least n readable bytes.
std::string Bytes(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// A chat block the way a host builds one: the head, the text, its NUL, and
// trailing bytes the library must pass on unread.
const std::string kChatBlock = Chat(1, 10, 42, std::string("hi there\0tail", 13));
// The pointer leads into kChatBlock's own buffer. It stays valid for every test because that
// string is const and lives at namespace scope; a temporary string here would leave it dangling.
const ChatMessage* ChatBlock() {
  return reinterpret_cast<const ChatMessage*>(kChatBlock.data());
}

// One request and the message expected from it. The call goes through IVexaClient, the interface a
// host uses. An empty payload alone cannot tell a null pointer from an empty buffer, so
// payload_null records which of the two the transport was given.
struct WireCase {
  const char* name;
  std::function<bool(IVexaClient*)> request;
  uint16_t main;
  uint16_t sub;
  std::string payload;
  bool payload_null = false;
};

// Shared by the test with a socket and the one without. Asymmetric numbers pin the byte order:
// 0x01020304 must go out as 04 03 02 01, and group -5 as FB FF FF FF. A payload written as a plain
// literal must hold no zero byte, because the conversion to std::string stops at the first one;
// U32, Field and Zeros serve for the rest. The login and relay blocks are captured by copy, since
// the locals are gone when the cases run.
std::vector<WireCase> WireCases() {
  const LoginData login = SomeLogin();
  const RelayBlock relay = SomeRelay();
  return {
      {"Login", [login](IVexaClient* c) { return c->Login(login); }, 0, 1, Bytes(&login, 72)},
      {"RequestAccountData", [](IVexaClient* c) { return c->RequestAccountData(); }, 4, 0, "",
       true},
      {"AddContact", [](IVexaClient* c) { return c->AddContact(0x01020304); }, 1, 0,
       "\x04\x03\x02\x01"},
      {"AnswerContactRequest accept",
       [](IVexaClient* c) { return c->AnswerContactRequest(7, true); }, 1, 1,
       U32(7) + U32(0) + Zeros(32)},
      {"AnswerContactRequest refuse",
       [](IVexaClient* c) { return c->AnswerContactRequest(0xFFFFFFFE, false); }, 1, 1,
       U32(0xFFFFFFFE) + U32(2) + Zeros(32)},
      {"SetContactRemark", [](IVexaClient* c) { return c->SetContactRemark(9, "abc"); }, 1, 3,
       U32(9) + Field("abc", 32)},
      {"SetContactRemark 30 bytes",
       [](IVexaClient* c) { return c->SetContactRemark(9, k30.c_str()); }, 1, 3,
       U32(9) + k30 + Zeros(2)},
      {"SetContactRemark empty", [](IVexaClient* c) { return c->SetContactRemark(9, ""); }, 1, 3,
       U32(9) + Zeros(32)},
      {"DeleteContact", [](IVexaClient* c) { return c->DeleteContact(0x80000001); }, 1, 4,
       U32(0x80000001)},
      {"SendSessionValue", [](IVexaClient* c) { return c->SendSessionValue(0xDEADBEEF); }, 4, 1,
       "\xEF\xBE\xAD\xDE"},
      {"SendChatMessage",
       [](IVexaClient* c) {
         // The length passed by the caller decides how much is sent, not the NUL in the text, so
         // the payload must include the bytes "tail". The next case passes 40 for the same block
         // and expects just its first 40 bytes.
         return c->SendChatMessage(ChatBlock(), static_cast<uint32_t>(kChatBlock.size()));
       },
       2, 0, kChatBlock},
      {"SendChatMessage shorter length",
       [](IVexaClient* c) { return c->SendChatMessage(ChatBlock(), 40); }, 2, 0,
       kChatBlock.substr(0, 40)},
      {"CreateSubGroup", [](IVexaClient* c) { return c->CreateSubGroup("Team"); }, 1, 5,
       Field("Team", 32)},
      {"CreateSubGroup 30 bytes", [](IVexaClient* c) { return c->CreateSubGroup(k30.c_str()); }, 1,
       5, k30 + Zeros(2)},
      {"CreateSubGroup empty", [](IVexaClient* c) { return c->CreateSubGroup(""); }, 1, 5,
       Zeros(32)},
      {"ChangeSubGroupName", [](IVexaClient* c) { return c->ChangeSubGroupName(-5, "x"); }, 1, 6,
       "\xFB\xFF\xFF\xFF" + Field("x", 32)},
      {"DeleteSubGroup", [](IVexaClient* c) { return c->DeleteSubGroup(0x6FFFFFF0); }, 1, 7,
       U32(0x6FFFFFF0)},
      {"MoveContactToSubGroup", [](IVexaClient* c) { return c->MoveContactToSubGroup(1001, 7); }, 1,
       8, U32(1001) + U32(7)},
      {"SendRelayData", [relay](IVexaClient* c) { return c->SendRelayData(relay); }, 5, 0,
       Bytes(&relay, 88)},
      {"SendRelayValue", [](IVexaClient* c) { return c->SendRelayValue(3); }, 5, 1, U32(3)},
  };
}

class RequestsTest : public ClientTest {};

// The cases run in turn on one account, in which no contact has been stored. That matters for
// AddContact, which sends nothing for a contact already in the store and would then fail the count
// below.
TEST_F(RequestsTest, EachRequestSendsItsExactMessage) {
  Start();
  OpenAccount(1);
  for (const WireCase& c : WireCases()) {
    SCOPED_TRACE(c.name);
    transport_.ClearSent();
    EXPECT_TRUE(c.request(client_.get()));
    const std::vector<SentMessage> sent = transport_.sent();
    // Stops the whole test on a wrong count, because the checks below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.reserved0, 0u);
    EXPECT_EQ(sent[0].header.reserved1, 0u);
    EXPECT_EQ(sent[0].main(), c.main);
    EXPECT_EQ(sent[0].sub(), c.sub);
    EXPECT_EQ(sent[0].payload, c.payload);
    EXPECT_EQ(sent[0].payload_null, c.payload_null);
  }
}

// Without a socket (before Initialize, or after one that got none) every
// request that sends refuses and changes nothing: not the store, not a file.
TEST_F(RequestsTest, WithoutASocketSendingRequestsRefuseAndChangeNothing) {
  // The pass before Initialize has to come first: both passes use the same client, and the second
  // one calls Initialize on it.
  for (bool initialized_without_socket : {false, true}) {
    SCOPED_TRACE(initialized_without_socket ? "Initialize got no socket" : "before Initialize");
    if (initialized_without_socket) {
      // The failure must be set before Initialize runs, since that is the call that asks for the
      // socket.
      transport_.set_fail_create_socket(true);
      ASSERT_FALSE(client_->Initialize(&sink_));
    }
    OpenAccount(1);
    // The contact sits in group 3, so group 7 is empty and DeleteSubGroup(7) would pass the
    // store's check. The missing socket is then the one reason left for it to refuse.
    StoreContact(1001, "Bob", 3, "old");
    StoreGroup(7, "Empty");
    const std::string before = StoreImage();
    // Most ids in this table are not in the store, so a request that wrongly went on to its store
    // step could still leave the image unchanged. The calls after the loop close that gap.
    for (const WireCase& c : WireCases()) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(c.request(client_.get()));
    }
    // The same requests once more, aimed at the stored contact and group.
    EXPECT_FALSE(client_->SetContactRemark(1001, "new"));
    // The contact has to survive this call, because the move further down needs it in the store to
    // prove anything. The same holds for group 7 and the calls that follow its refused deletion.
    EXPECT_FALSE(client_->DeleteContact(1001));
    EXPECT_FALSE(client_->DeleteSubGroup(7));
    EXPECT_FALSE(client_->ChangeSubGroupName(7, "Renamed"));
    EXPECT_FALSE(client_->MoveContactToSubGroup(1001, 7));
    EXPECT_TRUE(transport_.sent().empty());
    EXPECT_EQ(StoreImage(), before);
    // The streamed text is evaluated only when the expectation fails, and then the list has a
    // first element, so the index is in range.
    EXPECT_TRUE(timeline_.events().empty()) << timeline_.whats()[0];
    // 42 is the recipient in kChatBlock, so this is the file the two SendChatMessage cases would
    // have created.
    EXPECT_FALSE(std::filesystem::exists(HistoryFile(42)));
  }
}

TEST_F(RequestsTest, WithoutASocketStoreOnlyRequestsStillWork) {
  OpenAccount(1);
  StoreContact(1001, "Bob");
  // A stored contact needs no request: true, and nothing to send anyway.
  EXPECT_TRUE(client_->AddContact(1001));
  // An unknown contact needs a message to the server, and without a socket that makes the request
  // fail.
  EXPECT_FALSE(client_->AddContact(1002));
  EXPECT_TRUE(client_->AddRecentPlaymate(55, "first", "second", 9));
  ASSERT_NE(store_->FindGameMate(55), nullptr);
  EXPECT_STREQ(store_->FindGameMate(55)->text1, "first");
  EXPECT_STREQ(store_->FindGameMate(55)->text2, "second");
  EXPECT_EQ(store_->FindGameMate(55)->value, 9u);
  EXPECT_TRUE(client_->RemoveRecentPlaymate(55));
  EXPECT_EQ(store_->FindGameMate(55), nullptr);
  EXPECT_TRUE(client_->RemoveRecentPlaymate(55));
  // Three calls but two saves: the add and the first removal write the file. The second removal
  // finds no entry, still returns true, and writes nothing.
  EXPECT_EQ(timeline_.whats(), (std::vector<std::string>{"save gamemate.vx", "save gamemate.vx"}));
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(RequestsTest, AddContactChecksTheContactTableFirst) {
  Start();
  OpenAccount(1);
  StoreContact(1001, "Bob");
  // True does not mean that a message went out: here it means the contact is already stored. Only
  // the transport's list tells the two outcomes apart.
  EXPECT_TRUE(client_->AddContact(1001));
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_TRUE(client_->AddContact(1002));
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(transport_.sent()[0].payload, U32(1002));
  // The contact arrives from the server, not from the request.
  EXPECT_EQ(store_->FindUserInfo(1002), nullptr);
  EXPECT_TRUE(timeline_.events().empty());
}

// Where a request changes the store, the change and its file come before the
// message, except for DeleteContact, which tells the server first.
TEST_F(RequestsTest, StoreChangesAndFilesComeInTheirPlaceAroundTheMessage) {
  Start();
  OpenAccount(1);
  StoreContact(1001, "Bob", 3, "old");
  StoreGroup(7, "Seven");
  StoreGroup(8, "Eight");

  struct Case {
    const char* name;
    std::function<bool()> request;
    std::vector<std::string> files;
    // How many messages the transport already held when a file was written: 0 means the file came
    // first, 1 that the message did. In a case with no files nothing is compared with it.
    size_t sent_before_files;
    std::function<void()> check;
  };
  // The order of the cases matters, as they share one store. The move puts 1001 into group 7, and
  // the stranger case, with the two ids swapped, checks that it is still there. Group 8 is renamed
  // before it is deleted, and can be deleted because no contact was ever put in it. Contact 1001
  // goes last, since earlier cases look it up.
  const Case cases[] = {
      {"remark",
       [&] { return client_->SetContactRemark(1001, "new"); },
       {"save userinfo.vx"},
       0,
       [&] { EXPECT_STREQ(store_->FindUserInfo(1001)->record.remark, "new"); }},
      {"remark of a stranger", [&] { return client_->SetContactRemark(5, "x"); }, {}, 0, [] {}},
      {"move, group first to the store",
       [&] { return client_->MoveContactToSubGroup(1001, 7); },
       {"save userinfo.vx"},
       0,
       [&] { EXPECT_EQ(store_->FindUserInfo(1001)->record.groupId, 7); }},
      {"move of a stranger",
       [&] { return client_->MoveContactToSubGroup(7, 1001); },
       {},
       0,
       [&] { EXPECT_EQ(store_->FindUserInfo(1001)->record.groupId, 7); }},
      {"rename",
       [&] { return client_->ChangeSubGroupName(8, "Octo"); },
       {"save subgroupinfo.vx"},
       0,
       [&] { EXPECT_STREQ(store_->FindSubGroup(8)->name, "Octo"); }},
      {"rename of an unknown group",
       [&] { return client_->ChangeSubGroupName(99, "Ninety"); },
       {},
       0,
       [&] { EXPECT_EQ(store_->FindSubGroup(99), nullptr); }},
      {"delete an empty group",
       [&] { return client_->DeleteSubGroup(8); },
       {"save subgroupinfo.vx"},
       0,
       [&] { EXPECT_EQ(store_->FindSubGroup(8), nullptr); }},
      {"delete an unknown group", [&] { return client_->DeleteSubGroup(99); }, {}, 0, [] {}},
      {"create does not store",
       [&] { return client_->CreateSubGroup("New"); },
       {},
       0,
       [&] { EXPECT_FALSE(store_->SubGroupNameExists("New")); }},
      {"delete a stranger",
       [&] { return client_->DeleteContact(5); },
       {},
       0,
       [&] { EXPECT_NE(store_->FindUserInfo(1001), nullptr); }},
      {"delete a contact, after the message",
       [&] { return client_->DeleteContact(1001); },
       {"save userinfo.vx"},
       1,
       [&] { EXPECT_EQ(store_->FindUserInfo(1001), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists must be emptied for each case. A message left over from the previous one would
    // raise the count below and every sent_before with it.
    timeline_.Clear();
    transport_.ClearSent();
    EXPECT_TRUE(c.request());
    // Holds for unknown contacts and groups too: the server is told even when the store has
    // nothing to change.
    EXPECT_EQ(transport_.sent().size(), 1u);
    EXPECT_EQ(timeline_.whats(), c.files);
    for (const Event& e : timeline_.events()) EXPECT_EQ(e.sent_before, c.sent_before_files);
    c.check();
  }
}

TEST_F(RequestsTest, StoreChecksRefuseWithoutAnyEffect) {
  Start();
  OpenAccount(1);
  StoreContact(1001, "Bob", 7);
  StoreGroup(7, "Seven");
  StoreGroup(8, "Team");
  const std::string before = StoreImage();
  struct Case {
    const char* name;
    std::function<bool()> request;
  };
  // A socket is open here, so each refusal comes from a check on the arguments or the store.
  // Contact 1001 in group 7 is what blocks that group's deletion, and the names "Seven" and "Team"
  // are what the create and rename cases collide with.
  const Case cases[] = {
      {"create, exact name exists", [&] { return client_->CreateSubGroup("Team"); }},
      {"rename to its own name", [&] { return client_->ChangeSubGroupName(8, "Team"); }},
      {"rename to another group's name", [&] { return client_->ChangeSubGroupName(8, "Seven"); }},
      {"delete a group with a contact", [&] { return client_->DeleteSubGroup(7); }},
      {"remark of 31 bytes", [&] { return client_->SetContactRemark(1001, k31.c_str()); }},
      {"create with 31 bytes", [&] { return client_->CreateSubGroup(k31.c_str()); }},
      {"rename with 31 bytes", [&] { return client_->ChangeSubGroupName(8, k31.c_str()); }},
      {"null remark", [&] { return client_->SetContactRemark(1001, nullptr); }},
      {"null group name", [&] { return client_->CreateSubGroup(nullptr); }},
      {"null new name", [&] { return client_->ChangeSubGroupName(8, nullptr); }},
      {"null chat block", [&] { return client_->SendChatMessage(nullptr, 40); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.request());
  }
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_TRUE(timeline_.events().empty());
  EXPECT_EQ(StoreImage(), before);

  // Names are compared byte for byte: letter case makes another name.
  EXPECT_TRUE(client_->CreateSubGroup("team"));
  // Once the contact has left the group, the group can go.
  EXPECT_TRUE(client_->MoveContactToSubGroup(1001, 0));
  EXPECT_TRUE(client_->DeleteSubGroup(7));
  // The create, the move and the deletion each sent one message; the refused requests before them
  // added none.
  EXPECT_EQ(transport_.sent().size(), 3u);
}

TEST_F(RequestsTest, SendChatMessageLogsUnderTheOwnNameBeforeSending) {
  Start();
  OpenAccount(1);
  const std::string me = Profile(1, "Me");
  store_->SetMyInfo(reinterpret_cast<const ProfileInfo*>(me.data()));
  // Drops anything recorded while the profile was set, so the single event expected below can come
  // only from the chat request.
  timeline_.Clear();
  ASSERT_TRUE(client_->SendChatMessage(ChatBlock(), static_cast<uint32_t>(kChatBlock.size())));
  ASSERT_EQ(timeline_.events().size(), 1u);
  EXPECT_EQ(timeline_.events()[0].what, "append 42.html");
  EXPECT_EQ(timeline_.events()[0].sent_before, 0u);
  const std::string history = ReadBytes(HistoryFile(42));
  // The logged text ends at the NUL, so "tail" is absent here although it is part of the block
  // that is sent.
  const std::string entry =
      std::string("<dl><dt>Me[") + kEntryTime + "]:</dt><dd>hi there</dd></dl></body></html>";
  ASSERT_GE(history.size(), entry.size());
  EXPECT_EQ(history.substr(history.size() - entry.size()), entry);
  // The comparison above looks only at the end of the file. The total size also fixes what
  // precedes the first entry at 928 bytes.
  EXPECT_EQ(history.size(), 928 + entry.size());

  // A name that fills the whole profile body shows its 116 bytes, no more.
  const std::string long_name(116, 'N');
  // This body has no terminating NUL, so the name has to be bounded by the field's size. Reading
  // on would put extra bytes between the name and the "[" in the entry expected below.
  const std::string me2 = U32(1) + long_name;
  store_->SetMyInfo(reinterpret_cast<const ProfileInfo*>(me2.data()));
  ASSERT_TRUE(client_->SendChatMessage(ChatBlock(), static_cast<uint32_t>(kChatBlock.size())));
  const std::string entry2 = "<dl><dt>" + long_name + "[" + kEntryTime + "]";
  // The search begins where the file ended after the first message, so the second entry must lie
  // wholly behind the old content, closing tags included.
  EXPECT_NE(ReadBytes(HistoryFile(42)).find(entry2, 928 + entry.size()), std::string::npos);
}

// The history is written whatever becomes of the message, and the library
// neither checks that the recipient is a contact nor reads the block's length.
TEST_F(RequestsTest, SendChatMessageLogsToAnyRecipient) {
  Start();
  OpenAccount(1);
  const std::string block = Chat(1, 1, 0xFFFFFFFF, std::string("x\0", 2));
  // The length is 0, yet the entry is still logged, so the text is taken from the block itself and
  // not limited by this argument.
  ASSERT_TRUE(client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(block.data()), 0));
  // The recipient 0xFFFFFFFF appears in the file name as a signed 32-bit number, which is -1.
  EXPECT_TRUE(std::filesystem::exists(UserDir() / "chat" / "-1.html"));
  ASSERT_EQ(transport_.sent().size(), 1u);
  // With a length of 0 the transport gets a null payload, not a pointer to the block.
  EXPECT_TRUE(transport_.sent()[0].payload_null);
  EXPECT_EQ(timeline_.whats(), std::vector<std::string>{"append -1.html"});
}

}  // namespace
}  // namespace vexa::client::testing
