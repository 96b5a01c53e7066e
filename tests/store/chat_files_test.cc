// The history files the store keeps open between appends: whatever a user or
// another program does to a history file between two appends, the next entry
// lands where a fresh open of the path would have put it; the kept files stay
// few; another account's histories are never written through them.
#include <functional>
#include <system_error>

#include "tests/store/store_fixture.h"

namespace vexa::store {
namespace {

const char kTime[] = "2010-06-22 09:05:03";

std::string Entry(const std::string& text) {
  return std::string("<dl><dt>me[") + kTime + "]:</dt><dd>" + text + "</dd></dl></body></html>";
}

class ChatFilesTest : public StoreTest {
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

TEST_F(ChatFilesTest, EachAppendSeesTheFileAsItStandsAtThatMoment) {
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
    c.change(log, aside);
    store_.AppendChatLog(peer, "me", "two");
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
// A link put at a history's name after the file was kept open: the link is
// refused as at a first append, and neither its target nor the file that
// stood there before gets the entry.
TEST_F(ChatFilesTest, ALinkPutInTheFilesPlaceReceivesNothing) {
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
}

// The descriptors of the process, counted by the system.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}
#endif

// Where files may stay open, a history is opened once for many appends; where
// they may not, once for each, and nothing stays open after it.
TEST_F(ChatFilesTest, AFileIsOpenedAgainOnlyWhenItCannotStayOpen) {
  env_.ClearRecord();
  for (int i = 0; i < 5; ++i) store_.AppendChatLog(7, "me", "x");
  const bool kept = env_.AppendablesMayStayOpen();
  EXPECT_EQ(env_.appendable_opens(), kept ? 1 : 5);
  EXPECT_EQ(store_.OpenChatFileCount(), kept ? 2u : 0u) << "peer 1000 from SetUp and peer 7";
  EXPECT_EQ(ReadBytes(Log(7)),
            header_ + Entry("x") + Entry("x") + Entry("x") + Entry("x") + Entry("x"));

  // A check that cannot tell whether the kept file is still at its path
  // counts as a changed file: opened anew, and nothing lost.
  env_.fail_append_recheck = true;
  env_.ClearRecord();
  for (int i = 0; i < 3; ++i) store_.AppendChatLog(7, "me", "y");
  EXPECT_EQ(env_.appendable_opens(), 3);
  EXPECT_EQ(ReadBytes(Log(7)).size(), 928 + 5 * Entry("x").size() + 3 * Entry("y").size());
}

// Round after round over more peers than files stay open: every file gets
// every one of its entries in order, and the open files stay bounded.
TEST_F(ChatFilesTest, MorePeersThanKeptFiles) {
  constexpr uint32_t kPeers = 3 * ChatFiles::kCapacity;
#if !defined(_WIN32)
  const size_t before = OpenDescriptors() - store_.OpenChatFileCount();
#endif
  for (int round = 0; round < 3; ++round) {
    for (uint32_t peer = 1; peer <= kPeers; ++peer) {
      store_.AppendChatLog(peer, "me", ("r" + std::to_string(round)).c_str());
    }
    EXPECT_LE(store_.OpenChatFileCount(), ChatFiles::kCapacity);
  }
#if !defined(_WIN32)
  // Every descriptor opened since is one the store keeps, and knows of.
  EXPECT_EQ(OpenDescriptors() - store_.OpenChatFileCount(), before);
#endif
  for (uint32_t peer = 1; peer <= kPeers; ++peer) {
    EXPECT_EQ(ReadBytes(Log(peer)), header_ + Entry("r0") + Entry("r1") + Entry("r2")) << peer;
  }
}

// The same peer in another account is another file: an account opened after
// another never writes into the first one's histories.
TEST_F(ChatFilesTest, AnotherAccountsHistoryIsAnotherFile) {
  store_.AppendChatLog(42, "me", "first account");
  const fs::path first = Log(42);
  Open(kAccount + 1);
  ASSERT_NE(store_.GetUserDir(), nullptr);
  const fs::path second = fs::path(store_.GetUserDir()) / "chat" / "42.html";
  ASSERT_NE(first, second);
  store_.AppendChatLog(42, "me", "second account");
  EXPECT_EQ(ReadBytes(first), header_ + Entry("first account"));
  EXPECT_EQ(ReadBytes(second), header_ + Entry("second account"));
  EXPECT_LE(store_.OpenChatFileCount(), 1u) << "the first account's files are closed";
}

}  // namespace
}  // namespace vexa::store
