// Reading history files back: what the store's own writer appends comes back
// as the same names and texts (escapes undone, <br> back to CR LF), and a file
// the store would not write is read around its broken parts, each reported.
#include "tools/text/history_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/logic_manager.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"

namespace vexa::text {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Written {
  std::string name;
  std::string text;
};

TEST(HistoryTest, ReadsBackWhatTheStoreWrote) {
  vexa::testing::ScopedTempCwd cwd;
  vexa::testing::FaultEnv env;
  env.SetLocalNow({2010, 6, 22, 9, 5, 3});
  store::VexaLogicManager store(&env);
  VersionInfo version;
  std::memset(&version, 0, sizeof(version));
  version.userId = 1001;
  store.OpenUserData(&version);

  const std::vector<Written> written = {
      {"me", "hello"},
      {"\xD5\xC5\xC8\xFD", "\xC4\xE3\xBA\xC3"},  // 张三: 你好
      {"a[b]&<c>", "x<y & z> &amp; literally"},  // brackets and markup in both
      {"me", "line one\r\nline two\r\n"},        // CR LF is a break
      {"me", "lone\nfeed and lone\rreturn"},     // kept as they are
      {"me", "<script>alert(1)</script>"},
      {"me", "&lt;br&gt; typed, not a break"},
      {"", ""},
  };
  for (const Written& w : written) store.AppendChatLog(2002, w.name.c_str(), w.text.c_str());

  const std::string html = vexa::testing::ReadBytes(store.GetChatLogPath(2002));
  const HistoryFile file = ReadHistory(html);
  EXPECT_TRUE(file.errors.empty()) << file.errors[0];
  const std::vector<HistoryEntry>& entries = file.entries;
  ASSERT_EQ(entries.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].name, written[i].name);
    EXPECT_EQ(entries[i].text, written[i].text);
    EXPECT_EQ(entries[i].time, "2010-06-22 09:05:03");
    EXPECT_TRUE(entries[i].has_time);
  }
  EXPECT_EQ(entries[0].offset, html.find("<dl><dt>"));
}

TEST(HistoryTest, SkipsWhatIsNotAWholeEntry) {
  const std::string head =
      "<!DOCTYPE html PUBLIC \"x\"><html><head></head><body onload=\"initdl()\">";
  const std::string entry = "<dl><dt>a[2010-06-22 09:05:03]:</dt><dd>one</dd></dl></body></html>";
  const struct {
    const char* what;
    std::string html;
    size_t entries;
    const char* error;  // the first error's words; "" for none
  } cases[] = {
      {"nothing", "", 0, "empty"},
      {"a header only", "<html><head></head><body onload=\"initdl()\">", 0, "no history head"},
      {"one entry", entry, 1, "no history head"},
      {"a head and an entry", head + entry, 1, ""},
      {"a torn last entry", entry + "<dl><dt>b[2010-06-22 09:05:04]:</dt><dd>tw", 1,
       "no history head"},
      {"a torn head", entry + "<dl><dt>b[2010", 1, "no history head"},
      {"garbage around entries", "\xFF\x00junk" + entry + "junk" + entry, 2, "no history head"},
      {"a torn entry before a whole one", head + "<dl><dt>b[2010" + entry, 1,
       "truncated: the entry at byte 69 is cut off where another begins at byte 83"},
      {"a torn text before a whole one", head + "<dl><dt>b[x]:</dt><dd>cut" + entry + entry, 2,
       "truncated: the entry at byte 69 is cut off"},
      {"stray bytes between entries", head + entry + "junk" + entry, 2,
       "unexpected bytes at byte 136, where an entry should begin"},
      {"closing tags cut", head + entry.substr(0, entry.size() - 3), 1, "lacks its closing tags"},
      {"stray bytes after an entry's text", head + "<dl><dt>a[t]:</dt><dd>x</dd></dl>junk" + entry,
       2, "unexpected bytes at byte 102, where the closing tags should be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HistoryFile file = ReadHistory(c.html);
    EXPECT_EQ(file.entries.size(), c.entries);
    if (*c.error == '\0') {
      EXPECT_TRUE(file.errors.empty()) << file.errors[0];
    } else {
      ASSERT_FALSE(file.errors.empty());
      EXPECT_NE(file.errors[0].find(c.error), std::string::npos) << file.errors[0];
    }
    // The entries read around the broken parts are the whole ones.
    for (const HistoryEntry& e : file.entries)
      EXPECT_EQ(c.html.compare(e.offset, 8, "<dl><dt>"), 0);
  }
  // A head without the time keeps the whole head as the name.
  const HistoryFile odd_file = ReadHistory("<dl><dt>no time</dt><dd>t</dd></dl>");
  const std::vector<HistoryEntry>& odd = odd_file.entries;
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_FALSE(odd[0].has_time);
  // Each broken part is reported, in the order met.
  EXPECT_THAT(odd_file.errors, ElementsAre(HasSubstr("no history head"), HasSubstr("has no time"),
                                           HasSubstr("lacks its closing tags")));
  EXPECT_EQ(odd[0].name, "no time");
  EXPECT_EQ(odd[0].time, "");
  EXPECT_EQ(odd[0].text, "t");
}

}  // namespace
}  // namespace vexa::text
