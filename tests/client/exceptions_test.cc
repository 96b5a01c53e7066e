// No exception leaves the client: a request or a received message whose save,
// history append or read throws (a failed allocation inside the Env) ends as
// that step's failure would, and a host callback that throws ends the
// delivery with the lock released. Each case then checks that the library
// still works from the same thread, which it could not with the lock held.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"

namespace vexa::client::testing {
namespace {

using vexa::testing::FaultEnv;

class ClientExceptionsTest : public ClientTest {
 protected:
  void SetUp() override {
    Start();
    Prepare();
  }

  // The account of every case: a contact, a group and a playmate.
  void Prepare() {
    OpenAccount(1);
    StoreContact(5, "Alice");
    StoreGroup(7, "Seven");
    store_->AddGameMate(8, "mate", "room", 0);
    timeline_.Clear();
    transport_.ClearSent();
  }

  // Works only if no earlier call kept the lock.
  void ExpectLibraryStillWorks() {
    EXPECT_TRUE(client_->SendSessionValue(1));
    store_->EnumUserIds(nullptr);
  }
};

struct RequestCase {
  const char* request;
  std::atomic<bool> FaultEnv::*fault;
  std::function<bool(CVexaClientLogicImpl&)> call;
  // What the store shows after the failed step.
  std::function<bool(store::VexaLogicManager&)> check;
  bool sends = true;
};

TEST_F(ClientExceptionsTest, RequestsWhoseStepThrowsStillSend) {
  const std::string chat = Chat(1, 1, 5, std::string("hi\0", 3));
  const RequestCase cases[] = {
      {"SetContactRemark", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.SetContactRemark(5, "pal"); },
       [](store::VexaLogicManager& s) {
         return std::string(s.FindUserInfo(5)->record.remark) == "pal";
       }},
      {"DeleteContact", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.DeleteContact(5); },
       [](store::VexaLogicManager& s) { return s.FindUserInfo(5) == nullptr; }},
      {"MoveContactToSubGroup", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.MoveContactToSubGroup(5, 7); },
       [](store::VexaLogicManager& s) { return s.FindUserInfo(5)->record.groupId == 7; }},
      {"ChangeSubGroupName", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.ChangeSubGroupName(7, "Renamed"); },
       [](store::VexaLogicManager& s) {
         return std::string(s.FindSubGroup(7)->name) == "Renamed";
       }},
      {"DeleteSubGroup", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.DeleteSubGroup(7); },
       [](store::VexaLogicManager& s) { return s.FindSubGroup(7) == nullptr; }},
      {"AddRecentPlaymate", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.AddRecentPlaymate(9, "a", "b", 0); },
       [](store::VexaLogicManager& s) { return s.FindGameMate(9) != nullptr; }, false},
      {"RemoveRecentPlaymate", &FaultEnv::throw_in_replace,
       [](CVexaClientLogicImpl& c) { return c.RemoveRecentPlaymate(8); },
       [](store::VexaLogicManager& s) { return s.FindGameMate(8) == nullptr; }, false},
      {"SendChatMessage", &FaultEnv::throw_in_append,
       [&chat](CVexaClientLogicImpl& c) {
         return c.SendChatMessage(reinterpret_cast<const ChatMessage*>(chat.data()),
                                  static_cast<uint32_t>(chat.size()));
       },
       [](store::VexaLogicManager&) { return true; }},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.request);
    Prepare();
    fault_env_.*c.fault = true;
    bool result = false;
    EXPECT_NO_THROW(result = c.call(*client_));
    fault_env_.*c.fault = false;
    EXPECT_TRUE(result) << "the message still goes out";
    EXPECT_EQ(transport_.sent().size(), c.sends ? 1u : 0u);
    EXPECT_TRUE(c.check(*store_));
    EXPECT_TRUE(timeline_.whats().empty()) << "nothing was saved or appended";
    ExpectLibraryStillWorks();
  }
}

struct DeliveryCase {
  const char* message;
  std::atomic<bool> FaultEnv::*fault;
  uint16_t main;
  uint16_t sub;
  std::string payload;
  std::vector<std::string> timeline;  // the host calls still made
};

TEST_F(ClientExceptionsTest, DeliveriesWhoseStepThrowsStillTellTheHost) {
  const DeliveryCase cases[] = {
      {"login reply, reads throw", &FaultEnv::throw_in_read, 0, 1, Version(0, 1, 1), {}},
      {"group list", &FaultEnv::throw_in_replace, 0, 2, Group(9, "Nine"), {}},
      {"own profile", &FaultEnv::throw_in_replace, 0, 3, Profile(1, "Me"), {}},
      {"contact update",
       &FaultEnv::throw_in_replace,
       0,
       4,
       Contact(9, "Bob"),
       {"OnContactUpdated(9)"}},
      {"last contact batch",
       &FaultEnv::throw_in_replace,
       0,
       7,
       Contact(9, "Bob"),
       {ReadyCall(Version(0, 1, 1))}},
      {"contact removed", &FaultEnv::throw_in_replace, 1, 4, U32(5), {"OnContactRemoved(5)"}},
      {"group added", &FaultEnv::throw_in_replace, 1, 5, Group(9, "Nine"), {"OnSubGroupAdded(9)"}},
      {"chat message",
       &FaultEnv::throw_in_append,
       2,
       0,
       Chat(1, 5, 1, std::string("hi\0", 3)),
       {"OnChatMessage(39)"}},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.message);
    Prepare();
    fault_env_.*c.fault = true;
    int32_t result = -1;
    EXPECT_NO_THROW(result = Receive(c.main, c.sub, c.payload));
    fault_env_.*c.fault = false;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(timeline_.whats(), c.timeline);
    ExpectLibraryStillWorks();
  }
}

// A login whose files cannot be read opens no account, so nothing read in part
// is written back, and asks the server for the account data.
TEST_F(ClientExceptionsTest, LoginWhoseReadThrowsAsksTheServer) {
  fault_env_.throw_in_read = true;
  EXPECT_EQ(Receive(0, 1, Version(0, 1, 1)), 0);
  fault_env_.throw_in_read = false;
  EXPECT_EQ(store_->GetUserDir(), nullptr);
  EXPECT_EQ(store_->EnumUserIds(nullptr), 0u);
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(transport_.sent()[0].main(), 4);
  EXPECT_EQ(transport_.sent()[0].sub(), 0);
}

// A host callback that throws: the exception stops at the library, which
// returns 0 to the transport with its lock released.
TEST_F(ClientExceptionsTest, HostCallbackThatThrowsEndsTheDelivery) {
  sink_.hook = [](const std::string&) { throw std::runtime_error("host failure"); };
  int32_t results[4] = {-1, -1, -1, -1};
  EXPECT_NO_THROW(results[0] = transport_.FireConnect(2));
  EXPECT_NO_THROW(results[1] = transport_.FireDisconnect(0));
  EXPECT_NO_THROW(results[2] = Receive(0, 4, Contact(9, "Bob")));
  EXPECT_NO_THROW(results[3] = Receive(2, 0, Chat(1, 5, 1, std::string("hi\0", 3))));
  sink_.hook = nullptr;
  for (int32_t result : results) EXPECT_EQ(result, 0);
  EXPECT_NE(store_->FindUserInfo(9), nullptr) << "what came before the host call stands";
  EXPECT_FALSE(std::filesystem::exists(HistoryFile(5))) << "what came after it did not run";
  ExpectLibraryStillWorks();
}

}  // namespace
}  // namespace vexa::client::testing
