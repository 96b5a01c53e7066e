// The incoming dispatch, pair by pair and length by length: the store change,
// the files written and not written, the host calls with their arguments, all
// on one timeline so that their order shows; and every other pair or length
// dropped with no effect at all.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

using vexa::testing::ReadBytes;
using Calls = std::vector<std::string>;

// Each test starts with account 1 open, contact 5 "Alice" in group 0 with the remark "friend", and
// group 7 "Seven". The expected counts and history names below depend on these values.
class DispatchTest : public ClientTest {
 protected:
  void SetUp() override {
    Start();
    OpenAccount(1);
    StoreContact(5, "Alice", 0, "friend");
    StoreGroup(7, "Seven");
    // Cleared once more after the seeding, so a test's timeline holds just what its own messages
    // cause.
    timeline_.Clear();
  }

  // Returns the whole stored entry: the 164-byte record as received plus 88 bytes the store keeps
  // behind it, which the tests expect to be zero. An unknown id gives an empty string, which
  // equals no expected record.
  std::string StoredContact(uint32_t userId) {
    const UserInfo* info = store_->FindUserInfo(userId);
    return info == nullptr ? "" : std::string(reinterpret_cast<const char*>(info), sizeof(*info));
  }
  std::string StoredGroup(int32_t groupId) {
    const SubGroupInfo* group = store_->FindSubGroup(groupId);
    // 36 bytes is the wire size of a group, the 4-byte id and the 32-byte name, so the result
    // compares directly with Group().
    return group == nullptr ? "" : std::string(reinterpret_cast<const char*>(group), 36);
  }
  std::string HistoryEntry(const std::string& name, const std::string& text) {
    // The closing body and html tags are part of the expected text because the entry is compared
    // with everything up to the end of the file.
    return "<dl><dt>" + name + "[" + kEntryTime + "]:</dt><dd>" + text + "</dd></dl></body></html>";
  }
};

// The payload is a std::string because the records contain NUL bytes. The check defaults to doing
// nothing, so a case whose timeline says enough can leave it out.
struct Case {
  const char* name;
  uint16_t main;
  uint16_t sub;
  std::string payload;
  Calls timeline;  // saves, appends and host calls, in order
  std::function<void()> check = [] {};
};

// The name a history entry carries when the sender kind is 0, in place of the contact's own. It is
// kept as raw bytes because the file is compared byte for byte.
const std::string kSystemName = "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2";

// The message types that change the store or the files.
TEST_F(DispatchTest, EachPairMergesSavesAndTellsInOrder) {
  const std::string bob = Contact(9, "Bob", 7, "r9");
  const std::string carol = Contact(11, "Carol", -1);
  // Reuses id 5 with a new name, group and an empty remark, so a merge must replace Alice's record
  // and not add a second one.
  const std::string alice2 = Contact(5, "Alicia", 7, "");
  const std::string me = Profile(1, "Me");
  // The timelines tell the rules apart: an update from the server is saved before the host hears
  // of it, while a removal is told first and saved afterwards. Contact batches 0/5 and 0/6 neither
  // save nor tell; 0/7 saves the contacts and the version, then reports the data as ready.
  const Case cases[] = {
      {"group list, empty",
       0,
       2,
       "",
       {"save subgroupinfo.vx"},
       [this] { EXPECT_EQ(store_->EnumSubGroups(nullptr), 1u); }},
      {"group list, one group and 4 stray bytes",
       0,
       2,
       Group(-3, "Neg") + "abcd",
       {"save subgroupinfo.vx"},
       [this] {
         // The 40-byte payload holds one whole 36-byte group; the 4 bytes left over are ignored.
         // Group 7 from the fixture stays, so the list is merged and not replaced.
         EXPECT_EQ(store_->EnumSubGroups(nullptr), 2u);
         EXPECT_EQ(StoredGroup(-3), Group(-3, "Neg"));
       }},
      {"group list, two groups, one known",
       0,
       2,
       Group(7, "Renamed") + Group(8, "Eight"),
       {"save subgroupinfo.vx"},
       [this] {
         // A known id is overwritten in place with the new name.
         EXPECT_EQ(StoredGroup(7), Group(7, "Renamed"));
         EXPECT_EQ(StoredGroup(8), Group(8, "Eight"));
       }},
      {"own profile",
       0,
       3,
       me,
       {"save myinfo.vx"},
       [this, me] {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(store_->GetMyInfo()), 120), me);
         EXPECT_EQ(ReadBytes(UserDir() / "myinfo.vx"), me);
       }},
      {"contact update, new",
       0,
       4,
       bob,
       {"save userinfo.vx", "OnContactUpdated(9)"},
       [this, bob] { EXPECT_EQ(StoredContact(9), bob + Zeros(88)); }},
      {"contact update, known, with 36 more bytes",
       0,
       4,
       alice2 + std::string(36, 'z'),
       {"save userinfo.vx", "OnContactUpdated(5)"},
       [this, alice2] {
         // The 36 trailing 'z' bytes must not spill into the 88 bytes behind the record, which are
         // still zero. The count of 1 shows that Alice was replaced.
         EXPECT_EQ(StoredContact(5), alice2 + Zeros(88));
         EXPECT_EQ(store_->EnumUserIds(nullptr), 1u);
       }},
      {"contact batch, two and a half records",
       0,
       5,
       bob + carol + bob.substr(0, 80),
       {},
       [this, bob, carol] {
         EXPECT_EQ(StoredContact(9), bob + Zeros(88));
         EXPECT_EQ(StoredContact(11), carol + Zeros(88));
         // The payload is 164 + 164 + 80 bytes; the two whole records are stored and the half one
         // is dropped. With Alice that makes three contacts.
         EXPECT_EQ(store_->EnumUserIds(nullptr), 3u);
       }},
      {"contact batch, 163 bytes",
       0,
       5,
       bob.substr(0, 163),
       {},
       [this] { EXPECT_EQ(store_->EnumUserIds(nullptr), 1u); }},
      {"contact batch, other sub type",
       0,
       6,
       carol,
       {},
       [this, carol] { EXPECT_EQ(StoredContact(11), carol + Zeros(88)); }},
      {"last contact batch, empty",
       0,
       7,
       "",
       {"save userinfo.vx", "save version.vx", ReadyCall(Version(0, 1, 1))}},
      {"last contact batch, two",
       0,
       7,
       bob + alice2,
       {"save userinfo.vx", "save version.vx", ReadyCall(Version(0, 1, 1))},
       [this, bob, alice2] {
         EXPECT_EQ(StoredContact(9), bob + Zeros(88));
         EXPECT_EQ(StoredContact(5), alice2 + Zeros(88));
         // Each contact takes 252 bytes in the file, 164 of record and 88 of zeros. Contact 5
         // comes first although the batch brings it second.
         EXPECT_EQ(ReadBytes(UserDir() / "userinfo.vx"), alice2 + Zeros(88) + bob + Zeros(88));
         EXPECT_EQ(ReadBytes(UserDir() / "version.vx"), Version(0, 1, 1));
       }},
      {"contact removed, a contact",
       1,
       4,
       U32(5),
       {"OnContactRemoved(5)", "save userinfo.vx"},
       [this] { EXPECT_EQ(store_->FindUserInfo(5), nullptr); }},
      {"contact removed, 8 bytes",
       1,
       4,
       U32(5) + U32(9),
       {"OnContactRemoved(5)", "save userinfo.vx"},
       [this] { EXPECT_EQ(store_->EnumUserIds(nullptr), 0u); }},
      {"contact removed, a stranger",
       1,
       4,
       U32(77),
       {"OnContactRemoved(77)"},
       [this] { EXPECT_NE(store_->FindUserInfo(5), nullptr); }},
      {"group added, new",
       1,
       5,
       Group(-3, "Neg"),
       {"save subgroupinfo.vx", "OnSubGroupAdded(-3)"},
       [this] { EXPECT_EQ(StoredGroup(-3), Group(-3, "Neg")); }},
      {"group added, known, longer payload",
       1,
       5,
       Group(7, "New seven") + "xyz",
       {"save subgroupinfo.vx", "OnSubGroupAdded(7)"},
       [this] { EXPECT_EQ(StoredGroup(7), Group(7, "New seven")); }},
  };
  // Taken from the state SetUp left, and used below to prove that each case starts from that same
  // state.
  const std::string fixture_image = StoreImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the fixture's store and no files.
    std::filesystem::remove_all(UserDir());
    // Opened after the directory is removed, since opening loads whatever files exist and the last
    // case may have saved some.
    OpenAccount(1);
    StoreContact(5, "Alice", 0, "friend");
    StoreGroup(7, "Seven");
    // Stops the test if anything from the previous case is left over, rather than letting it
    // surface as a puzzling failure in a later check.
    ASSERT_EQ(StoreImage(), fixture_image);
    timeline_.Clear();
    EXPECT_EQ(Receive(c.main, c.sub, c.payload), 0);
    EXPECT_EQ(timeline_.whats(), c.timeline);
    c.check();
    // OpenAccount has emptied the sent list for this case, so a failure here belongs to the case
    // named in the trace.
    EXPECT_TRUE(transport_.sent().empty());
  }
}

// The messages the host only hears of: the store is not touched, no file is
// written, and the host gets exactly the bytes it is given the address of.
TEST_F(DispatchTest, NoticesReachTheHostWithTheirBytes) {
  std::string details(116, '\0');
  // The bytes run from 1 to 116, all different and none zero, so a shifted, cut or cleared block
  // cannot pass as the right one.
  for (size_t i = 0; i < details.size(); ++i) details[i] = static_cast<char>(i + 1);
  std::string relay(88, '\0');
  // Runs down from 0xF0 to 0x99, again without a repeated value.
  for (size_t i = 0; i < relay.size(); ++i) relay[i] = static_cast<char>(0xF0 - i);
  struct Notice {
    const char* name;
    uint16_t main;
    uint16_t sub;
    std::string payload;
    std::string call;
    std::string bytes;  // what the host read behind the address
  };
  // In an answer the text starts at offset 8, after the id and the code. It ends at the first NUL,
  // so "ok\0junk" arrives as "ok"; with no NUL, or no text at all, the host still gets a
  // terminated string. Strings with a NUL inside are built with an explicit length, or they would
  // be cut there.
  const Notice notices[] = {
      {"contact request", 1, 0, U32(9) + details, "OnContactRequest(9)", details},
      {"contact answer", 1, 2, U32(9) + U32(3) + std::string("ok\0junk", 7),
       "OnContactAnswer(9,\"ok\",3)", std::string("ok\0", 3)},
      {"contact answer, no text", 1, 2, U32(9) + U32(0xFFFFFFFF),
       "OnContactAnswer(9,\"\",4294967295)", std::string("\0", 1)},
      {"contact answer, text without NUL", 1, 2, U32(2) + U32(1) + "abc",
       "OnContactAnswer(2,\"abc\",1)", std::string("abc\0", 4)},
      {"chat event", 2, 1, "any bytes", "OnChatEvent(9)", "any bytes"},
      {"chat event, empty", 2, 1, "", "OnChatEvent(0)", ""},
      {"relay data", 5, 1, relay, "OnRelayData", relay},
      {"relay value on", 5, 2, U32(0x01020304), "OnRelayValue(16909060,1)", ""},
      {"relay value off", 5, 3, U32(0x01020304), "OnRelayValue(16909060,0)", ""},
  };
  const std::string before = StoreImage();
  for (const Notice& n : notices) {
    SCOPED_TRACE(n.name);
    timeline_.Clear();
    EXPECT_EQ(Receive(n.main, n.sub, n.payload), 0);
    EXPECT_EQ(timeline_.whats(), Calls{n.call});
    // The relay values pass no address, so last_bytes() would still hold the bytes of an earlier
    // notice; an empty expectation is therefore not compared.
    if (!n.bytes.empty()) {
      EXPECT_EQ(sink_.last_bytes(), n.bytes);
    }
  }
  // One comparison after the loop covers all the notices together.
  EXPECT_EQ(StoreImage(), before);
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(DispatchTest, IncomingChatReachesTheHostFirstAndIsLoggedForContacts) {
  // Fills the whole 116-byte field and leaves no room for a NUL, so code that reads the name as a
  // plain C string would run past its end.
  const std::string unterminated_name(116, 'N');
  store_->UpdateUserInfo(
      *reinterpret_cast<const UserRecord*>((Zeros(44) + U32(6) + unterminated_name).data()));
  // Here peer is the sender's id, which names the history file. An empty entry means that no file
  // may exist.
  struct ChatCase {
    const char* name;
    std::string payload;
    Calls timeline;
    uint32_t peer;
    std::string entry;  // the history entry written, or none
  };
  // The reported length is the whole payload, the 36-byte head plus the text: "hello\0rest" gives
  // 46. The log stops at the first NUL or at the payload's end. Kind 0 is logged under the system
  // name, kinds 1 to 3 under the contact's. A sender who is not a contact is not logged, whatever
  // the kind.
  const ChatCase cases[] = {
      {"from a contact",
       Chat(1, 5, 1, std::string("hello\0rest", 10)),
       {"OnChatMessage(46)", "append 5.html"},
       5,
       HistoryEntry("Alice", "hello")},
      {"system message",
       Chat(0, 5, 1, std::string("notice\0", 7)),
       {"OnChatMessage(43)", "append 5.html"},
       5,
       HistoryEntry(kSystemName, "notice")},
      {"text to the payload's end",
       Chat(2, 5, 1, "no terminator"),
       {"OnChatMessage(49)", "append 5.html"},
       5,
       HistoryEntry("Alice", "no terminator")},
      {"head only",
       Chat(2, 5, 1, ""),
       {"OnChatMessage(36)", "append 5.html"},
       5,
       HistoryEntry("Alice", "")},
      {"a name filling its whole field",
       Chat(3, 6, 1, std::string("yo\0", 3)),
       {"OnChatMessage(39)", "append 6.html"},
       6,
       HistoryEntry(unterminated_name, "yo")},
      {"from a stranger", Chat(1, 77, 1, std::string("hi\0", 3)), {"OnChatMessage(39)"}, 77, ""},
      {"system message from a stranger",
       Chat(0, 78, 1, std::string("hi\0", 3)),
       {"OnChatMessage(39)"},
       78,
       ""},
  };
  for (const ChatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the file puts the entry at the same offset in every case, and keeps an
    // earlier entry from hiding a missing one.
    std::filesystem::remove(HistoryFile(c.peer));
    timeline_.Clear();
    // Starts as true so that the check below also fails if the hook never runs.
    bool logged_when_told = true;
    // The hook looks for the file while the host is being told, which proves the order on disk as
    // well as on the timeline.
    sink_.hook = [&](const std::string&) {
      logged_when_told = std::filesystem::exists(HistoryFile(c.peer));
    };
    EXPECT_EQ(Receive(2, 0, c.payload), 0);
    // The hook refers to variables of this loop pass, so it is removed before they go out of
    // scope.
    sink_.hook = nullptr;
    EXPECT_EQ(timeline_.whats(), c.timeline);
    // The host gets the payload untouched, including the bytes after the text's NUL that the log
    // leaves out.
    EXPECT_EQ(sink_.last_bytes(), c.payload);
    EXPECT_FALSE(logged_when_told);
    if (c.entry.empty()) {
      EXPECT_FALSE(std::filesystem::exists(HistoryFile(c.peer)));
    } else {
      // In a newly created file the first entry begins at offset 928. A change to what is written
      // ahead of the entries has to change this number too.
      EXPECT_EQ(ReadBytes(HistoryFile(c.peer)).substr(928), c.entry);
    }
  }
  EXPECT_TRUE(transport_.sent().empty());
}

// While the host hears of a removed contact, the contact is still there; when
// it hears of an update or a new group, the store and the file have them.
TEST_F(DispatchTest, TheHostSeesTheStoreAsTheOrderPromises) {
  std::vector<std::string> seen;
  // The hook runs inside the host call, so it sees the store as a real host would at that moment.
  // The strings must match the recorded call text exactly; a mismatch adds nothing to `seen` and
  // fails the final comparison.
  sink_.hook = [&](const std::string& call) {
    if (call == "OnContactRemoved(5)") {
      seen.push_back(store_->FindUserInfo(5) != nullptr ? "contact there" : "contact gone");
    } else if (call == "OnContactUpdated(9)") {
      const UserInfo* info = store_->FindUserInfo(9);
      // The group is compared too, since finding the contact alone would not show that its
      // contents had arrived.
      seen.push_back(info != nullptr && info->record.groupId == 7 ? "update there" : "no update");
    } else if (call == "OnSubGroupAdded(8)") {
      seen.push_back(store_->FindSubGroup(8) != nullptr ? "group there" : "no group");
    }
  };
  Receive(1, 4, U32(5));
  Receive(0, 4, Contact(9, "Bob", 7));
  Receive(1, 5, Group(8, "Eight"));
  EXPECT_EQ(seen, (std::vector<std::string>{"contact there", "update there", "group there"}));
}

// Pairs the client does not handle, and handled pairs of a length their rule
// refuses, have no effect at all: no store change, no file, no host call, no
// message sent.
TEST_F(DispatchTest, EverythingElseIsDroppedWithoutAnyEffect) {
  struct Pair {
    uint16_t main;
    uint16_t sub;
  };
  // Holds the neighbours of the handled pairs and values whose low byte looks like a handled one:
  // 2/0x100 would pass for 2/0, and 0x100/1 for 0/1, if a type were cut to 8 bits.
  const Pair unknown[] = {{0, 0},     {0, 8},      {0, 0xFFFF},     {1, 1},     {1, 3}, {1, 6},
                          {1, 7},     {1, 8},      {2, 2},          {2, 0x100}, {3, 0}, {3, 1},
                          {4, 0},     {4, 1},      {5, 0},          {5, 4},     {6, 0}, {6, 1},
                          {0x100, 1}, {0xFFFF, 0}, {0xFFFF, 0xFFFF}};
  // Two whole contacts, 328 bytes, enough for the longest length tried below.
  const std::string payload = Contact(9, "Bob", 7) + Contact(10, "Ben", 7);
  const std::string before = StoreImage();
  for (const Pair& p : unknown) {
    // Lengths that fit real records, such as 20 for a version, 36 for a group and 164 for a
    // contact, so a drop is due to the pair and not to a bad length.
    for (size_t length : {0, 4, 8, 20, 36, 88, 120, 164, 328}) {
      SCOPED_TRACE(std::to_string(p.main) + "/" + std::to_string(p.sub) + " length " +
                   std::to_string(length));
      EXPECT_EQ(Receive(p.main, p.sub, payload.substr(0, length)), 0);
    }
  }
  struct Short {
    uint16_t main;
    uint16_t sub;
    std::string payload;
  };
  // Some pairs take one exact length and are tried on both sides of it: 0/1 with 19 and 21 bytes,
  // 0/3 with 119 and 121, 5/1 with 87 and 89. Others have just a minimum, such as 164 for 0/4, 8
  // for 1/2 and 36 for 1/5 and 2/0; for 0/4, 1/4 and 1/5 the cases above show longer payloads
  // being accepted.
  const Short wrong_length[] = {
      {0, 1, Version(0, 1, 1).substr(0, 19)},
      {0, 1, Version(0, 1, 1) + "x"},
      {0, 3, Profile(1, "Me").substr(0, 119)},
      {0, 3, Profile(1, "Me") + "x"},
      {0, 4, Contact(9, "Bob").substr(0, 163)},
      {0, 4, ""},
      {1, 0, U32(9) + Zeros(115)},
      {1, 0, U32(9) + Zeros(117)},
      {1, 2, U32(9) + "abc"},
      {1, 2, ""},
      {1, 4, "\x05\x00\x00"},
      {1, 4, ""},
      {1, 5, Group(8, "Eight").substr(0, 35)},
      {2, 0, Chat(1, 5, 1, "").substr(0, 35)},
      {2, 0, ""},
      {5, 1, Zeros(87)},
      {5, 1, Zeros(89)},
      {5, 2, U32(1) + U32(1)},
      {5, 2, "\x01\x00\x00"},
      {5, 3, U32(1) + "x"},
      {5, 3, ""},
  };
  for (const Short& s : wrong_length) {
    SCOPED_TRACE(std::to_string(s.main) + "/" + std::to_string(s.sub) + " length " +
                 std::to_string(s.payload.size()));
    // A refused message still returns 0, the same as a handled one, so the result alone does not
    // tell them apart.
    EXPECT_EQ(Receive(s.main, s.sub, s.payload), 0);
  }
  EXPECT_EQ(StoreImage(), before);
  EXPECT_TRUE(timeline_.events().empty());
  // The sink's counter is not reset by timeline_.Clear(), so zero also means that SetUp itself
  // caused no host call.
  EXPECT_EQ(sink_.calls(), 0);
  EXPECT_TRUE(transport_.sent().empty());
  // Contact 5 is the sender in the short chat payload, so this is the file a wrongly accepted
  // message would have created.
  EXPECT_FALSE(std::filesystem::exists(HistoryFile(5)));
}

// The last batch reports the store's version record as it then stands, not
// the login reply's, and writes that record to the version file.
TEST_F(DispatchTest, LastBatchReportsTheStoresVersionRecord) {
  const std::string stored = Version(0, 1, 9, 0xABCD, 0xDCBA);
  // Changes the record in place through the store's pointer. It now differs from the one the
  // account was opened with in its last three values, so a report of the old record would show as
  // data version 1 instead of 9.
  std::memcpy(store_->GetVersionInfo(), stored.data(), stored.size());
  Receive(0, 7, Contact(9, "Bob"));
  // ReadyCall turns the record into "OnUserDataReady(0,1,9,43981,56506)".
  EXPECT_EQ(timeline_.whats(), (Calls{"save userinfo.vx", "save version.vx", ReadyCall(stored)}));
  EXPECT_EQ(ReadBytes(UserDir() / "version.vx"), stored);
}

// A save that fails is not reported, and the host call after it is made.
TEST_F(DispatchTest, AFailedSaveStillTellsTheHost) {
  // From here each replace fails. TimelineEnv records successful saves alone, so the expected
  // timeline holds the three host calls and nothing between them.
  fault_env_.fail_replace = true;
  Receive(0, 4, Contact(9, "Bob"));
  Receive(1, 5, Group(8, "Eight"));
  Receive(0, 7, "");
  EXPECT_EQ(timeline_.whats(),
            (Calls{"OnContactUpdated(9)", "OnSubGroupAdded(8)", ReadyCall(Version(0, 1, 1))}));
  // The new contact stays in memory although it could not be written, and the missing file
  // confirms that the save did fail.
  EXPECT_NE(store_->FindUserInfo(9), nullptr);
  EXPECT_FALSE(std::filesystem::exists(UserDir() / "userinfo.vx"));
}

}  // namespace
}  // namespace vexa::client::testing
