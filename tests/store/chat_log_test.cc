// The chat history: the header of a new file, the entries, escaping and line
// breaks, the file names, and appends from two threads at once.
#include <iterator>
#include <thread>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

// The header of every history file, piece by piece, and each piece's size.
const std::string kHeaderPieces[] = {
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
    "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb-2312\" "
    "/><title></title>",
    "<script type=\"text/javascript\">function initdl(){var "
    "a=document.getElementsByTagName('body');for (var i=0;i<a.length;i++){var "
    "v=document.getElementsByTagName('dl');var ii=1;for (var j=0;j<v.length;j++){if "
    "(v[j].parentNode==a[i]){if (ii++%2==0){v[j].className=\"d2\";}else{v[j].className="
    "\"d1\";}}}}}</script>",
    "<style type=\"text/css\">html, body {margin:0px;padding:0px;font-size:12px;}dl, dt, dd "
    "{list-style:none;margin:0px;padding:0px;text-indent:0px;}dl {padding:2px 0px 2px "
    "0px;line-height:18px;font-family:Arial, Helvetica, sans-serif;}dt {color:#039;}dd "
    "{padding-left:18px;color:#333;}.d1 {background:#EAFBFB;}.d2 {background:#ffffff;}</style>",
    "</head><body onload=\"initdl()\">",
};
constexpr size_t kHeaderPieceSizes[] = {121, 43, 92, 304, 337, 31};
constexpr size_t kHeaderSize = 928;

std::string ExpectedHeader() {
  std::string header;
  for (const std::string& piece : kHeaderPieces) header += piece;
  return header;
}

// The header at the start of a file the store wrote, cut where each piece
// must end: a piece that differs, or has another size, is named.
void ExpectHeaderAtStart(const std::string& file) {
  size_t at = 0;
  for (size_t i = 0; i < std::size(kHeaderPieces); ++i) {
    EXPECT_EQ(file.substr(at, kHeaderPieceSizes[i]), kHeaderPieces[i]) << "piece " << i;
    at += kHeaderPieceSizes[i];
  }
  EXPECT_EQ(at, kHeaderSize);
  EXPECT_EQ(file.compare(at, 8, "<dl><dt>"), 0) << "the first entry follows the header";
}

// Part of every entry, not a footer written once: the file is only appended to, so each message
// brings its own closing tags and the next entry follows them.
const char kClosing[] = "</body></html>";
// Must agree with the clock set in SetUp. Hour 9, minute 5 and second 3 are single digits so that
// the zero padding is tested too.
const char kTime[] = "2010-06-22 09:05:03";

// Does no escaping of its own, so callers pass the name and text in the form the file should hold.
std::string Entry(const std::string& name, const std::string& text) {
  return "<dl><dt>" + name + "[" + kTime + "]:</dt><dd>" + text + "</dd></dl>" + kClosing;
}

class ChatLogTest : public StoreTest {
 protected:
  // Fixes the local clock so that timestamps can be compared byte for byte, then opens the
  // account, without which nothing would be logged.
  void SetUp() override {
    port::CivilTime t;
    t.year = 2010;
    t.month = 6;
    t.day = 22;
    t.hour = 9;
    t.minute = 5;
    t.second = 3;
    env_.SetLocalNow(t);
    Open();
  }
  fs::path Log(const char* file_name) { return UserDir() / "chat" / file_name; }
};

TEST_F(ChatLogTest, FirstMessageWritesTheHeaderAndLaterOnesOnlyTheirEntry) {
  EXPECT_EQ(store_.GetChatLogPath(42), nullptr);

  store_.AppendChatLog(42, "me", "hello");
  const std::string first = ExpectedHeader() + Entry("me", "hello");
  ExpectHeaderAtStart(ReadBytes(Log("42.html")));
  EXPECT_EQ(ReadBytes(Log("42.html")), first);
  ASSERT_NE(store_.GetChatLogPath(42), nullptr);
  EXPECT_EQ(fs::path(store_.GetChatLogPath(42)), Log("42.html"));

  store_.AppendChatLog(42, "you", "again");
  EXPECT_EQ(ReadBytes(Log("42.html")), first + Entry("you", "again"));
  EXPECT_EQ(env_.append_count(), 2) << "one write per message";
}

TEST_F(ChatLogTest, AnExistingEmptyFileGetsTheHeader) {
  // The file exists but has no bytes, which shows that the header depends on the size and not on
  // whether the file had to be created.
  WriteBytes(Log("7.html"), "");
  store_.AppendChatLog(7, "me", "x");
  EXPECT_EQ(ReadBytes(Log("7.html")), ExpectedHeader() + Entry("me", "x"));
}

// The logged fields hold the expected bytes after escaping, before Entry wraps them.
struct EscapeCase {
  const char* label;
  std::string name, text;
  std::string logged_name, logged_text;
};

TEST_F(ChatLogTest, EscapesMarkupAndTurnsCrLfIntoBreaksInTheTextOnly) {
  // Only an exact CR LF pair in the text becomes a break: in "\r\r\n" the first CR stays and the
  // remaining pair turns into <br>. The ampersand is escaped even where it already starts an
  // entity, so "&amp;" gives "&amp;amp;". The GB2312 bytes are all above 0x7F and must pass
  // through unchanged.
  const EscapeCase cases[] = {
      {"cr lf", "me", "a\r\nb", "me", "a<br>b"},
      {"lone lf stays one byte", "me", "a\nb", "me", "a\nb"},
      {"lone cr", "me", "a\rb", "me", "a\rb"},
      {"lf cr is no pair", "me", "a\n\rb", "me", "a\n\rb"},
      {"cr cr lf", "me", "a\r\r\nb", "me", "a\r<br>b"},
      {"markup", "me", "x<y & z>", "me", "x&lt;y &amp; z&gt;"},
      {"an escaped entity is escaped again", "me", "&amp;", "me", "&amp;amp;"},
      {"name escaped, its line break kept", "<b>&\r\n", "t", "&lt;b&gt;&amp;\r\n", "t"},
      {"system name in GB2312", "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2", "hi",
       "\xCF\xB5\xCD\xB3\xCF\xFB\xCF\xA2", "hi"},
      {"empty name and text", "", "", "", ""},
  };
  // Each case gets its own peer, from 101 upwards, so its file holds the header and exactly one
  // entry.
  uint32_t peer = 100;
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ++peer;
    store_.AppendChatLog(peer, c.name.c_str(), c.text.c_str());
    const std::string file = ReadBytes(Log((std::to_string(peer) + ".html").c_str()));
    // substr throws when its start lies beyond the end, so a short file has to stop the test here.
    ASSERT_GE(file.size(), 928u);
    EXPECT_EQ(file.substr(928), Entry(c.logged_name, c.logged_text));
  }
}

TEST_F(ChatLogTest, PeerIdsArePrintedSigned) {
  // The id is printed as a signed 32-bit number: 4294967295 becomes -1, and 2147483648, the first
  // value past the signed maximum, becomes -2147483648. Zero is an ordinary peer with a file of
  // its own.
  const struct {
    uint32_t id;
    const char* file;
  } cases[] = {{4294967295u, "-1.html"},
               {2147483648u, "-2147483648.html"},
               {2147483647u, "2147483647.html"},
               {0, "0.html"}};
  for (const auto& c : cases) {
    store_.AppendChatLog(c.id, "me", "x");
    EXPECT_TRUE(fs::exists(Log(c.file))) << c.file;
    ASSERT_NE(store_.GetChatLogPath(c.id), nullptr);
    EXPECT_EQ(fs::path(store_.GetChatLogPath(c.id)), Log(c.file));
  }
}

TEST_F(ChatLogTest, LongMessagesAreWrittenWhole) {
  // 3000 ampersands become 15000 bytes, far beyond a 2 KiB entry.
  const std::string text(3000, '&');
  std::string logged;
  for (int i = 0; i < 3000; ++i) logged += "&amp;";
  store_.AppendChatLog(5, "me", text.c_str());
  // The second message grows as well, from 2000 bytes of CR LF to 4000 bytes of <br>, so both
  // kinds of replacement are tried on long input.
  std::string crlf;
  for (int i = 0; i < 1000; ++i) crlf += "\r\n";
  store_.AppendChatLog(5, "me", crlf.c_str());
  std::string breaks;
  for (int i = 0; i < 1000; ++i) breaks += "<br>";
  EXPECT_EQ(ReadBytes(Log("5.html")), ExpectedHeader() + Entry("me", logged) + Entry("me", breaks));
}

TEST_F(ChatLogTest, NothingIsLoggedWhereNoFileCanBeOpened) {
  env_.fail_append_open = true;
  store_.AppendChatLog(5, "me", "x");
  EXPECT_FALSE(fs::exists(Log("5.html")));
  EXPECT_EQ(store_.GetChatLogPath(5), nullptr);
}

TEST_F(ChatLogTest, PathBufferIsSharedByAllStores) {
  store_.AppendChatLog(5, "me", "x");
  VexaLogicManager other(&env_);
  const VersionInfo v = MakeVersion(kAccount, kDataVersion);
  other.OpenUserData(&v);
  // Points into the shared buffer, so the text is copied below before another call can overwrite
  // it.
  const char* mine = store_.GetChatLogPath(5);
  ASSERT_NE(mine, nullptr);
  const std::string copy = mine;
  EXPECT_EQ(other.GetChatLogPath(6), nullptr);
  // Creates 6.html through the first store. The second has the same account open, so its lookup
  // now finds that file.
  store_.AppendChatLog(6, "me", "x");
  EXPECT_EQ(other.GetChatLogPath(6), mine) << "one buffer, overwritten by every call";
  EXPECT_NE(std::string(mine), copy);
}

// A host may keep the path pointer: the one buffer never moves, whatever
// path a later call forms, so the pointer reads the latest path.
TEST_F(ChatLogTest, PathBufferNeverMoves) {
  store_.AppendChatLog(5, "me", "x");
  const char* kept = store_.GetChatLogPath(5);
  ASSERT_NE(kept, nullptr);
  // Another store under a current directory far longer than any path so far.
  VexaLogicManager other(&env_);
  env_.SetCurrentDir(cwd_.path().string() + "/" + std::string(600, 'd'));
  const VersionInfo v = MakeVersion(kAccount, kDataVersion);
  other.OpenUserData(&v);
  // Null only means that there is no such file; the long path has still been formed, which is what
  // could have forced a growing buffer to move.
  EXPECT_EQ(other.GetChatLogPath(4294967295u), nullptr);
  EXPECT_EQ(store_.GetChatLogPath(5), kept);
  EXPECT_EQ(fs::path(kept), Log("5.html"));
  // The longest path there is: a user directory of 259 bytes, the longest id.
  const std::string longest_cwd = "/" + std::string(220, 'd');
  env_.SetCurrentDir(longest_cwd);
  other.OpenUserData(&v);
  // Building a std::string from a null pointer is undefined, so the test stops here if the
  // directory was refused.
  ASSERT_NE(other.GetUserDir(), nullptr);
  EXPECT_EQ(other.GetChatLogPath(2147483648u), nullptr);
  // The suffix is 22 bytes, so a 259-byte directory makes a path of 281 bytes plus the terminator.
  // The lookup returned null, yet the kept pointer reads this path in full.
  EXPECT_EQ(std::string(kept), std::string(other.GetUserDir()) + "/chat/-2147483648.html");
}

// A size that cannot be read counts as content: an entry, but no header that
// could land in the middle of a history.
TEST_F(ChatLogTest, UnreadableSizeWritesTheEntryWithoutAHeader) {
  env_.fail_append_size = true;
  store_.AppendChatLog(7, "me", "x");
  // The file is new and really empty, but with its size unknown the header is still left out.
  EXPECT_EQ(ReadBytes(Log("7.html")), Entry("me", "x"));
}

#if !defined(_WIN32)
// Whoever can write into the account's directory may plant a link at a
// history's name: the entry is lost, and the link's target gets nothing.
TEST_F(ChatLogTest, LinkAtAHistorysNameReceivesNothing) {
  WriteBytes("victim", "precious");
  fs::create_symlink(cwd_.path() / "victim", Log("42.html"));
  store_.AppendChatLog(42, "me", "hello");
  EXPECT_EQ(ReadBytes("victim"), "precious");
  // A count of zero shows that the append was never carried out, rather than sent to some other
  // file.
  EXPECT_EQ(env_.append_count(), 0);
}
#endif

TEST(ChatLogClosedTest, NothingIsLoggedWhileNoAccountIsOpen) {
  // Declared first so that the store works in a fresh directory and the relative check for "chat"
  // below is not misled by leftovers.
  vexa::testing::ScopedTempCwd cwd;
  vexa::testing::FaultEnv env;
  VexaLogicManager store(&env);
  store.AppendChatLog(5, "me", "x");
  EXPECT_EQ(env.append_count(), 0);
  EXPECT_EQ(store.GetChatLogPath(5), nullptr);
  // With no user directory in front, a path could end up relative to the current directory or at
  // the root, so both places are checked.
  EXPECT_FALSE(fs::exists("chat"));
  EXPECT_FALSE(fs::exists("/chat/5.html"));
}

TEST_F(ChatLogTest, AppendsFromTwoThreadsNeverInterleave) {
  constexpr int kPerThread = 200;
  // Long enough that an unserialised pair of writers would show torn entries.
  const std::string a(700, 'a');
  const std::string b(700, 'b');
  std::thread host([&] {
    for (int i = 0; i < kPerThread; ++i) store_.AppendChatLog(9, "host", a.c_str());
  });
  std::thread transport([&] {
    for (int i = 0; i < kPerThread; ++i) store_.AppendChatLog(9, "peer", b.c_str());
  });
  // Both joins must come before the file is read, and before the strings and the store captured by
  // reference go away.
  host.join();
  transport.join();
  const std::string file = ReadBytes(Log("9.html"));
  ASSERT_EQ(file.compare(0, 928, ExpectedHeader()), 0);
  const std::string entry_a = Entry("host", a);
  const std::string entry_b = Entry("peer", b);
  int count_a = 0, count_b = 0;
  // Walks the file entry by entry from the end of the header. Either writer may come next, but
  // each step must match one whole entry of 767 bytes; a second header would fail here too.
  for (size_t pos = 928; pos < file.size();) {
    if (file.compare(pos, entry_a.size(), entry_a) == 0) {
      ++count_a;
      pos += entry_a.size();
    } else if (file.compare(pos, entry_b.size(), entry_b) == 0) {
      ++count_b;
      pos += entry_b.size();
    } else {
      // FAIL leaves the test, which also keeps the loop from spinning at an offset that no longer
      // advances.
      FAIL() << "torn entry at offset " << pos;
    }
  }
  // The walk alone would accept missing entries; the counts show that all 400 messages arrived.
  EXPECT_EQ(count_a, kPerThread);
  EXPECT_EQ(count_b, kPerThread);
}

}  // namespace
}  // namespace vexa::store
