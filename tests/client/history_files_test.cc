// No history file is open once a call into the library has returned, nor
// while a host callback runs: every operation that writes an entry (a chat
// message sent, one received, a burst of them as one read delivers them)
// opens the peer's file and closes it within the operation, whatever the host
// does from its callback (reads the file, deletes it, throws) and whatever
// fails in between. Asked of the system (tests/support/open_files.h) and of
// the Env alike.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"
#include "tests/support/open_files.h"

namespace vexa::client::testing {
namespace {

namespace fs = std::filesystem;
using vexa::testing::OpenFilesBelow;
using vexa::testing::ReadBytes;

constexpr uint32_t kPeer = 5;

std::string Entry(const std::string& name, const std::string& text) {
  return "<dl><dt>" + name + "[" + kEntryTime + "]:</dt><dd>" + text + "</dd></dl></body></html>";
}

class HistoryFilesTest : public ClientTest {
 protected:
  void SetUp() override {
    Start();
    OpenAccount(1);  // false: no files yet, which is the account of a first login
    ASSERT_FALSE(UserDir().empty());
    const std::string me = Profile(1, "Me");
    store_->SetMyInfo(reinterpret_cast<const ProfileInfo*>(me.data()));
    StoreContact(kPeer, "Alice");
  }

  // What is open below the account's directory, by the system's count and by
  // the Env's, as one line for a failure message ("" when nothing is).
  std::string OpenNow() {
    std::string out;
    for (const std::string& name : OpenFilesBelow(UserDir())) out += name + " ";
    if (fault_env_.appendables_open() != 0) {
      out += std::to_string(fault_env_.appendables_open()) + " appendable(s) alive";
    }
    return out;
  }

  void Send(const std::string& text) {
    const std::string block = Chat(1, 1, kPeer, text + std::string(1, '\0'));
    client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(block.data()),
                             static_cast<uint32_t>(block.size()));
  }
  void ReceiveChat(const std::string& text) {
    Receive(2, 0, Chat(1, kPeer, 1, text + std::string(1, '\0')));
  }
};

TEST_F(HistoryFilesTest, NoHistoryFileIsOpenAfterAnyOperationOrDuringAHostCallback) {
  struct Case {
    const char* label;
    // Set before the operation, cleared after it.
    std::atomic<bool>* fault;
    // Run inside every host callback of the operation.
    std::function<void()> in_callback;
    std::function<void()> operation;
    // The history's entries after the operation, past the header; null when
    // not checked.
    std::function<std::string()> history;
  };
  bool callback_threw = false;
  const Case cases[] = {
      {"a message sent", nullptr, nullptr, [&] { Send("out"); }, [] { return Entry("Me", "out"); }},
      {"a message received", nullptr, nullptr, [&] { ReceiveChat("in"); },
       [] { return Entry("Alice", "in"); }},
      {"a burst received, as one read delivers it", nullptr, nullptr,
       [&] {
         for (int i = 0; i < 20; ++i) ReceiveChat("b" + std::to_string(i));
       },
       [] {
         std::string all;
         for (int i = 0; i < 20; ++i) all += Entry("Alice", "b" + std::to_string(i));
         return all;
       }},
      {"the host reads the history from its callback and sees the earlier entry", nullptr,
       [&] { EXPECT_EQ(ReadBytes(HistoryFile(kPeer)).substr(928), Entry("Me", "before")); },
       [&] {
         Send("before");
         ReceiveChat("after");
       },
       [] { return Entry("Me", "before") + Entry("Alice", "after"); }},
      {"the host deletes the history from its callback: the entry starts a new file", nullptr,
       [&] { fs::remove(HistoryFile(kPeer)); },
       [&] {
         Send("gone");
         ReceiveChat("fresh");
       },
       [] { return Entry("Alice", "fresh"); }},
      {"the host's callback throws: no entry", nullptr,
       [&] {
         callback_threw = true;
         throw std::runtime_error("host failure");
       },
       [&] { ReceiveChat("lost"); }, nullptr},
      {"the write fails", &fault_env_.fail_append_write, nullptr,
       [&] {
         Send("x");
         ReceiveChat("y");
       },
       [] { return std::string(); }},
      {"the Env throws in the write", &fault_env_.throw_in_append, nullptr,
       [&] {
         Send("x");
         ReceiveChat("y");
       },
       [] { return std::string(); }},
      {"the size cannot be read", &fault_env_.fail_append_size, nullptr,
       [&] {
         Send("x");
         ReceiveChat("y");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(HistoryFile(kPeer));
    std::vector<std::string> open_in_callbacks;
    sink_.hook = [&](const std::string&) {
      const std::string open = OpenNow();
      if (!open.empty()) open_in_callbacks.push_back(open);
      if (c.in_callback) c.in_callback();
    };
    if (c.fault != nullptr) *c.fault = true;
    c.operation();
    if (c.fault != nullptr) *c.fault = false;
    sink_.hook = nullptr;
    EXPECT_EQ(OpenNow(), "");
    EXPECT_EQ(open_in_callbacks, std::vector<std::string>{});
    if (c.history) {
      const std::string bytes = fs::exists(HistoryFile(kPeer)) ? ReadBytes(HistoryFile(kPeer)) : "";
      EXPECT_EQ(bytes.size() < 928 ? bytes : bytes.substr(928), c.history());
    }
  }
  EXPECT_TRUE(callback_threw);
  // The library still writes and still closes.
  Send("last");
  EXPECT_EQ(OpenNow(), "");
  EXPECT_TRUE(ReadBytes(HistoryFile(kPeer)).ends_with(Entry("Me", "last")));
}

}  // namespace
}  // namespace vexa::client::testing
