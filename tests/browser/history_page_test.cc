// A history file written by the library, opened in headless Chromium after
// its onload handler has run, read back as a person sees it: the entries take
// the two alternating classes, markup in a message is text and runs nothing,
// CR LF is a line break, and the page's declared encoding turns the GBK name
// into the right characters. The DOM's text is compared, not pixels.
//
// With VEXA_SCREENSHOT=FILE the page is also saved as a PNG (docs/ keeps one).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "store/logic_manager.h"
#include "tests/browser/devtools.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"

namespace vexa::browser {
namespace {

// GBK bytes: the names 张三 and 李四, and 你好，世界 ("hello, world").
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";
const std::string kLiSi = "\xC0\xEE\xCB\xC4";
const std::string kHello = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";

struct Entry {
  std::string name;  // GBK, as the store is given it
  std::string text;
};

// What the page's script leaves behind if the message's markup ever runs.
const char kScript[] =
    "<script>document.title='ran';document.body.setAttribute('data-ran','1')</script>";

// The entries' classes, the header and the message texts as the DOM has them.
const char kReadPage[] = R"JS(JSON.stringify({
  charset: document.characterSet,
  declared: document.querySelector('meta[http-equiv]').getAttribute('content'),
  title: document.title,
  ran: document.body.getAttribute('data-ran'),
  scripts: document.scripts.length,
  entries: Array.from(document.querySelectorAll('body > dl')).map(dl => ({
    cls: dl.className,
    dt: dl.querySelector('dt').textContent,
    dd: dl.querySelector('dd').innerText,
    breaks: dl.querySelectorAll('dd br').length,
    elements: dl.querySelectorAll('dd *').length,
  })),
}))JS";

std::string WriteHistory(const std::vector<Entry>& entries) {
  vexa::testing::FaultEnv env;
  env.SetLocalNow({2010, 6, 22, 9, 5, 3});
  store::VexaLogicManager store(&env);
  VersionInfo version;
  std::memset(&version, 0, sizeof(version));
  version.userId = 1001;
  store.OpenUserData(&version);
  for (const Entry& e : entries) store.AppendChatLog(2002, e.name.c_str(), e.text.c_str());
  const char* path = store.GetChatLogPath(2002);
  return path ? std::string(path) : std::string();
}

TEST(HistoryPageTest, ShowsTheHistoryAsWrittenAndRunsNoMessage) {
  vexa::testing::ScopedTempCwd cwd;
  const std::vector<Entry> written = {
      {kZhangSan, kHello},      {kLiSi, kScript},   {kZhangSan, "line one\r\nline two"},
      {kLiSi, "a < b & c > d"}, {"bob", "the end"},
  };
  const std::string path = WriteHistory(written);
  ASSERT_FALSE(path.empty());

  std::string error;
  std::unique_ptr<Browser> browser = Browser::Launch(&error);
  ASSERT_NE(browser, nullptr) << error;
  const std::optional<std::string> page = browser->OpenFile(path, &error);
  ASSERT_TRUE(page) << error;
  const std::optional<Json> read = browser->EvaluateJson(kReadPage, *page, &error);
  ASSERT_TRUE(read) << error;
  const Json& dom = *read;

  // The page says it is GB2312 (the browser reads it with the GBK decoder,
  // GB2312's superset), and the Chinese name comes out as its characters.
  EXPECT_EQ(dom["declared"], "text/html; charset=gb-2312");
  EXPECT_EQ(dom["charset"], "GBK");
  ASSERT_EQ(dom["entries"].size(), written.size());
  const Json& entries = dom["entries"];
  EXPECT_EQ(entries[0]["dt"], "张三[2010-06-22 09:05:03]:");
  EXPECT_EQ(entries[0]["dd"], "你好，世界");
  EXPECT_EQ(entries[1]["dt"], "李四[2010-06-22 09:05:03]:");
  EXPECT_EQ(entries[4]["dt"], "bob[2010-06-22 09:05:03]:");

  // The onload handler gave the entries alternate classes.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["cls"], i % 2 == 0 ? "d1" : "d2") << "entry " << i;
  }

  // The markup is shown as text; no element came of it and nothing ran.
  EXPECT_EQ(entries[1]["dd"], kScript);
  EXPECT_EQ(entries[1]["elements"], 0);
  EXPECT_EQ(dom["scripts"], 1) << "only the page's own script";
  EXPECT_EQ(dom["title"], "");
  EXPECT_EQ(dom["ran"], nullptr);
  EXPECT_EQ(entries[3]["dd"], "a < b & c > d");

  // CR LF is a line break, and the only element in its entry.
  EXPECT_EQ(entries[2]["breaks"], 1);
  EXPECT_EQ(entries[2]["elements"], 1);
  EXPECT_EQ(entries[2]["dd"], "line one\nline two");

  const std::optional<std::string> png = browser->Screenshot(*page, &error);
  ASSERT_TRUE(png) << error;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace vexa::browser
