// The contact table: the merge rule, enumeration order, stable pointers, the
// operations that save only when they found the contact, and the userinfo file.
#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

using ContactTableTest = StoreTest;

TEST_F(ContactTableTest, ServerUpdateReplacesHeadAndProfileButKeepsExtra) {
  Open();
  UserInfo* stored = store_.UpdateUserInfo(MakeUser(1001, 1, 3, "old"));
  uint8_t* extra = store_.FindUserExtra(1001);
  ASSERT_NE(extra, nullptr);
  // A non-zero pattern, so that a merge which cleared or overwrote the 88 bytes would show.
  std::memset(extra, 0x5A, 88);
  // Local remark and group are set first so that the comparison below can prove the update
  // replaces them.
  store_.SetUserRemark(1001, "local");
  store_.SetUserGroup(9, 1001);

  UserRecord update = MakeUser(1001, 2, 4, "server");
  SetText(update.profile.body, sizeof(update.profile.body), "renamed");
  UserInfo* merged = store_.UpdateUserInfo(update);

  // The host may hold this pointer, so an update has to write into the existing record instead of
  // replacing it.
  EXPECT_EQ(merged, stored) << "a merge must not move the record";
  EXPECT_EQ(std::memcmp(&merged->record, &update, sizeof(update)), 0)
      << "the server's head, remark and group included, replaces the local one";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(merged->extra), 88), std::string(88, '\x5A'));
  EXPECT_EQ(store_.FindUserExtra(1001), extra);
}

TEST_F(ContactTableTest, NewContactIsTheRecordUnchangedWithZeroExtra) {
  UserRecord record = MakeUser(42);
  // Bytes after the terminators must survive as they are.
  std::memcpy(record.remark, "ab\0garbage-after-the-terminator", 32);
  // No account is open in this test: the table works in memory without one.
  UserInfo* stored = store_.UpdateUserInfo(record);
  ASSERT_EQ(stored, store_.FindUserInfo(42));
  // Compares raw bytes, since a string comparison would stop at the first terminator and miss a
  // lost tail.
  EXPECT_EQ(Bytes(stored->record), Bytes(record));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stored->extra), 88), std::string(88, '\0'));
  // The profile pointer leads into the stored record itself, not to a copy.
  EXPECT_EQ(store_.FindUserProfile(42), &stored->record.profile);
  EXPECT_EQ(store_.FindUserInfo(43), nullptr);
  EXPECT_EQ(store_.FindUserProfile(43), nullptr);
  EXPECT_EQ(store_.FindUserExtra(43), nullptr);
}

TEST_F(ContactTableTest, BatchMergeAppliesTheMergeRuleToEachRecordInOrder) {
  // With an account open a save would be possible, which gives the zero write count below its
  // meaning.
  Open();
  store_.UpdateUserInfo(MakeUser(7, 1, 1, "old"));
  std::memset(store_.FindUserExtra(7), 0x33, 88);
  env_.ClearRecord();

  // Three records back to back, one byte off any alignment; id 8 comes twice.
  std::string bytes(1, 'x');
  for (const UserRecord& r :
       {MakeUser(8, 1, 1, "first"), MakeUser(7, 2, 2, "new"), MakeUser(8, 3, 3, "second")}) {
    bytes += Bytes(r);
  }
  // The +1 skips the filler byte, so the records start at an odd offset and cannot be read as if
  // they were aligned.
  store_.MergeUserRecords(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, 3);

  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(Bytes(store_.FindUserInfo(7)->record), Bytes(MakeUser(7, 2, 2, "new")));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(store_.FindUserExtra(7)), 88),
            std::string(88, '\x33'));
  // For an id that comes twice the later record wins, so 8 ends with the values 3 and 3. It was
  // new to the table, so its extra block is zero, while 7 keeps its 0x33 bytes.
  EXPECT_EQ(Bytes(store_.FindUserInfo(8)->record), Bytes(MakeUser(8, 3, 3, "second")));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(store_.FindUserExtra(8)), 88),
            std::string(88, '\0'));
  EXPECT_EQ(env_.ReplaceCount("userinfo.vx"), 0) << "a merge never saves";
  // A null pointer is allowed when the count is zero, and the table stays as it was.
  store_.MergeUserRecords(nullptr, 0);
  EXPECT_EQ(UserIds().size(), 2u);
}

// Batches as the server sends them, large and small, with known and new ids,
// repeated ids and ids in any order: merged in one call they leave the same
// table as UpdateUserInfo record by record, and no record the host holds a
// pointer to moves.
TEST_F(ContactTableTest, BatchMergeLeavesWhatRecordByRecordUpdatesLeave) {
  // The reference table: it gets the same records one at a time and the same marks and removals,
  // so any difference comes from the batch merge.
  VexaLogicManager by_record(&env_);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(42);
  // Draws from 5000 possible ids, so repeats are common. Multiples of 5 get the top bit: 7 stays
  // 7, but 10 becomes 0x8000000A, which tests unsigned ordering during the merge.
  auto id = [&random] {
    const uint32_t k = static_cast<uint32_t>(random() % 5000);
    return k % 5 == 0 ? k | 0x80000000u : k;
  };
  std::map<uint32_t, uint8_t*> extras;  // the host's pointers, with its marks
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Every fourth round may bring up to 1499 records, the others at most 199. A size of zero can
    // occur and must be harmless.
    std::vector<UserRecord> batch(random() % (round % 4 == 0 ? 1500 : 200));
    for (UserRecord& r : batch) r = MakeUser(id(), static_cast<uint32_t>(random()));
    // Every third batch arrives in id order, the rest as drawn. Sorting may reorder equal ids, but
    // both stores are given the batch after it.
    if (round % 3 == 0) {
      std::sort(batch.begin(), batch.end(), [](const UserRecord& a, const UserRecord& b) {
        return a.profile.userId < b.profile.userId;
      });
    }
    const std::string payload = Bytes(batch);
    store_.MergeUserRecords(reinterpret_cast<const uint8_t*>(payload.data()), batch.size());
    for (const UserRecord& r : batch) by_record.UpdateUserInfo(r);

    // The host marks some contacts' extra and removes a few.
    for (int i = 0; i < 20 && !batch.empty(); ++i) {
      const uint32_t marked = batch[random() % batch.size()].profile.userId;
      uint8_t* extra = store_.FindUserExtra(marked);
      // The id comes from the batch just merged, so the contact must exist.
      ASSERT_NE(extra, nullptr);
      std::memset(extra, static_cast<int>(marked & 0xFF), 88);
      std::memset(by_record.FindUserExtra(marked), static_cast<int>(marked & 0xFF), 88);
      extras[marked] = extra;
    }
    for (int i = 0; i < 10; ++i) {
      const uint32_t gone = id();
      store_.RemoveUser(gone);
      by_record.RemoveUser(gone);
      // A removed contact's pointer must not be followed again, and the same id may live elsewhere
      // if it returns later.
      extras.erase(gone);
    }

    const std::vector<uint32_t> ids = UserIds();
    // Enumeration takes two calls: a null buffer yields the count, then a buffer of that size is
    // filled.
    std::vector<uint32_t> expected(by_record.EnumUserIds(nullptr));
    by_record.EnumUserIds(expected.data());
    ASSERT_EQ(ids, expected);
    for (uint32_t key : ids) {
      // Compares the whole UserInfo, so the extra blocks are covered as well as the server's
      // records.
      ASSERT_EQ(Bytes(*store_.FindUserInfo(key)), Bytes(*by_record.FindUserInfo(key))) << key;
    }
    for (const auto& [key, extra] : extras) {
      ASSERT_EQ(store_.FindUserExtra(key), extra) << "contact " << key << " moved";
      // The last byte of the block still holds the low byte of the id, so later merges left the
      // mark alone.
      EXPECT_EQ(extra[87], static_cast<uint8_t>(key & 0xFF));
    }
  }
  // Guards against a run that passes only because the tables stayed small.
  EXPECT_GT(UserIds().size(), 3000u);
}

TEST_F(ContactTableTest, EnumerationIsInUnsignedIdOrder) {
  // Marker values show that enumerating an empty table writes nothing into the buffer.
  uint32_t untouched[2] = {0xDEADBEEF, 0xDEADBEEF};
  EXPECT_EQ(store_.EnumUserIds(nullptr), 0u);
  EXPECT_EQ(store_.EnumUserIds(untouched), 0u);
  EXPECT_EQ(untouched[0], 0xDEADBEEF);

  for (uint32_t id : {5u, 0xFFFFFFFFu, 3u, 0x80000000u, 0u}) store_.UpdateUserInfo(MakeUser(id));
  // In signed order 0x80000000 and 0xFFFFFFFF would come before 0.
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{0, 3, 5, 0x80000000u, 0xFFFFFFFFu}));
}

TEST_F(ContactTableTest, PointersSurviveOtherInsertionsAndRemovals) {
  Open();
  store_.UpdateUserInfo(MakeUser(500));
  uint8_t* extra = store_.FindUserExtra(500);
  UserInfo* info = store_.FindUserInfo(500);
  for (uint32_t id = 1; id <= 1000; ++id) {
    if (id != 500) store_.UpdateUserInfo(MakeUser(id));
  }
  // Removes the 500 odd ids; 500 is even, so it stays while neighbours on both sides disappear.
  for (uint32_t id = 1; id <= 1000; id += 2) store_.RemoveUser(id);
  EXPECT_EQ(store_.FindUserExtra(500), extra);
  EXPECT_EQ(store_.FindUserInfo(500), info);
  EXPECT_EQ(info->record.profile.userId, 500u);
}

// Each changing operation writes the file exactly when it found the contact.
struct ChangeCase {
  const char* name;
  // Takes the id as an argument so that one operation can be tried on an absent contact and then
  // on 1001.
  std::function<void(VexaLogicManager&, uint32_t)> change;
  std::function<bool(VexaLogicManager&)> changed;  // for contact 1001
};

TEST_F(ContactTableTest, ChangesSaveOnlyWhenTheContactExists) {
  const ChangeCase cases[] = {
      {"RemoveUser", [](VexaLogicManager& s, uint32_t id) { s.RemoveUser(id); },
       [](VexaLogicManager& s) { return s.FindUserInfo(1001) == nullptr; }},
      {"SetUserRemark", [](VexaLogicManager& s, uint32_t id) { s.SetUserRemark(id, "pal"); },
       [](VexaLogicManager& s) {
         return std::string(s.FindUserInfo(1001)->record.remark) == "pal";
       }},
      {"SetUserGroup", [](VexaLogicManager& s, uint32_t id) { s.SetUserGroup(7, id); },
       [](VexaLogicManager& s) { return s.FindUserInfo(1001)->record.groupId == 7; }},
  };
  Open();
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the contact back after the RemoveUser case and gives the other cases a fresh record.
    store_.UpdateUserInfo(MakeUser(1001, 0, 0, "x"));
    env_.ClearRecord();
    c.change(store_, 1002);
    EXPECT_EQ(env_.ReplaceCount("userinfo.vx"), 0) << "absent id: no write at all";
    EXPECT_FALSE(c.changed(store_));
    c.change(store_, 1001);
    EXPECT_EQ(env_.ReplaceCount("userinfo.vx"), 1);
    EXPECT_TRUE(c.changed(store_));
    // The file holds the table as it now stands.
    std::vector<UserInfo> expected;
    // After RemoveUser the expected list is empty, so the file must exist with no bytes rather
    // than keep the old record.
    if (UserInfo* info = store_.FindUserInfo(1001)) expected.push_back(*info);
    EXPECT_EQ(ReadBytes(File("userinfo.vx")), Bytes(expected));
  }
}

TEST_F(ContactTableTest, SetUserGroupTakesTheGroupFirst) {
  Open();
  store_.UpdateUserInfo(MakeUser(1001, 0, 0));
  // Both arguments are plain numbers, so a swapped call compiles and simply finds no contact.
  store_.SetUserGroup(1001, 7);  // looks up contact 7, which does not exist
  EXPECT_EQ(store_.FindUserInfo(1001)->record.groupId, 0);
  // A failed lookup must not create the contact.
  EXPECT_EQ(store_.FindUserInfo(7), nullptr);
  store_.SetUserGroup(7, 1001);
  EXPECT_EQ(store_.FindUserInfo(1001)->record.groupId, 7);
}

TEST_F(ContactTableTest, SaveWritesWholeRecordsInIdOrder) {
  Open();
  for (uint32_t id : {0x90000000u, 2u, 77u}) store_.UpdateUserInfo(MakeUser(id, id));
  std::memset(store_.FindUserExtra(77), 0x33, 88);
  ASSERT_TRUE(store_.SaveUserInfos());
  EXPECT_EQ(ReadBytes(File("userinfo.vx")),
            Bytes(std::vector<UserInfo>{*store_.FindUserInfo(2), *store_.FindUserInfo(77),
                                        *store_.FindUserInfo(0x90000000u)}));
  // The host's block comes back with the rest of the record.
  WriteBytes(File("myinfo.vx"), Bytes(MakeProfile(kAccount, "me")));
  Open();
  ASSERT_NE(store_.FindUserExtra(77), nullptr);
  // Index 87 is the last of the 88 bytes, so a block cut short in the file would show here.
  EXPECT_EQ(store_.FindUserExtra(77)[87], 0x33);
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{2, 77, 0x90000000u}));
}

TEST_F(ContactTableTest, LoadMergesIntoWhatTheTableHolds) {
  WriteCompleteAccount({MakeUserInfo(2, 20)});
  ASSERT_TRUE(Open());
  // Contact 1 exists only in memory, and contact 2 now differs from its saved value of 20. Loading
  // must keep the first and put 20 back over the 99.
  store_.UpdateUserInfo(MakeUser(1, 10));
  store_.UpdateUserInfo(MakeUser(2, 99));
  ASSERT_TRUE(store_.LoadUserInfos());
  EXPECT_EQ(UserIds(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(store_.FindUserInfo(2)->record.serverValue1, 20u);
}

TEST_F(ContactTableTest, NothingIsSavedWhileNoAccountIsOpen) {
  store_.UpdateUserInfo(MakeUser(5));
  EXPECT_FALSE(store_.SaveUserInfos());
  // Contact 5 is in the table, so these two calls would save if an account were open; the lookup
  // is not what stops them.
  store_.SetUserRemark(5, "x");
  store_.RemoveUser(5);
  EXPECT_TRUE(env_.ReplacedPaths().empty());
  EXPECT_FALSE(store_.LoadUserInfos());
}

}  // namespace
}  // namespace vexa::store
