// The table structure under the store: records that never move in stable
// slots, the sorted index over them, loads of whole-record blocks in any key
// order, and the batch merge. A long random run checks every operation against
// an ordered map of the same records, addresses included; the cases around it
// show the edges one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/logic_manager.h"
#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

// The table's records as a block read from a file.
std::unique_ptr<char[]> Block(const std::string& bytes) {
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

bool KeepAll(const UserInfo&) {
  return true;
}

std::vector<uint32_t> Keys(const ContactTable& table) {
  std::vector<uint32_t> keys;
  table.ForEach([&keys](uint32_t key, const UserInfo& info) {
    EXPECT_EQ(info.record.profile.userId, key) << "the key is the record's own id";
    keys.push_back(key);
  });
  return keys;
}

// The table, mirrored by an ordered map of the bytes each key must find and
// of the address it was first stored at.
class ModelTable {
 public:
  ContactTable table;

  static UserInfo Make(uint32_t id, uint32_t tag) {
    return MakeUserInfo(id, tag, static_cast<uint8_t>(tag));
  }

  void Assign(const UserInfo& info) {
    const uint32_t key = info.record.profile.userId;
    UserInfo* stored = table.Assign(info);
    Remember(key, stored);
    bytes_[key] = Bytes(info);
  }

  void Erase(uint32_t key) {
    EXPECT_EQ(table.Erase(key), bytes_.count(key) == 1);
    bytes_.erase(key);
    addresses_.erase(key);
  }

  // A batch of server records, each as UpdateUserInfo would merge it.
  void Merge(const std::vector<UserRecord>& batch) {
    std::string payload;
    for (const UserRecord& r : batch) payload += Bytes(r);
    table.MergePrefixes<sizeof(UserRecord)>(reinterpret_cast<const uint8_t*>(payload.data()),
                                            batch.size());
    for (const UserRecord& r : batch) {
      const uint32_t key = r.profile.userId;
      std::string& held = bytes_[key];
      if (held.empty()) held = std::string(sizeof(UserInfo), '\0');
      held.replace(0, sizeof(UserRecord), Bytes(r));
    }
    for (const UserRecord& r : batch) Remember(r.profile.userId, table.Find(r.profile.userId));
  }

  // A file's records, in the file's order.
  void Load(const std::vector<UserInfo>& records) {
    table.Load(Block(Bytes(records)), records.size(), KeepAll);
    for (const UserInfo& info : records) bytes_[info.record.profile.userId] = Bytes(info);
    for (const UserInfo& info : records) {
      Remember(info.record.profile.userId, table.Find(info.record.profile.userId));
    }
  }

  void Clear() {
    table.Clear();
    bytes_.clear();
    addresses_.clear();
  }

  size_t size() const { return bytes_.size(); }

  // Same keys in the same order, the same bytes, and every record where it
  // was first stored.
  void Check() {
    ASSERT_EQ(table.size(), bytes_.size());
    auto expected = bytes_.begin();
    bool same = true;
    table.ForEach([&](uint32_t key, const UserInfo& info) {
      same = same && expected != bytes_.end() && expected->first == key &&
             std::memcmp(&info, expected->second.data(), sizeof(info)) == 0 &&
             &info == addresses_[key];
      ++expected;
    });
    ASSERT_TRUE(same) << "the walk differs from the model";
    for (const auto& [key, bytes] : bytes_) {
      ASSERT_EQ(table.Find(key), addresses_[key]) << "record " << key;
    }
  }

 private:
  void Remember(uint32_t key, const UserInfo* address) {
    ASSERT_NE(address, nullptr);
    auto [it, fresh] = addresses_.emplace(key, address);
    if (!fresh) {
      ASSERT_EQ(it->second, address) << "record " << key << " moved";
    }
  }

  std::map<uint32_t, std::string> bytes_;
  std::map<uint32_t, const UserInfo*> addresses_;
};

TEST(RecordTableTest, RandomOperationsMatchAnOrderedMapAndNoRecordMoves) {
  std::mt19937 random(20100622);
  auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  ModelTable model;
  // Keys from a range about three times the table's size, so that an
  // operation meets held and new keys alike; the top bit is set on some.
  auto key = [&] {
    const uint32_t k = pick(6000);
    return k % 7 == 0 ? k | 0x80000000u : k;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t op = pick(100);
    if (op < 40) {
      model.Assign(model.Make(key(), pick(256)));
    } else if (op < 70) {
      model.Erase(key());
    } else if (op < 95) {
      // Batches from a few records to a few leaves, with repeated ids.
      std::vector<UserRecord> batch(pick(op < 90 ? 40 : 700));
      for (UserRecord& r : batch) r = MakeUser(key(), pick(1000));
      if (!batch.empty() && pick(2) == 0)
        batch.push_back(batch[pick(static_cast<uint32_t>(batch.size()))]);
      model.Merge(batch);
    } else if (op < 99) {
      // A file in ascending order, or in any order with repeated ids.
      std::vector<UserInfo> file(pick(400));
      for (UserInfo& info : file) info = model.Make(key(), pick(256));
      if (pick(2) == 0) {
        std::sort(file.begin(), file.end(), [](const UserInfo& a, const UserInfo& b) {
          return a.record.profile.userId < b.record.profile.userId;
        });
      }
      model.Load(file);
    } else {
      model.Clear();
    }
    if (step % 10 == 0) model.Check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  model.Check();
  EXPECT_GT(model.size(), 1000u) << "the run should have reached many leaves";
}

TEST(RecordTableTest, FreedSlotsAreTakenAgainBeforeNewMemory) {
  ContactTable table;
  for (uint32_t id = 1; id <= 300; ++id) table.Assign(MakeUserInfo(id));
  const UserInfo* gone = table.Find(150);
  ASSERT_TRUE(table.Erase(150));
  EXPECT_FALSE(table.Erase(150));
  EXPECT_EQ(table.Assign(MakeUserInfo(1000)), gone) << "a new record takes the freed slot";

  // A load's dead records (the earlier of two with one id, and those the
  // load does not keep) leave their slots free too.
  ContactTable loaded;
  const std::vector<UserInfo> file = {MakeUserInfo(5, 1), MakeUserInfo(9), MakeUserInfo(5, 2),
                                      MakeUserInfo(7)};
  std::unique_ptr<char[]> block = Block(Bytes(file));
  const char* begin = block.get();
  loaded.Load(std::move(block), file.size(),
              [](const UserInfo& info) { return info.record.profile.userId != 7; });
  EXPECT_EQ(Keys(loaded), (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(loaded.Find(5)->record.serverValue1, 2u);
  std::set<const char*> dead = {begin + 2 * sizeof(UserInfo), begin + 3 * sizeof(UserInfo)};
  const char* first = reinterpret_cast<const char*>(loaded.Assign(MakeUserInfo(20)));
  const char* second = reinterpret_cast<const char*>(loaded.Assign(MakeUserInfo(21)));
  EXPECT_EQ(std::set<const char*>({first, second}), dead);
  // The record that won keeps the first one's slot: its address is the one a
  // pointer taken after the load holds.
  EXPECT_EQ(reinterpret_cast<const char*>(loaded.Find(5)), begin);
}

TEST(RecordTableTest, LoadsInAnyOrderAsTheLaterRecordWins) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;  // the file's records, in file order; tag = position
  };
  std::vector<uint32_t> ascending(1000), descending(1000), one_off(1000), twice;
  for (uint32_t i = 0; i < 1000; ++i) {
    ascending[i] = i * 3;
    descending[i] = 3000 - i * 3;
    one_off[i] = i * 3;
  }
  one_off[600] = 1;  // one record out of place, far back
  for (uint32_t i = 0; i < 1000; ++i) twice.push_back(i % 300);
  const Case cases[] = {
      {"ascending", ascending},
      {"descending", descending},
      {"one record out of place", one_off},
      {"every id more than once", twice},
      {"one id only", {4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UserInfo> file;
    std::map<uint32_t, std::string> expected;
    for (uint32_t at = 0; at < c.ids.size(); ++at) {
      file.push_back(MakeUserInfo(c.ids[at], at, static_cast<uint8_t>(at)));
      expected[c.ids[at]] = Bytes(file.back());
    }
    ContactTable table;
    table.Load(Block(Bytes(file)), file.size(), KeepAll);
    ASSERT_EQ(table.size(), expected.size());
    std::vector<uint32_t> keys;
    for (const auto& [key, bytes] : expected) {
      keys.push_back(key);
      ASSERT_NE(table.Find(key), nullptr);
      EXPECT_EQ(Bytes(*table.Find(key)), bytes) << key;
    }
    EXPECT_EQ(Keys(table), keys);
  }
}

// A file read in pieces from `bytes`: a read fails once it would pass byte
// `fail_at`, and the file ends after `size` bytes.
struct PieceReader {
  const std::string* bytes;
  size_t size;
  size_t fail_at;
  size_t position = 0;
  int reads = 0;
  bool operator()(char* buffer, size_t n, size_t* got) {
    ++reads;
    if (position + n > fail_at) return false;
    *got = std::min(n, size - position);
    std::memcpy(buffer, bytes->data() + position, *got);
    position += *got;
    return true;
  }
};

TEST(RecordTableTest, LoadsInPiecesAndAFailedReadLeavesTheTableAsItWas) {
  // Three thousand records: more than one piece of a load.
  std::vector<UserInfo> file;
  for (uint32_t id = 0; id < 3000; ++id) file.push_back(MakeUserInfo(id * 2, id));
  const std::string bytes = Bytes(file);
  auto block = [] { return std::unique_ptr<char[]>(new char[3000 * sizeof(UserInfo)]); };

  {
    SCOPED_TRACE("whole");
    ContactTable table;
    PieceReader read{&bytes, bytes.size(), bytes.size()};
    ASSERT_TRUE(table.Load(block(), 3000, read, KeepAll));
    EXPECT_GT(read.reads, 1) << "an empty table is loaded piece by piece";
    ASSERT_EQ(table.size(), 3000u);
    EXPECT_EQ(Bytes(*table.Find(5998)), Bytes(file.back()));
  }
  {
    SCOPED_TRACE("the file ends early, inside a record");
    ContactTable table;
    PieceReader read{&bytes, 1500 * sizeof(UserInfo) + 100, bytes.size()};
    ASSERT_TRUE(table.Load(block(), 3000, read, KeepAll));
    EXPECT_EQ(table.size(), 1500u);
    EXPECT_EQ(Keys(table).back(), 2998u);
  }
  {
    SCOPED_TRACE("an empty table, a read failing after the first piece");
    ContactTable table;
    PieceReader read{&bytes, bytes.size(), bytes.size() / 2};
    EXPECT_FALSE(table.Load(block(), 3000, read, KeepAll));
    EXPECT_GT(read.reads, 1);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.Find(0), nullptr);
    table.Assign(MakeUserInfo(7));
    EXPECT_EQ(Keys(table), (std::vector<uint32_t>{7}));
  }
  {
    SCOPED_TRACE("a table that holds records");
    ContactTable table;
    const UserInfo* held = table.Assign(MakeUserInfo(10, 77));
    table.Assign(MakeUserInfo(1, 78));
    PieceReader read{&bytes, bytes.size(), bytes.size() - 1};
    EXPECT_FALSE(table.Load(block(), 3000, read, KeepAll));
    EXPECT_EQ(Keys(table), (std::vector<uint32_t>{1, 10}));
    EXPECT_EQ(table.Find(10), held);
    EXPECT_EQ(Bytes(*held), Bytes(MakeUserInfo(10, 77)));
  }
}

TEST(RecordTableTest, GroupKeysOrderAsSignedNumbers) {
  GroupTable groups;
  for (int32_t id : {7, -5, 0x6FFFFFFF, 0, INT32_MIN, -1}) groups.Assign(MakeGroup(id, "g"));
  std::vector<SubGroupInfo> batch;
  for (int32_t id = -300; id < 300; id += 2) batch.push_back(MakeGroup(id, "b"));
  std::string bytes = Bytes(batch);
  groups.MergePrefixes<sizeof(SubGroupInfo)>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             batch.size());
  std::vector<int32_t> keys;
  groups.ForEach([&keys](int32_t key, const SubGroupInfo&) { keys.push_back(key); });
  // 300 from the batch, 0 among them; the other five held before.
  ASSERT_EQ(keys.size(), 305u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), INT32_MIN);
  EXPECT_EQ(keys.back(), 0x6FFFFFFF);
  EXPECT_EQ(std::string(groups.Find(0)->name), "b") << "the batch's record replaces the held one";
  EXPECT_EQ(std::string(groups.Find(-5)->name), "g");
  EXPECT_EQ(std::string(groups.Find(-6)->name), "b");
}

}  // namespace
}  // namespace vexa::store
