// GBK <-> UTF-8 as the tools show and send texts. The same cases run natively
// (iconv) and under Wine (code page 936), so both converters agree.
#include "tools/text/gbk_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::text {
namespace {

struct Case {
  const char* what;
  std::string gbk;
  std::string utf8;
};

// GBK bytes that convert, each with its UTF-8 form.
const Case kConvertible[] = {
    {"ascii with controls", "a\tb\r\nc\x1b", "a\tb\r\nc\x1b"},
    {"the default friends group", "\xBA\xC3\xD3\xD1", "好友"},
    {"online administrators", "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1", "在线管理员"},
    {"recent playmates", "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9", "最近的玩伴"},
    {"system message", "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2", "系统消息"},
    {"mixed", "Zhang \xD5\xC5\xC8\xFD!", "Zhang 张三!"},
    {"GBK beyond GB2312", "\x81\x40", "丂"},
    {"the euro sign of code page 936", "\x80", "€"},
    {"ideographic space", "\xA1\xA1", "\xE3\x80\x80"},
    {"empty", "", ""},
};

TEST(GbkTextTest, ConvertsBothWays) {
  for (const Case& c : kConvertible) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
    std::string gbk, error;
    ASSERT_TRUE(Utf8ToGbk(c.utf8, &gbk, &error)) << error;
    EXPECT_EQ(gbk, c.gbk);
  }
}

TEST(GbkTextTest, EscapesBytesThatDoNotConvertAndKeepsTheRest) {
  const Case cases[] = {
      {"0xFF begins nothing",
       "a\xFF"
       "b",
       "a\\xFFb"},
      {"a lead byte at the end", "\xBA\xC3\xD3", "好\\xD3"},
      {"a lone lead byte", "\xBA", "\\xBA"},
      {"a lead byte before a byte that cannot trail",
       "\xB0\x7F"
       "x",
       "\\xB0\x7Fx"},
      {"a lead byte before a space", "\xD5 \xD5\xC5", "\\xD5 张"},
      {"a run of bad bytes", "\xFF\xFF", "\\xFF\\xFF"},
      // A backslash shows doubled, so that a text that reads \xFF is not
      // taken for the byte 0xFF.
      {"a backslash before an escape", "a\\b\\xFF\xFF", "a\\\\b\\\\xFF\\xFF"},
      {"a backslash after a character", "\xD5\xC5\\", "张\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
  }
}

// Bytes meant as UTF-8 (a file name) show by the same rules as a GBK text.
TEST(GbkTextTest, NameBytesShowAsTextsDo) {
  const Case cases[] = {
      {"UTF-8 kept", "\xE5\xBC\xA0\xE4\xB8\x89/v.vx", "张三/v.vx"},
      {"a byte that begins nothing", "\xFF/v.vx", "\\xFF/v.vx"},
      {"a character cut short", "a\xE5\xBC", "a\\xE5\\xBC"},
      {"an overlong form", "\xC0\xAF", "\\xC0\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"a backslash before what reads as an escape", "a\\xFF", "a\\\\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BytesToShownUtf8(c.gbk), c.utf8);
  }
  // A byte that is neither GBK nor UTF-8 reads the same in a text and a name.
  EXPECT_EQ(BytesToShownUtf8("\xFF\\"), GbkToUtf8("\xFF\\"));
}

TEST(GbkTextTest, RefusesWhatGbkCannotHold) {
  const struct {
    const char* what;
    std::string utf8;
    const char* reason;
  } cases[] = {
      {"an emoji", "hi \xF0\x9F\x98\x80", "no code"},
      {"a Hangul syllable", "\xEA\xB0\x80", "no code"},
      {"a truncated sequence", "ab\xE5\xA5", "not valid UTF-8"},
      {"an overlong slash", "\xC0\xAF", "not valid UTF-8"},
      {"a surrogate", "\xED\xA0\x80", "not valid UTF-8"},
      {"a lone continuation byte", "\x80", "not valid UTF-8"},
      {"a NUL", std::string("a\0b", 3), "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gbk = "unchanged", error;
    EXPECT_FALSE(Utf8ToGbk(c.utf8, &gbk, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(gbk, "unchanged");
  }
}

TEST(GbkTextTest, FieldTextStopsAtTheTerminatorOrTheFieldsEnd) {
  const char terminated[8] = {'a', 'b', 0, 'x', 'y', 0, 0, 0};
  EXPECT_EQ(FieldText(terminated), "ab");
  const char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(FieldText(full), "wxyz");
  const char empty[4] = {0, 'x', 'y', 'z'};
  EXPECT_EQ(FieldText(empty), "");
}

TEST(GbkTextTest, TerminalSafeEscapesControlsButKeepsLines) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"an escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"CR LF becomes a line feed", "a\r\nb", "a\nb"},
      {"a lone CR would overwrite the line", "a\rb", "a\\x0Db"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"a C1 control (CSI)",
       "a\xC2\x9B"
       "2J",
       "a\\x9B2J"},
      {"Chinese and the euro sign stay", "好友 €", "好友 €"},
      {"escapes already shown stay as they are", "\\xFF", "\\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TerminalSafe(c.in), c.out);
  }
}

}  // namespace
}  // namespace vexa::text
