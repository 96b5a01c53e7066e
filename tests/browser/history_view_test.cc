// The page vexa makes of a history file (tools/text/history_page.h), opened in
// headless Chromium: its title and heading name the peer, its type is of a
// readable size, Chinese names and texts come out as their characters in a
// font that has them, and hostile names and texts (markup, a script,
// ampersands and quotes) are shown as text and run nothing.
//
// With VEXA_SCREENSHOT=FILE the page is also saved as a PNG.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/logic_manager.h"
#include "tests/browser/devtools.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"
#include "tools/text/history_file.h"
#include "tools/text/history_page.h"

namespace vexa::browser {
namespace {

// GBK bytes: the names 张三 and 李四, and 你好，世界 ("hello, world").
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";
const std::string kLiSi = "\xC0\xEE\xCB\xC4";
const std::string kHello = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";

// What the script leaves behind if any markup of a name or text ever runs.
const char kScript[] =
    "<script>document.title='ran';document.body.setAttribute('data-ran','1')</script>";
const char kImage[] = "x\"><img src=x onerror=\"document.body.setAttribute('data-ran','2')\">";

const char kReadPage[] = R"JS(JSON.stringify({
  charset: document.characterSet,
  title: document.title,
  heading: document.querySelector('h1').textContent,
  size: getComputedStyle(document.querySelector('article p')).fontSize,
  heading_size: parseFloat(getComputedStyle(document.querySelector('h1')).fontSize),
  ran: document.body.getAttribute('data-ran'),
  scripts: document.scripts.length,
  images: document.images.length,
  entries: Array.from(document.querySelectorAll('article')).map(a => ({
    name: a.querySelector('header b').textContent,
    time: a.querySelector('time') ? a.querySelector('time').textContent : null,
    text: a.querySelector('p').innerText,
    elements: a.querySelectorAll('p *').length,
    breaks: a.querySelectorAll('p br').length,
  })),
}))JS";

// Writes the entries to the history with 2002 through the library's store and
// makes the page of it, as vexa's `page` does; the page's path.
std::string MakePage(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& peer) {
  vexa::testing::FaultEnv env;
  env.SetLocalNow({2010, 6, 22, 9, 5, 3});
  store::VexaLogicManager store(&env);
  VersionInfo version;
  std::memset(&version, 0, sizeof(version));
  version.userId = 1001;
  store.OpenUserData(&version);
  for (const auto& [name, text] : entries) store.AppendChatLog(2002, name.c_str(), text.c_str());
  const char* path = store.GetChatLogPath(2002);
  if (path == nullptr) return "";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string page_path = std::filesystem::absolute("page.html").string();
  std::ofstream(page_path, std::ios::binary)
      << text::HistoryPage(peer, text::ReadHistory(bytes).entries);
  return page_path;
}

TEST(HistoryViewTest, NamesThePeerInReadableTypeAndShowsEveryTextAsText) {
  vexa::testing::ScopedTempCwd cwd;
  const std::vector<std::pair<std::string, std::string>> written = {
      {kZhangSan, kHello},
      {kLiSi, kScript},
      {kImage, "quotes \" and ' and an &amp; that stays as typed"},
      {kZhangSan, "line one\r\nline two & <b>three</b>"},
  };
  const std::string path = MakePage(written, "2002 老李 <李四> & \"co\"");
  ASSERT_FALSE(path.empty());

  std::string error;
  std::unique_ptr<Browser> browser = Browser::Launch(&error);
  ASSERT_NE(browser, nullptr) << error;
  const std::optional<std::string> page = browser->OpenFile(path, &error);
  ASSERT_TRUE(page) << error;
  const std::optional<Json> read = browser->EvaluateJson(kReadPage, *page, &error);
  ASSERT_TRUE(read) << error;
  const Json& dom = *read;

  EXPECT_EQ(dom["charset"], "UTF-8");
  const std::string peer = "Chat history with 2002 老李 <李四> & \"co\"";
  EXPECT_EQ(dom["title"], peer);
  EXPECT_EQ(dom["heading"], peer);
  EXPECT_EQ(dom["size"], "16px");
  EXPECT_GT(dom["heading_size"].get<double>(), 16.0);

  ASSERT_EQ(dom["entries"].size(), written.size());
  const Json& entries = dom["entries"];
  EXPECT_EQ(entries[0]["name"], "张三");
  EXPECT_EQ(entries[0]["time"], "2010-06-22 09:05:03");
  EXPECT_EQ(entries[0]["text"], "你好，世界");
  // Markup in a name or a text is text: no element came of it, nothing ran.
  EXPECT_EQ(entries[1]["text"], kScript);
  EXPECT_EQ(entries[2]["name"], kImage);
  EXPECT_EQ(entries[2]["text"], "quotes \" and ' and an &amp; that stays as typed");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i]["elements"], 0) << "entry " << i;
  EXPECT_EQ(dom["scripts"], 0);
  EXPECT_EQ(dom["images"], 0);
  EXPECT_EQ(dom["ran"], nullptr);
  // A line break is the one element of its entry.
  EXPECT_EQ(entries[3]["text"], "line one\nline two & <b>three</b>");
  EXPECT_EQ(entries[3]["breaks"], 1);
  EXPECT_EQ(entries[3]["elements"], 1);

  // The Chinese text is drawn with a font that holds its characters, one the
  // page names (not a fallback's boxes).
  ASSERT_TRUE(browser->Call("DOM.enable", Json::object(), *page, &error)) << error;
  ASSERT_TRUE(browser->Call("CSS.enable", Json::object(), *page, &error)) << error;
  const auto document = browser->Call("DOM.getDocument", Json::object(), *page, &error);
  ASSERT_TRUE(document) << error;
  const auto node = browser->Call(
      "DOM.querySelector",
      {{"nodeId", (*document)["root"]["nodeId"]}, {"selector", "article:first-of-type p"}}, *page,
      &error);
  ASSERT_TRUE(node) << error;
  const auto fonts =
      browser->Call("CSS.getPlatformFontsForNode", {{"nodeId", (*node)["nodeId"]}}, *page, &error);
  ASSERT_TRUE(fonts) << error;
  int glyphs = 0;
  std::string families;
  for (const Json& font : (*fonts)["fonts"]) {
    families += font["familyName"].get<std::string>() + "; ";
    if (font["familyName"].get<std::string>().find("WenQuanYi") != std::string::npos ||
        font["familyName"].get<std::string>().find("Noto Sans CJK") != std::string::npos) {
      glyphs += font["glyphCount"].get<int>();
    }
  }
  EXPECT_EQ(glyphs, 5) << "the five characters of 你好，世界 in a CJK font; drawn with: "
                       << families;

  const std::optional<std::string> png = browser->Screenshot(*page, &error);
  ASSERT_TRUE(png) << error;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace vexa::browser
