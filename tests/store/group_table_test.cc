// The group table: signed order, the default groups on load, exact name
// comparison, and which operations write the subgroupinfo file.
#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

using GroupTableTest = StoreTest;

// Names as raw bytes, written as escapes so that the encoding of the source file cannot change
// them.
const char kFriends[] = "\xBA\xC3\xD3\xD1";
const char kOnlineAdmins[] = "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1";
const char kRecentPlaymates[] = "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9";

// The file holds groups 7, 0, -5 and 0x6FFFFFF0 in that order. The load sorts them by signed id,
// adds the absent 0x6FFFFFFF and puts the fixed names over "Buddies" and "admins", while 7 and -5
// keep their stored records.
TEST_F(GroupTableTest, LoadAddsTheDefaultGroupsOverStoredNames) {
  SubGroupInfo renamed_friends = MakeGroup(0, "Buddies");
  WriteCompleteAccount({}, {MakeGroup(7, "seven"), renamed_friends, MakeGroup(-5, "minus five"),
                            MakeGroup(0x6FFFFFF0, "admins")});
  ASSERT_TRUE(Open());
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{-5, 0, 7, 0x6FFFFFF0, 0x6FFFFFFF}));
  // The defaults byte for byte, zero after the name.
  EXPECT_EQ(Bytes(*store_.FindSubGroup(0)), Bytes(MakeGroup(0, kFriends)));
  EXPECT_EQ(Bytes(*store_.FindSubGroup(0x6FFFFFF0)), Bytes(MakeGroup(0x6FFFFFF0, kOnlineAdmins)));
  EXPECT_EQ(Bytes(*store_.FindSubGroup(0x6FFFFFFF)),
            Bytes(MakeGroup(0x6FFFFFFF, kRecentPlaymates)));
  EXPECT_EQ(Bytes(*store_.FindSubGroup(7)), Bytes(MakeGroup(7, "seven")));
  EXPECT_EQ(Bytes(*store_.FindSubGroup(-5)), Bytes(MakeGroup(-5, "minus five")));
  EXPECT_EQ(store_.FindSubGroup(8), nullptr);
}

// A missing file differs from an empty one: the load fails and the table stays empty, whereas a
// file of zero bytes loads and yields the default groups.
TEST_F(GroupTableTest, MissingFileInsertsNoDefaultGroup) {
  WriteCompleteAccount();
  fs::remove(File("subgroupinfo.vx"));
  EXPECT_FALSE(Open());
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 0u);
  EXPECT_FALSE(store_.LoadSubGroups());
  EXPECT_EQ(store_.EnumSubGroups(nullptr), 0u);
}

TEST_F(GroupTableTest, EnumerationCopiesWholeRecords) {
  SubGroupInfo odd = MakeGroup(2, "x");
  // Copies 18 bytes: the x, a zero and the 16 characters after it. A copy that stopped at the
  // terminator would lose the tail and fail the byte comparison.
  std::memcpy(odd.name, "x\0after-terminator", 18);
  store_.AddSubGroup(odd);
  SubGroupInfo out[1];
  ASSERT_EQ(store_.EnumSubGroups(out), 1u);
  EXPECT_EQ(Bytes(out[0]), Bytes(odd));
}

// The 32-character name leaves no room for a terminator, so a comparison has to stop at the
// field's end. Its 31-character beginning and the 33-character extension must both be told apart
// from it.
TEST_F(GroupTableTest, NamesCompareAsExactBytes) {
  store_.AddSubGroup(MakeGroup(1, "Family"));
  store_.AddSubGroup(MakeGroup(2, kOnlineAdmins));
  // A received name may fill the field without a terminator.
  store_.AddSubGroup(MakeGroup(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"Family", true},
      {"family", false},
      {"Famil", false},
      {"Family ", false},
      {kOnlineAdmins, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_.SubGroupNameExists(c.name), c.exists) << c.name;
  }
  // A null name counts as not found.
  EXPECT_FALSE(store_.SubGroupNameExists(nullptr));
}

TEST_F(GroupTableTest, AddReplacesTheWholeRecordWithoutWriting) {
  Open();
  SubGroupInfo* first = store_.AddSubGroup(MakeGroup(9, "a long first name"));
  env_.ClearRecord();
  SubGroupInfo* second = store_.AddSubGroup(MakeGroup(9, "b"));
  // Replacing a group keeps its address, so a pointer from the first add now sees the new record.
  EXPECT_EQ(first, second);
  // The first name is longer on purpose: leftovers of it after "b" would show here.
  EXPECT_EQ(Bytes(*second), Bytes(MakeGroup(9, "b")));
  EXPECT_EQ(env_.ReplaceCount("subgroupinfo.vx"), 0);
  EXPECT_FALSE(fs::exists(File("subgroupinfo.vx")));
}

// The replace counts add up from ClearRecord on: none for the unknown group 5, one after the
// rename, two after the removal. A default group can be removed and the saved file lacks it, but
// that lasts just until the next load.
TEST_F(GroupTableTest, RenameAndRemoveSaveOnlyAFoundGroup) {
  WriteCompleteAccount({}, {MakeGroup(4, "four")});
  ASSERT_TRUE(Open());
  env_.ClearRecord();
  store_.RenameSubGroup(5, "five");
  store_.RemoveSubGroup(5);
  EXPECT_EQ(env_.ReplaceCount("subgroupinfo.vx"), 0);

  store_.RenameSubGroup(4, "vier");
  EXPECT_EQ(env_.ReplaceCount("subgroupinfo.vx"), 1);
  EXPECT_EQ(Bytes(*store_.FindSubGroup(4)), Bytes(MakeGroup(4, "vier")));

  store_.RemoveSubGroup(0x6FFFFFF0);
  EXPECT_EQ(env_.ReplaceCount("subgroupinfo.vx"), 2);
  EXPECT_EQ(store_.FindSubGroup(0x6FFFFFF0), nullptr);
  EXPECT_EQ(ReadBytes(File("subgroupinfo.vx")),
            Bytes(std::vector<SubGroupInfo>{MakeGroup(0, kFriends), MakeGroup(4, "vier"),
                                            MakeGroup(0x6FFFFFFF, kRecentPlaymates)}));
  // The next load puts the default group back under its own name.
  ASSERT_TRUE(store_.LoadSubGroups());
  EXPECT_EQ(Bytes(*store_.FindSubGroup(0x6FFFFFF0)), Bytes(MakeGroup(0x6FFFFFF0, kOnlineAdmins)));
}

// Emptiness is worked out from the contacts' group ids, so it changes as contacts move.
TEST_F(GroupTableTest, GroupIsEmptyUntilAContactIsInIt) {
  Open();
  store_.AddSubGroup(MakeGroup(7, "seven"));
  EXPECT_TRUE(store_.SubGroupIsEmpty(7));
  store_.UpdateUserInfo(MakeUser(1, 0, 3));
  store_.UpdateUserInfo(MakeUser(2, 0, 7));
  EXPECT_FALSE(store_.SubGroupIsEmpty(7));
  // The group comes first and the contact second: contact 2 moves to group 3, which leaves group 7
  // without members.
  store_.SetUserGroup(3, 2);
  EXPECT_TRUE(store_.SubGroupIsEmpty(7));
  EXPECT_FALSE(store_.SubGroupIsEmpty(3));
  // The group table is not consulted: a group nobody created still has members.
  EXPECT_EQ(store_.FindSubGroup(3), nullptr);
}

// Unsigned order would put -1 last, as 0xFFFFFFFF. The default groups are absent because no group
// file existed to load when the account was opened.
TEST_F(GroupTableTest, SaveWritesTheTableInSignedOrder) {
  Open();
  store_.AddSubGroup(MakeGroup(5, "five"));
  store_.AddSubGroup(MakeGroup(-1, "minus one"));
  ASSERT_TRUE(store_.SaveSubGroups());
  EXPECT_EQ(ReadBytes(File("subgroupinfo.vx")),
            Bytes(std::vector<SubGroupInfo>{MakeGroup(-1, "minus one"), MakeGroup(5, "five")}));
}

}  // namespace
}  // namespace vexa::store
