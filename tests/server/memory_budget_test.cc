// The memory budget: what counts against it, when those waiting for room are
// resumed, and a session that stops being read once its requests have spent
// it and goes on once the committer has drained it.
#include <gtest/gtest.h>

#include "server/core/memory_budget.h"
#include "server/core/protocol.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

TEST(MemoryBudgetTest, WaitersResumeOnceBelowTheLowMarkAndOnlyOnce) {
  MemoryBudget budget(800);  // low mark 700
  int resumed = 0;
  budget.Add(900);
  EXPECT_TRUE(budget.Spent());
  budget.WhenRoom([&] { ++resumed; });
  budget.WhenRoom([&] { ++resumed; });
  budget.Release(150);  // 750: no longer spent, not yet below the low mark
  EXPECT_FALSE(budget.Spent());
  EXPECT_EQ(resumed, 0);
  budget.Release(100);  // 650
  EXPECT_EQ(resumed, 2);
  budget.Release(100);
  EXPECT_EQ(resumed, 2) << "each once";
  budget.WhenRoom([&] { ++resumed; });
  EXPECT_EQ(resumed, 3) << "at once when there is room";

  MemoryBudget unbounded(0);
  unbounded.Add(size_t(1) << 40);
  EXPECT_FALSE(unbounded.Spent());
}

TEST(MemoryBudgetTest, AHolderCountsOnlyWhatPassesItsAllowanceInWholeSteps) {
  MemoryBudget budget(size_t(1) << 30);
  BudgetShare share;
  constexpr size_t kA = BudgetShare::kAllowance;
  constexpr size_t kS = BudgetShare::kStep;
  struct Case {
    size_t held;
    size_t counted;
  } const cases[] = {
      {0, 0}, {kA, 0}, {kA + 1, kS}, {kA + kS, kS}, {kA + kS + 1, 2 * kS}, {10, 0},
  };
  for (const Case& c : cases) {
    share.Set(budget, c.held);
    EXPECT_EQ(budget.used(), c.counted) << c.held;
  }
}

class BudgetSessionTest : public ServerTest {
 protected:
  void SetUp() override {
    options().rate = 0;
    options().memory_budget = 350 * 1000;
    AddUser(1, "ann");
    AddUser(2, "bob");
    StoreContacts(1, 2);
  }
};

TEST_F(BudgetSessionTest, ASessionWhoseRequestsSpendTheBudgetWaitsUntilItIsDrained) {
  Client& ann = LogIn(1);
  ann.Take();
  // bob is offline: each 100 KB message waits in a storage job, which the
  // committer has not run yet.
  for (int i = 0; i < 6; ++i) {
    ann.Send(MainType::Chat, chat::kMessage, ChatPayload(1, 1, 2, std::string(100000, 'x')));
  }
  EXPECT_TRUE(ann.link->paused()) << "the fourth spent the budget";
  EXPECT_EQ(ann.link->held(), 2u) << "nothing read after it";
  EXPECT_GT(hub().budget().used(), options().memory_budget);
  Drain();  // the jobs are done, so there is room, so the rest is read
  EXPECT_FALSE(ann.link->paused());
  EXPECT_EQ(ann.link->held(), 0u);
  EXPECT_EQ(Only(ann.Take(), MainType::Chat, chat::kEvent).size(), 6u);
  EXPECT_EQ(storage().CountOutboxMessages(2), 6u);
  EXPECT_EQ(hub().budget().used(), 0u);
}

}  // namespace
}  // namespace vexa::server::testing
