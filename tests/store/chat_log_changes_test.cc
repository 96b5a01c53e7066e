// A history file between two appends: whatever a user or another program does
// to it, the next entry lands where a fresh open of the path puts it, since
// every append opens its file and closes it before it returns, also when it
// fails; so no history file is open between calls, and another account's
// histories are never written.
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/store/store_fixture.h"
#include "tests/support/open_files.h"

namespace vexa::store {
namespace {

const char kTime[] = "2010-06-22 09:05:03";

std::string Entry(const std::string& text) {
  return std::string("<dl><dt>me[") + kTime + "]:</dt><dd>" + text + "</dd></dl></body></html>";
}

class ChatLogChangesTest : public StoreTest {
 protected:
  void SetUp() override {
    env_.SetLocalNow(port::CivilTime{2010, 6, 22, 9, 5, 3});  // kTime
    Open();
    ASSERT_NE(store_.GetUserDir(), nullptr);
    // The header, as the first append to a new file writes it (its bytes are
    // checked by the chat log's own tests).
    store_.AppendChatLog(1000, "me", "");
    header_ = ReadBytes(Log(1000)).substr(0, 928);
    ASSERT_EQ(header_.size(), 928u);
  }
  fs::path Log(uint32_t peer) { return UserDir() / "chat" / (std::to_string(peer) + ".html"); }
  // Nothing of the account is open, by the system's count and by the Env's.
  void ExpectNothingOpen() {
    EXPECT_EQ(vexa::testing::OpenFilesBelow(UserDir()), std::vector<std::string>{});
    EXPECT_EQ(env_.appendables_open(), 0);
  }

  std::string header_;
};

// What the user's file system holds after the change and the second append.
struct ChangeCase {
  const char* label;
  // Between the two appends to log; aside is a free name in the same
  // directory.
  std::function<void(const fs::path& log, const fs::path& aside)> change;
  // The history's bytes after the second append, given the header and both
  // entries; null when no history file may stand there.
  std::function<std::string(const std::string& h, const std::string& e1, const std::string& e2)>
      history;
  // What the aside name then holds (empty: nothing, or nothing to check).
  std::function<std::string(const std::string& h, const std::string& e1)> aside;
};

TEST_F(ChatLogChangesTest, EachAppendSeesTheFileAsItStandsAtThatMoment) {
  const ChangeCase cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&) {},
       [](auto& h, auto& e1, auto& e2) { return h + e1 + e2; }, nullptr},
      {"deleted: started afresh", [](const fs::path& log, const fs::path&) { fs::remove(log); },
       [](auto& h, auto&, auto& e2) { return h + e2; }, nullptr},
      {"moved away: started afresh, the moved file keeps only what it had",
       [](const fs::path& log, const fs::path& aside) { fs::rename(log, aside); },
       [](auto& h, auto&, auto& e2) { return h + e2; }, [](auto& h, auto& e1) { return h + e1; }},
      {"moved away and back: the same file again",
       [](const fs::path& log, const fs::path& aside) {
         fs::rename(log, aside);
         fs::rename(aside, log);
       },
       [](auto& h, auto& e1, auto& e2) { return h + e1 + e2; }, nullptr},
      {"another file renamed over it: the entry goes to that file, with no header",
       [](const fs::path& log, const fs::path& aside) {
         WriteBytes(aside, "kept by the user");
         fs::rename(aside, log);
       },
       [](auto&, auto&, auto& e2) { return "kept by the user" + e2; }, nullptr},
      {"an empty file renamed over it: a header first",
       [](const fs::path& log, const fs::path& aside) {
         WriteBytes(aside, "");
         fs::rename(aside, log);
       },
       [](auto& h, auto&, auto& e2) { return h + e2; }, nullptr},
      {"emptied in place: a header first",
       [](const fs::path& log, const fs::path&) { fs::resize_file(log, 0); },
       [](auto& h, auto&, auto& e2) { return h + e2; }, nullptr},
      {"another program appended: the entry follows its bytes",
       [](const fs::path& log, const fs::path&) {
         std::FILE* f = std::fopen(log.string().c_str(), "ab");
         ASSERT_NE(f, nullptr);
         std::fputs("<p>theirs</p>", f);
         std::fclose(f);
       },
       [](auto& h, auto& e1, auto& e2) { return h + e1 + "<p>theirs</p>" + e2; }, nullptr},
      {"the chat directory removed: the entry is lost",
       [](const fs::path& log, const fs::path&) { fs::remove_all(log.parent_path()); }, nullptr,
       nullptr},
      {"the chat directory removed and made again: started afresh",
       [](const fs::path& log, const fs::path&) {
         fs::remove_all(log.parent_path());
         fs::create_directory(log.parent_path());
       },
       [](auto& h, auto&, auto& e2) { return h + e2; }, nullptr},
  };
  uint32_t peer = 10;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ++peer;
    const fs::path log = Log(peer);
    const fs::path aside = log.parent_path() / ("aside-" + std::to_string(peer));
    fs::create_directories(log.parent_path());
    store_.AppendChatLog(peer, "me", "one");
    ASSERT_EQ(ReadBytes(log), header_ + Entry("one"));
    ExpectNothingOpen();
    c.change(log, aside);
    store_.AppendChatLog(peer, "me", "two");
    ExpectNothingOpen();
    if (c.history) {
      EXPECT_EQ(ReadBytes(log), c.history(header_, Entry("one"), Entry("two")));
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
    if (c.aside) {
      EXPECT_EQ(ReadBytes(aside), c.aside(header_, Entry("one")));
    }
  }
}

#if !defined(_WIN32)
// A link put at a history's name after an entry was written: the link is
// refused as at a first append, and neither its target nor the file that
// stood there before gets the entry.
TEST_F(ChatLogChangesTest, ALinkPutInTheFilesPlaceReceivesNothing) {
  const fs::path log = Log(42);
  store_.AppendChatLog(42, "me", "one");
  WriteBytes("victim", "precious");
  fs::rename(log, "moved.html");
  fs::create_symlink(cwd_.path() / "victim", log);
  const int writes = env_.append_count();
  store_.AppendChatLog(42, "me", "two");
  EXPECT_EQ(ReadBytes("victim"), "precious");
  EXPECT_EQ(ReadBytes("moved.html"), header_ + Entry("one"));
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_EQ(env_.append_count(), writes);
  ExpectNothingOpen();
}
#endif

// Every append opens its file once and has closed it when it returns, whether
// it wrote, could not write, could not read the size or met an exception.
TEST_F(ChatLogChangesTest, EachAppendOpensItsFileAndClosesItBeforeItReturns) {
  struct Fault {
    const char* label;
    std::atomic<bool>* flag;
    bool written;
  };
  const Fault faults[] = {
      {"no fault", nullptr, true},
      {"the write fails", &env_.fail_append_write, false},
      {"the size cannot be read: no header, the entry still written", &env_.fail_append_size, true},
      {"the Env throws in the write", &env_.throw_in_append, false},
      {"the open fails", &env_.fail_append_open, false},
  };
  uint32_t peer = 20;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.label);
    ++peer;
    env_.ClearRecord();
    if (f.flag != nullptr) *f.flag = true;
    for (int i = 0; i < 3; ++i) {
      store_.AppendChatLog(peer, "me", "x");
      ExpectNothingOpen();
    }
    if (f.flag != nullptr) *f.flag = false;
    EXPECT_EQ(env_.appendable_opens(), f.flag == &env_.fail_append_open ? 0 : 3);
    EXPECT_EQ(env_.append_count(), f.written ? 3 : 0);
  }
  // Without a size, no header: the entries alone.
  EXPECT_EQ(ReadBytes(Log(23)), Entry("x") + Entry("x") + Entry("x"));
  EXPECT_EQ(ReadBytes(Log(21)), header_ + Entry("x") + Entry("x") + Entry("x"));
}

// Round after round over many peers: every file gets every one of its
// entries in order, and none stays open.
TEST_F(ChatLogChangesTest, ManyPeersInTurn) {
  constexpr uint32_t kPeers = 48;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t peer = 1; peer <= kPeers; ++peer) {
      store_.AppendChatLog(peer, "me", ("r" + std::to_string(round)).c_str());
    }
    ExpectNothingOpen();
  }
  for (uint32_t peer = 1; peer <= kPeers; ++peer) {
    EXPECT_EQ(ReadBytes(Log(peer)), header_ + Entry("r0") + Entry("r1") + Entry("r2")) << peer;
  }
}

// The same peer in another account is another file: an account opened after
// another never writes into the first one's histories.
TEST_F(ChatLogChangesTest, AnotherAccountsHistoryIsAnotherFile) {
  store_.AppendChatLog(42, "me", "first account");
  const fs::path first = Log(42);
  Open(kAccount + 1);
  ASSERT_NE(store_.GetUserDir(), nullptr);
  const fs::path second = fs::path(store_.GetUserDir()) / "chat" / "42.html";
  ASSERT_NE(first, second);
  store_.AppendChatLog(42, "me", "second account");
  EXPECT_EQ(ReadBytes(first), header_ + Entry("first account"));
  EXPECT_EQ(ReadBytes(second), header_ + Entry("second account"));
  ExpectNothingOpen();
}

}  // namespace
}  // namespace vexa::store
