// The local router on its own, with endpoints that record what they are
// told: a take-over tells the replaced session once and never the new one,
// a session leaves only its own entry, deliveries and chat reach the user's
// session of the moment or report the user offline, and a chat batch hands
// each run of messages to one recipient over at once and owes a write only
// to the sessions that asked for one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/cluster/local_router.h"

namespace vexa::server::testing {
namespace {

class RecordingEndpoint final : public Endpoint {
 public:
  explicit RecordingEndpoint(bool owes_flush = true) : owes_flush_(owes_flush) {}

  bool closed() const override { return ended; }
  void Post(Delivery delivery) override { posted.push_back(std::move(delivery)); }
  void PostEnd(CloseReason why) override { ends.push_back(why); }
  bool DeliverChat(const uint8_t* frame, size_t size) override {
    chats.emplace_back(frame, frame + size);
    return owes_flush_;
  }
  void FlushDirect() override { ++flushes; }

  std::vector<Delivery> posted;
  std::vector<Frame> chats;
  std::vector<CloseReason> ends;
  int flushes = 0;
  bool ended = false;

 private:
  const bool owes_flush_;
};

Delivery To(uint32_t user, uint8_t byte) {
  Delivery delivery;
  delivery.user = user;
  delivery.frames.push_back(OutFrame{Frame{byte}});
  return delivery;
}

TEST(LocalRouterTest, ATakeOverTellsTheReplacedSessionAloneAndLeavesItNoEntry) {
  LocalRouter router;
  auto first = std::make_shared<RecordingEndpoint>();
  auto second = std::make_shared<RecordingEndpoint>();
  router.Register(7, first);
  router.Register(7, first);  // again, as a login's load run twice would
  EXPECT_TRUE(first->ends.empty());
  router.Register(7, second);
  EXPECT_EQ(first->ends, std::vector<CloseReason>{CloseReason::kReplaced});
  EXPECT_TRUE(second->ends.empty());
  EXPECT_TRUE(router.Holds(7, second.get()));
  EXPECT_FALSE(router.Holds(7, first.get()));
  EXPECT_FALSE(router.Unregister(7, first.get())) << "the replaced one's end leaves the entry";
  EXPECT_TRUE(router.IsOnline(7));
  EXPECT_TRUE(router.Unregister(7, second.get()));
  EXPECT_FALSE(router.IsOnline(7));
  EXPECT_FALSE(router.Unregister(7, second.get()));
  EXPECT_EQ(router.online(), 0u);
}

TEST(LocalRouterTest, CloseEndsTheUsersSessionWhichAfterATakeOverNoLongerHoldsTheAccount) {
  for (const CloseReason why :
       {CloseReason::kReplaced, CloseReason::kOperator, CloseReason::kDisabled}) {
    LocalRouter router;
    auto session = std::make_shared<RecordingEndpoint>();
    auto other = std::make_shared<RecordingEndpoint>();
    EXPECT_FALSE(router.Close(7, why)) << "no session";
    router.Register(7, session);
    router.Register(8, other);
    EXPECT_TRUE(router.Close(7, why));
    EXPECT_EQ(session->ends, std::vector<CloseReason>{why}) << "told why";
    EXPECT_TRUE(other->ends.empty());
    if (why == CloseReason::kReplaced) {
      EXPECT_FALSE(router.IsOnline(7));
      EXPECT_EQ(router.OnlineUsers(), std::vector<uint32_t>{8});
      EXPECT_FALSE(router.Unregister(7, session.get())) << "its end says nothing of the user";
      EXPECT_FALSE(router.Close(7, why));
      EXPECT_EQ(session->ends.size(), 1u);
    } else {
      // The user's until its end, which tells the contacts as any end does.
      EXPECT_TRUE(router.Holds(7, session.get()));
      EXPECT_TRUE(router.Unregister(7, session.get()));
      EXPECT_EQ(router.OnlineUsers(), std::vector<uint32_t>{8});
    }
  }
}

TEST(LocalRouterTest, DeliveriesReachTheUsersSessionOfTheMomentInTheirOrder) {
  LocalRouter router;
  auto ann = std::make_shared<RecordingEndpoint>();
  auto bob = std::make_shared<RecordingEndpoint>();
  auto bob_again = std::make_shared<RecordingEndpoint>();
  EXPECT_FALSE(router.Deliver(To(2, 0))) << "offline: dropped";
  router.Register(1, ann);
  router.Register(2, bob);
  EXPECT_TRUE(router.Deliver(To(2, 1)));
  EXPECT_TRUE(router.Deliver(To(1, 2)));
  router.Register(2, bob_again);
  EXPECT_TRUE(router.Deliver(To(2, 3)));
  EXPECT_TRUE(router.Deliver(To(2, 4)));
  const auto bytes = [](const std::vector<Delivery>& posted) {
    std::string got;
    for (const Delivery& d : posted)
      got += std::to_string(d.user) + ":" + std::to_string(d.frames[0].bytes[0]) + " ";
    return got;
  };
  EXPECT_EQ(bytes(ann->posted), "1:2 ");
  EXPECT_EQ(bytes(bob->posted), "2:1 ");
  EXPECT_EQ(bytes(bob_again->posted), "2:3 2:4 ");
}

TEST(LocalRouterTest, AChatBatchOwesAWriteOnlyToTheSessionsThatAskedForOne) {
  LocalRouter router;
  auto asks = std::make_shared<RecordingEndpoint>(/*owes_flush=*/true);
  auto writes_itself = std::make_shared<RecordingEndpoint>(/*owes_flush=*/false);
  router.Register(1, asks);
  router.Register(2, writes_itself);
  std::unique_ptr<ChatBatch> batch = router.NewChatBatch();

  Frame offline{9};
  EXPECT_FALSE(router.SendChat(3, offline, *batch));
  EXPECT_EQ(offline, Frame{9}) << "left to the caller, which stores it";
  // A run of messages to one recipient is handed over at once, when the
  // recipient changes or at the flush; the caller's frame is copied.
  Frame frame{0};
  EXPECT_TRUE(router.SendChat(1, frame, *batch));
  frame = {1};
  EXPECT_TRUE(router.SendChat(1, frame, *batch));
  EXPECT_TRUE(asks->chats.empty()) << "the run goes on";
  EXPECT_TRUE(router.SendChat(2, Frame{10}, *batch));
  EXPECT_EQ(asks->chats, (std::vector<Frame>{{0, 1}})) << "one run, in order";
  EXPECT_TRUE(router.SendChat(1, Frame{2}, *batch));
  EXPECT_EQ(writes_itself->chats, (std::vector<Frame>{{10}}));
  EXPECT_EQ(frame, Frame{1}) << "the caller's buffer serves again";
  EXPECT_EQ(asks->flushes, 0) << "nothing written before the read's end";
  router.FlushChat(*batch);
  EXPECT_EQ(asks->chats, (std::vector<Frame>{{0, 1}, {2}})) << "the last run at the flush";
  const int flushed = asks->flushes;
  EXPECT_GE(flushed, 1);
  EXPECT_EQ(writes_itself->flushes, 0);
  router.FlushChat(*batch);
  EXPECT_EQ(asks->flushes, flushed) << "the batch is empty after a flush";
}

// A batch looks a run of messages' recipient up once, and again once that
// session has ended or the batch has been flushed: a newer session of the
// user gets what follows.
TEST(LocalRouterTest, AChatBatchFindsTheRecipientAgainAfterItsSessionEndsOrAFlush) {
  LocalRouter router;
  auto first = std::make_shared<RecordingEndpoint>();
  auto second = std::make_shared<RecordingEndpoint>();
  auto third = std::make_shared<RecordingEndpoint>();
  router.Register(1, first);
  std::unique_ptr<ChatBatch> batch = router.NewChatBatch();
  EXPECT_TRUE(router.SendChat(1, Frame{1}, *batch));
  first->ended = true;
  router.Register(1, second);
  EXPECT_TRUE(router.SendChat(1, Frame{2}, *batch));
  router.FlushChat(*batch);
  router.Register(1, third);
  EXPECT_TRUE(router.SendChat(1, Frame{3}, *batch));
  router.Unregister(1, third.get());
  router.FlushChat(*batch);
  EXPECT_FALSE(router.SendChat(1, Frame{4}, *batch)) << "offline now";
  EXPECT_EQ(first->chats, (std::vector<Frame>{{1}}));
  EXPECT_EQ(second->chats, (std::vector<Frame>{{2}}));
  EXPECT_EQ(third->chats, (std::vector<Frame>{{3}}));
}

}  // namespace
}  // namespace vexa::server::testing
