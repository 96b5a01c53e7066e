// The rule every table file follows, tested once for the three of them: the
// file is whole records back to back; a load keeps every whole record exactly
// as its bytes are, in key order (signed for groups, unsigned for the rest),
// the later of two with one key, and nothing of a trailing partial record;
// opening never rewrites the file.
#include <utility>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

// Each table: its file, a record of a key made distinct by a tag, and how the
// store shows it.
struct Contacts {
  using Record = UserInfo;
  using Key = uint32_t;
  static constexpr const char* kFile = "userinfo.vx";
  static Record Make(Key id, uint8_t tag) { return MakeUserInfo(id, tag, tag); }
  static const Record* Find(VexaLogicManager& s, Key id) { return s.FindUserInfo(id); }
  static std::vector<Key> Keys(VexaLogicManager& s) {
    std::vector<Key> ids(s.EnumUserIds(nullptr));
    s.EnumUserIds(ids.data());
    return ids;
  }
};

struct Groups {
  using Record = SubGroupInfo;
  using Key = int32_t;
  static constexpr const char* kFile = "subgroupinfo.vx";
  static Record Make(Key id, uint8_t tag) {
    SubGroupInfo g = MakeGroup(id, "group");
    g.name[6] = static_cast<char>('0' + tag);
    return g;
  }
  static const Record* Find(VexaLogicManager& s, Key id) { return s.FindSubGroup(id); }
  // Without the library's fixed groups, which every load adds.
  static std::vector<Key> Keys(VexaLogicManager& s) {
    std::vector<SubGroupInfo> groups(s.EnumSubGroups(nullptr));
    s.EnumSubGroups(groups.data());
    std::vector<Key> ids;
    for (const SubGroupInfo& g : groups) {
      if (g.groupId != kVexaGroupFriends && g.groupId != kVexaGroupOnlineAdmins &&
          g.groupId != kVexaGroupRecentPlaymates) {
        ids.push_back(g.groupId);
      }
    }
    return ids;
  }
};

struct Mates {
  using Record = GameMate;
  using Key = uint32_t;
  static constexpr const char* kFile = "gamemate.vx";
  // Added in the month the test's clock is in, so the load keeps them.
  static Record Make(Key id, uint8_t tag) { return MakeMate(id, UtcSeconds(2021, 3, 10), tag); }
  static const Record* Find(VexaLogicManager& s, Key id) { return s.FindGameMate(id); }
  static std::vector<Key> Keys(VexaLogicManager& s) {
    std::vector<Key> ids(s.EnumGameMateIds(nullptr));
    s.EnumGameMateIds(ids.data());
    return ids;
  }
};

template <typename Table>
class RecordFileTest : public StoreTest {};

using Tables = ::testing::Types<Contacts, Groups, Mates>;
TYPED_TEST_SUITE(RecordFileTest, Tables);

TYPED_TEST(RecordFileTest, LoadKeepsWholeRecordsInKeyOrderAndTheLaterOfTwo) {
  using T = TypeParam;
  using Key = typename T::Key;
  using Record = typename T::Record;
  // A key with the top bit set: last in unsigned order, first in signed.
  const Key high = static_cast<Key>(0x80000001u);
  const bool high_first = static_cast<int64_t>(high) < 0;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<Key, uint8_t>> expected;  // key and tag, in key order
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"records in any order and a partial one",
       Bytes(std::vector<Record>{T::Make(8, 1), T::Make(4, 2)}) +
           Bytes(T::Make(9, 3)).substr(0, sizeof(Record) - 1),
       {{4, 2}, {8, 1}}},
      {"one key twice", Bytes(std::vector<Record>{T::Make(8, 1), T::Make(8, 2)}), {{8, 2}}},
      {"a single short record", std::string(sizeof(Record) - 1, '\x01'), {}},
      {"a key with the top bit set", Bytes(std::vector<Record>{T::Make(high, 1), T::Make(1, 2)}),
       high_first ? std::vector<std::pair<Key, uint8_t>>{{high, 1}, {1, 2}}
                  : std::vector<std::pair<Key, uint8_t>>{{1, 2}, {high, 1}}},
  };
  this->env_.SetUtcNow(UtcSeconds(2021, 3, 20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->WriteCompleteAccount();
    WriteBytes(this->File(T::kFile), c.bytes);
    ASSERT_TRUE(this->Open());
    std::vector<Key> keys;
    for (const auto& [key, tag] : c.expected) {
      keys.push_back(key);
      const Record* stored = T::Find(this->store_, key);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(Bytes(*stored), Bytes(T::Make(key, tag))) << "the whole record, byte for byte";
    }
    EXPECT_EQ(T::Keys(this->store_), keys);
    EXPECT_EQ(ReadBytes(this->File(T::kFile)), c.bytes) << "opening writes no file";
  }
}

}  // namespace
}  // namespace vexa::store
