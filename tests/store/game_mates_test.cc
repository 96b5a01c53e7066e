// The playmate table: adding with the clock's time, the month filter of the
// load in UTC, and which operations write the gamemate file.
#include "port/env.h"
#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

using GameMatesTest = StoreTest;

// The record is checked twice: in memory against a fully built one, then in the file that
// AddGameMate saves by itself, with no separate save call.
TEST_F(GameMatesTest, AddBuildsAZeroFilledRecordWithTheClocksTime) {
  Open();
  const int64_t now = UtcSeconds(2021, 3, 15, 12);
  env_.SetUtcNow(now);
  store_.AddGameMate(9, "alpha", "beta", 0xA1B2C3D4);
  const GameMate* mate = store_.FindGameMate(9);
  ASSERT_NE(mate, nullptr);
  GameMate expected;
  // The comparison covers raw bytes, so text tails and any padding must be zero here before the
  // fields are filled in.
  std::memset(&expected, 0, sizeof(expected));
  expected.userId = 9;
  SetText(expected.text1, sizeof(expected.text1), "alpha");
  SetText(expected.text2, sizeof(expected.text2), "beta");
  expected.value = 0xA1B2C3D4;
  expected.addedTime = now;
  EXPECT_EQ(Bytes(*mate), Bytes(expected));
  // addedTime: bytes 104..111, least significant first.
  const std::string file = ReadBytes(File("gamemate.vx"));
  // One record is 112 bytes, which makes addedTime its last eight.
  ASSERT_EQ(file.size(), 112u);
  for (int i = 0; i < 8; ++i) {
    // Noon on 15 March 2021 is 1615809600, or 0x604F4C40, so the bytes from 104 on are 40 4C 4F 60
    // followed by four zeros.
    EXPECT_EQ(static_cast<uint8_t>(file[104 + i]), static_cast<uint8_t>(now >> (8 * i)));
  }
}

TEST_F(GameMatesTest, AddOfAKnownIdChangesNothingAndWritesNothing) {
  Open();
  env_.SetUtcNow(UtcSeconds(2021, 3, 1));
  store_.AddGameMate(9, "first", "first", 1);
  const std::string before = Bytes(*store_.FindGameMate(9));
  // The first add has saved the file, so the record of replaces is cleared to count just what the
  // second add does. The clock also moves on a day, so a refreshed addedTime would show in the
  // comparison.
  env_.ClearRecord();
  env_.SetUtcNow(UtcSeconds(2021, 3, 2));
  store_.AddGameMate(9, "second", "second", 2);
  EXPECT_EQ(Bytes(*store_.FindGameMate(9)), before);
  EXPECT_EQ(env_.ReplaceCount("gamemate.vx"), 0);
}

TEST_F(GameMatesTest, RemoveSavesOnlyAFoundEntry) {
  Open();
  env_.SetUtcNow(UtcSeconds(2021, 3, 1));
  store_.AddGameMate(9, "a", "b", 0);
  env_.ClearRecord();
  store_.RemoveGameMate(10);
  EXPECT_EQ(env_.ReplaceCount("gamemate.vx"), 0);
  store_.RemoveGameMate(9);
  EXPECT_EQ(env_.ReplaceCount("gamemate.vx"), 1);
  EXPECT_EQ(store_.FindGameMate(9), nullptr);
  // Removing the last entry still saves: the table without entries becomes a file of zero bytes.
  EXPECT_EQ(ReadBytes(File("gamemate.vx")), "");
}

TEST_F(GameMatesTest, EnumerationIsInUnsignedIdOrder) {
  Open();
  env_.SetUtcNow(UtcSeconds(2021, 3, 1));
  // 0x90000000 would be negative as a signed number and come first; as an unsigned one it follows
  // 9. The saved file has the same order as the enumeration.
  for (uint32_t id : {9u, 0x90000000u, 2u}) store_.AddGameMate(id, "", "", 0);
  EXPECT_EQ(MateIds(), (std::vector<uint32_t>{2, 9, 0x90000000u}));
  EXPECT_EQ(ReadBytes(File("gamemate.vx")),
            Bytes(std::vector<GameMate>{*store_.FindGameMate(2), *store_.FindGameMate(9),
                                        *store_.FindGameMate(0x90000000u)}));
}

// An entry added at `added` and loaded at `now`, both UTC.
struct MonthCase {
  const char* name;
  int64_t added;
  int64_t now;
  // Whether the load should put the entry into the table.
  bool kept;
};

// An entry is kept when year and month both match the clock's in UTC; the distance in time does
// not matter. 1 March and 31 March belong together, while 23:30 and 00:30 around a month's end do
// not, and March 2020 is not March 2021. Times below zero or past the calendar's last second are
// dropped.
TEST_F(GameMatesTest, LoadKeepsOnlyEntriesOfTheCurrentUtcMonth) {
  const MonthCase cases[] = {
      {"same moment", UtcSeconds(2021, 3, 15), UtcSeconds(2021, 3, 15), true},
      {"first to last day", UtcSeconds(2021, 3, 1), UtcSeconds(2021, 3, 31, 23, 59, 59), true},
      {"last second into the next month", UtcSeconds(2021, 3, 31, 23, 59, 59),
       UtcSeconds(2021, 4, 1), false},
      {"23:30 to 00:30 across the month", UtcSeconds(2021, 3, 31, 23, 30),
       UtcSeconds(2021, 4, 1, 0, 30), false},
      {"same month of last year", UtcSeconds(2020, 3, 10), UtcSeconds(2021, 3, 10), false},
      {"across the year", UtcSeconds(2020, 12, 31, 23), UtcSeconds(2021, 1, 1, 1), false},
      {"from the future month", UtcSeconds(2021, 4, 1), UtcSeconds(2021, 3, 31), false},
      {"negative time", -1, UtcSeconds(1970, 1, 1), false},
      {"past the calendar", port::kLastCalendarSecond + 1, UtcSeconds(3000, 12, 31), false},
      {"last second of the calendar", port::kLastCalendarSecond, UtcSeconds(3000, 12, 1), true},
      {"the epoch", 0, UtcSeconds(1970, 1, 31), true},
      // The ends of months of every length.
      {"last second of a 30-day month", UtcSeconds(2021, 4, 30, 23, 59, 59), UtcSeconds(2021, 4, 1),
       true},
      {"first second after a 30-day month", UtcSeconds(2021, 5, 1), UtcSeconds(2021, 4, 30), false},
      {"28 February of a common year", UtcSeconds(2023, 2, 28, 23, 59, 59), UtcSeconds(2023, 2, 1),
       true},
      {"1 March after a common February", UtcSeconds(2023, 3, 1), UtcSeconds(2023, 2, 28), false},
      {"29 February of a leap year", UtcSeconds(2024, 2, 29, 12), UtcSeconds(2024, 2, 3), true},
      {"1 March after a leap February", UtcSeconds(2024, 3, 1), UtcSeconds(2024, 2, 29), false},
      {"1 March of 2100, no leap year", UtcSeconds(2100, 3, 1), UtcSeconds(2100, 2, 28), false},
      {"29 February of 2000, a leap year", UtcSeconds(2000, 2, 29), UtcSeconds(2000, 2, 1), true},
      {"31 December to the new year", UtcSeconds(2021, 12, 31, 23, 59, 59), UtcSeconds(2021, 12, 1),
       true},
  };
  for (const MonthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    const std::string file = Bytes(std::vector<GameMate>{MakeMate(5, c.added)});
    WriteBytes(File("gamemate.vx"), file);
    env_.SetUtcNow(c.now);
    // This second open is the one under test, so the file and the clock must both be in place
    // before it.
    Open();
    EXPECT_EQ(store_.FindGameMate(5) != nullptr, c.kept);
    EXPECT_EQ(ReadBytes(File("gamemate.vx")), file) << "the load never rewrites the file";
  }
}

// The load filters the table, not the file. February's entry 1 stays on disk until adding entry 4
// saves the table, which holds just 2 and 4, and so drops it for good.
TEST_F(GameMatesTest, SkippedEntriesStayInTheFileUntilTheNextSave) {
  Open();
  const std::string file = Bytes(std::vector<GameMate>{MakeMate(1, UtcSeconds(2021, 2, 1)),
                                                       MakeMate(2, UtcSeconds(2021, 3, 1))});
  WriteBytes(File("gamemate.vx"), file);
  env_.SetUtcNow(UtcSeconds(2021, 3, 20));
  Open();
  EXPECT_EQ(MateIds(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(ReadBytes(File("gamemate.vx")), file);
  store_.AddGameMate(4, "new", "", 0);
  EXPECT_EQ(ReadBytes(File("gamemate.vx")),
            Bytes(std::vector<GameMate>{*store_.FindGameMate(2), *store_.FindGameMate(4)}));
}

TEST_F(GameMatesTest, MissingFileEmptiesTheTable) {
  Open();
  env_.SetUtcNow(UtcSeconds(2021, 3, 1));
  store_.AddGameMate(1, "", "", 0);
  // The add above saved the file, so it has to be removed to make the load find none.
  fs::remove(File("gamemate.vx"));
  // This load returns no result; the emptied table is the sign that the earlier entry did not
  // survive it.
  store_.LoadGameMates();
  EXPECT_EQ(store_.EnumGameMateIds(nullptr), 0u);
  EXPECT_EQ(store_.FindGameMate(1), nullptr);
}

}  // namespace
}  // namespace vexa::store
