// A host that calls the library from inside its callbacks: on the transport's
// thread itself, and by handing the call to another thread and waiting for it,
// for every callback the library makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

class ReentryTest : public ClientTest {
 protected:
  void SetUp() override {
    Start();
    OpenAccount(1);
    StoreContact(5, "Alice");
  }
};

struct Trigger {
  const char* callback;
  std::function<void()> fire;
};

TEST_F(ReentryTest, EveryCallbackMayCallTheClientAndTheStore) {
  auto receive = [](uint16_t main, uint16_t sub, std::string payload) {
    return [=] { vexa::testing::FakeTransport::Get().FireReceive(main, sub, payload); };
  };
  const Trigger triggers[] = {
      {"OnConnectState", [] { vexa::testing::FakeTransport::Get().FireConnect(2); }},
      {"OnUserDataReady", receive(0, 7, "")},
      {"OnChatMessage", receive(2, 0, Chat(1, 5, 1, std::string("hi\0", 3)))},
      {"OnChatEvent", receive(2, 1, "x")},
      {"OnContactRequest", receive(1, 0, U32(9) + Zeros(116))},
      {"OnRelayValue", receive(5, 2, U32(1))},
      {"OnRelayData", receive(5, 1, Zeros(88))},
      {"OnContactAnswer", receive(1, 2, U32(9) + U32(0) + std::string("ok\0", 3))},
      {"OnContactUpdated", receive(0, 4, Contact(9, "Bob"))},
      {"OnContactRemoved", receive(1, 4, U32(9))},
      {"OnSubGroupAdded", receive(1, 5, Group(8, "Eight"))},
  };
  for (bool other_thread : {false, true}) {
    for (const Trigger& trigger : triggers) {
      SCOPED_TRACE(std::string(trigger.callback) + (other_thread ? " via another thread" : ""));
      transport_.ClearSent();
      int calls = 0;
      bool sent = false;
      uint32_t contacts = 0;
      IVexaLogicManager* store = client_->GetLogicManager();
      auto host_work = [&] {
        sent = client_->SendSessionValue(77);
        store->SetUserRemark(5, "seen");
        contacts = store->EnumUserIds(nullptr);
      };
      sink_.hook = [&](const std::string& call) {
        if (call.rfind(trigger.callback, 0) != 0) return;
        ++calls;
        if (other_thread) {
          // Were the lock held during the callback, this thread would wait
          // for ever.
          std::thread host(host_work);
          host.join();
        } else {
          host_work();
        }
      };
      std::thread transport_thread([&] { trigger.fire(); });
      transport_thread.join();
      sink_.hook = nullptr;
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(sent);
      EXPECT_GE(contacts, 1u);
      EXPECT_STREQ(store_->FindUserInfo(5)->record.remark, "seen");
      ASSERT_FALSE(transport_.sent().empty());
      EXPECT_EQ(transport_.sent().back().main(), 4);
      EXPECT_EQ(transport_.sent().back().sub(), 1);
      StoreContact(5, "Alice");
    }
  }
}

// The store may change while the host is called: a contact deleted from
// inside OnChatMessage is gone when the library looks the sender up, so the
// message is not logged.
TEST_F(ReentryTest, AContactDeletedDuringOnChatMessageIsNotLogged) {
  sink_.hook = [&](const std::string& call) {
    if (call.rfind("OnChatMessage", 0) == 0) {
      EXPECT_TRUE(client_->DeleteContact(5));
    }
  };
  transport_.FireReceive(2, 0, Chat(1, 5, 1, std::string("bye\0", 4)));
  EXPECT_EQ(store_->FindUserInfo(5), nullptr);
  EXPECT_FALSE(std::filesystem::exists(HistoryFile(5)));
  EXPECT_EQ(transport_.sent().size(), 1u);
}

}  // namespace
}  // namespace vexa::client::testing
