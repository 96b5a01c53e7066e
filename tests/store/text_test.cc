// Bounded copies of texts into record fields: the limit, the zero fill, and
// cuts that never leave half of a double-byte character.
#include "store/text.h"

#include <functional>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

struct CutCase {
  const char* name;
  size_t limit;  // bytes of text plus terminator
  std::string src;
  std::string kept;
};

// "中" in GB2312, and a GBK character whose second byte is itself >= 0x81.
const std::string kZhong = "\xD6\xD0";
const std::string kGbkHigh = "\x81\x81";

TEST(CopyTextTest, CutsAtCharacterBoundaries) {
  const CutCase cases[] = {
      {"fits", 8, "abc", "abc"},
      {"exactly fills the limit", 4, "abc", "abc"},
      {"ascii cut", 4, "abcdef", "abc"},
      {"empty", 4, "", ""},
      {"two double-byte characters fit", 5, kZhong + kZhong, kZhong + kZhong},
      {"cut falls inside a character", 4, "a" + kZhong + kZhong, "a" + kZhong},
      {"cut after a character", 4, "ab" + kZhong, "ab"},
      {"second bytes above 0x80 are not leads", 6, kGbkHigh + kGbkHigh + kGbkHigh,
       kGbkHigh + kGbkHigh},
      {"odd offset run of high bytes", 6, "a" + kGbkHigh + kGbkHigh + kGbkHigh,
       "a" + kGbkHigh + kGbkHigh},
      {"0x80 is a single byte", 3, "\x80\x80\x80", "\x80\x80"},
      {"a lead byte ending the text is kept when it fits", 4, "ab\xD6", "ab\xD6"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    char field[16];
    std::memset(field, 0x7F, sizeof(field));
    CopyText(field, 10, c.limit, c.src.c_str());
    EXPECT_EQ(std::string(field), c.kept);
    EXPECT_EQ(std::string(field + c.kept.size(), 10 - c.kept.size()),
              std::string(10 - c.kept.size(), '\0'))
        << "the rest of the field is zero";
    EXPECT_EQ(field[10], 0x7F) << "nothing past the field";
  }
}

TEST(CopyTextTest, NullCopiesAsEmpty) {
  char field[4] = {'x', 'x', 'x', 'x'};
  CopyText(field, sizeof(field), sizeof(field), nullptr);
  EXPECT_EQ(std::string(field, 4), std::string(4, '\0'));
}

// The store's limits: the field a text lands in, and how many bytes of text
// it keeps.
struct LimitCase {
  const char* name;
  size_t field;
  size_t max_text;
  std::function<void(VexaLogicManager&, const char*)> write;
  std::function<std::string(VexaLogicManager&)> read;
};

using StoreTextLimitTest = StoreTest;

TEST_F(StoreTextLimitTest, StoreCopiesKeepWholeCharacters) {
  Open();
  store_.UpdateUserInfo(MakeUser(1));
  store_.AddSubGroup(MakeGroup(1, "g"));
  uint32_t next_mate = 1;
  const LimitCase cases[] = {
      {"remark", 32, 31, [](VexaLogicManager& s, const char* t) { s.SetUserRemark(1, t); },
       [](VexaLogicManager& s) { return std::string(s.FindUserInfo(1)->record.remark, 32); }},
      {"group name", 32, 30, [](VexaLogicManager& s, const char* t) { s.RenameSubGroup(1, t); },
       [](VexaLogicManager& s) { return std::string(s.FindSubGroup(1)->name, 32); }},
      {"playmate text1", 32, 30,
       [&next_mate](VexaLogicManager& s, const char* t) { s.AddGameMate(++next_mate, t, "", 0); },
       [&next_mate](VexaLogicManager& s) {
         return std::string(s.FindGameMate(next_mate)->text1, 32);
       }},
      {"playmate text2", 64, 62,
       [&next_mate](VexaLogicManager& s, const char* t) { s.AddGameMate(++next_mate, "", t, 0); },
       [&next_mate](VexaLogicManager& s) {
         return std::string(s.FindGameMate(next_mate)->text2, 64);
       }},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t field = c.field;
    // One byte short of the limit, then a character that would cross it.
    const std::string head(c.max_text - 1, 'a');
    c.write(store_, (head + kZhong).c_str());
    EXPECT_EQ(c.read(store_), head + std::string(field - head.size(), '\0'));
    // A character that ends exactly at the limit is kept.
    const std::string fits = std::string(c.max_text - 2, 'a') + kZhong;
    c.write(store_, (fits + "zz").c_str());
    EXPECT_EQ(c.read(store_), fits + std::string(field - fits.size(), '\0'));
  }
}

}  // namespace
}  // namespace vexa::store
