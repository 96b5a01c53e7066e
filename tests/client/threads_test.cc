// The host's thread sending requests while the transport's thread delivers
// messages, both changing the same store and the same history file. Built
// with ThreadSanitizer, this shows the library's own work is serialised.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

using vexa::testing::ReadBytes;

constexpr int kRounds = 60;
constexpr uint32_t kContacts = 4;  // ids 1..kContacts, always stored

// "C7" and the like. Built by appending: GCC 12 at -O3 warns falsely on
// "C" + std::to_string(n).
std::string Numbered(const char* prefix, uint32_t n) {
  std::string out(prefix);
  out.append(std::to_string(n));
  return out;
}

class ThreadsTest : public ClientTest {};

TEST_F(ThreadsTest, RequestsAndDeliveriesRunSideBySide) {
  Start();
  OpenAccount(1);
  for (uint32_t id = 1; id <= kContacts; ++id) StoreContact(id, Numbered("C", id));
  // The host's callbacks use the store too, from the transport's thread.
  std::atomic<int> callbacks{0};
  IVexaLogicManager* store = client_->GetLogicManager();
  sink_.hook = [&](const std::string&) {
    store->EnumUserIds(nullptr);
    store->FindSubGroup(0);
    ++callbacks;
  };

  std::atomic<int> accepted{0};
  std::thread host([&] {
    const std::string chat = Chat(1, 1, 1, std::string("out\0", 4));
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t id = 1 + static_cast<uint32_t>(i) % kContacts;
      accepted += client_->SetContactRemark(id, Numbered("r", i).c_str());
      accepted += client_->MoveContactToSubGroup(id, i % 3);
      accepted += client_->SendChatMessage(reinterpret_cast<const ChatMessage*>(chat.data()),
                                           static_cast<uint32_t>(chat.size()));
      accepted += client_->AddRecentPlaymate(100 + i, "mate", "game", 0);
      accepted += client_->DeleteContact(1000 + i);
      accepted += client_->AddContact(2000 + i);
      store->EnumGameMateIds(nullptr);
    }
  });
  std::thread transport_thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t id = 1 + static_cast<uint32_t>(i) % kContacts;
      transport_.FireReceive(0, 4, Contact(id, Numbered("C", id), i % 3));
      transport_.FireReceive(0, 4, Contact(1000 + i, "Temp"));
      transport_.FireReceive(2, 0, Chat(1, 1, 1, std::string("in\0", 3)));
      transport_.FireReceive(1, 5, Group(10 + i, Numbered("G", i)));
      transport_.FireReceive(1, 4, U32(1000 + i));
      transport_.FireReceive(0, 5, Contact(id, Numbered("C", id)));
      transport_.FireReceive(5, 2, U32(i));
    }
  });
  host.join();
  transport_thread.join();

  EXPECT_EQ(accepted, 6 * kRounds);
  // Every request that sends sent once; the store-only one sent nothing.
  EXPECT_EQ(transport_.sent().size(), 5u * kRounds);
  // Two contact updates, a chat message, a new group, a removal and a relay
  // value per round.
  EXPECT_EQ(callbacks, 6 * kRounds);
  EXPECT_EQ(store_->EnumUserIds(nullptr), kContacts);
  EXPECT_EQ(store_->EnumGameMateIds(nullptr), static_cast<uint32_t>(kRounds));
  EXPECT_EQ(store_->EnumSubGroups(nullptr), static_cast<uint32_t>(kRounds));
  // Both threads appended to contact 1's history; every entry is whole.
  const std::string history = ReadBytes(HistoryFile(1));
  size_t entries = 0;
  for (size_t at = history.find("<dl>"); at != std::string::npos;
       at = history.find("<dl>", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u * kRounds);
}

}  // namespace
}  // namespace vexa::client::testing
