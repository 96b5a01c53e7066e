// Reading history files back: what the store's own writer appends comes back
// as the same names and texts (escapes undone, <br> back to CR LF).
#include "tools/vexa/history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/logic_manager.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"

namespace vexa::cli {
namespace {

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
  const std::vector<HistoryEntry> entries = ParseHistory(html);
  ASSERT_EQ(entries.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].name, written[i].name);
    EXPECT_EQ(entries[i].text, written[i].text);
    EXPECT_EQ(entries[i].time, "2010-06-22 09:05:03");
  }
}

TEST(HistoryTest, SkipsWhatIsNotAWholeEntry) {
  const std::string entry = "<dl><dt>a[2010-06-22 09:05:03]:</dt><dd>one</dd></dl></body></html>";
  const struct {
    const char* what;
    std::string html;
    size_t entries;
  } cases[] = {
      {"nothing", "", 0},
      {"a header only", "<html><head></head><body onload=\"initdl()\">", 0},
      {"one entry", entry, 1},
      {"a torn last entry", entry + "<dl><dt>b[2010-06-22 09:05:04]:</dt><dd>tw", 1},
      {"a torn head", entry + "<dl><dt>b[2010", 1},
      {"garbage around entries", "\xFF\x00junk" + entry + "junk" + entry, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseHistory(c.html).size(), c.entries);
  }
  // A head without the time keeps the whole head as the name.
  const auto odd = ParseHistory("<dl><dt>no time</dt><dd>t</dd></dl>");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].name, "no time");
  EXPECT_EQ(odd[0].time, "");
  EXPECT_EQ(odd[0].text, "t");
}

}  // namespace
}  // namespace vexa::cli
