// The login throttle: per pair (tight, growing), per address (loose), per
// account across addresses (growing, never holding up a clean address),
// attempts counted while under way, forgetting, the administration's
// clears, and the bound on its memory.
#include <gtest/gtest.h>

#include <string>

#include "server/core/login_guard.h"
#include "tests/server/server_fixture.h"

namespace vexa::server {
namespace {

using std::chrono::seconds;
using testing::ManualClock;
using Throttle = LoginGuard::Throttle;
using Outcome = LoginGuard::Outcome;

class LoginGuardTest : public ::testing::Test {
 protected:
  // One whole attempt that fails; false when it was throttled instead.
  bool Fail(uint32_t user, const std::string& address) {
    if (guard_.Begin(user, address) != Throttle::kNone) return false;
    guard_.Finish(user, address, Outcome::kRefused);
    return true;
  }
  void FailTimes(uint32_t user, const std::string& address, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(Fail(user, address)) << i;
  }
  // Begin, and if it may go on, Finish with `outcome`: what Begin said.
  Throttle Try(uint32_t user, const std::string& address, Outcome outcome = Outcome::kAccepted) {
    const Throttle throttle = guard_.Begin(user, address);
    if (throttle == Throttle::kNone) guard_.Finish(user, address, outcome);
    return throttle;
  }

  ManualClock clock_;
  LoginGuardOptions options_;  // the defaults the server runs with
  LoginGuard guard_{clock_, options_};
};

TEST_F(LoginGuardTest, FiveFailuresMakeThePairWaitAndNobodyElse) {
  FailTimes(1, "nat", 4);
  EXPECT_EQ(Try(1, "nat", Outcome::kRefused), Throttle::kNone) << "the fifth is still checked";
  EXPECT_EQ(guard_.Begin(1, "nat"), Throttle::kPair);
  // Behind the same address (a NAT, a cafe): every other account gets in.
  EXPECT_EQ(Try(2, "nat"), Throttle::kNone);
  // The user, from a machine that has not failed for the account, gets in.
  EXPECT_EQ(Try(1, "home"), Throttle::kNone);
}

TEST_F(LoginGuardTest, ThePairsWaitGrowsWithEachFurtherFailure) {
  FailTimes(1, "a", 5);
  int failures = 5;
  // The wait after the 5th failure, the 6th, ...: doubling up to 15 minutes.
  for (const int wait : {60, 120, 240, 480, 900, 900}) {
    SCOPED_TRACE(failures);
    clock_.Advance(seconds(wait - 1));
    EXPECT_EQ(guard_.Begin(1, "a"), Throttle::kPair);
    clock_.Advance(seconds(1));
    ASSERT_EQ(guard_.Begin(1, "a"), Throttle::kNone) << "the wait is over: one try";
    EXPECT_EQ(guard_.Begin(1, "a"), Throttle::kPair) << "one at a time";
    guard_.Finish(1, "a", Outcome::kRefused);
    ++failures;
  }
}

TEST_F(LoginGuardTest, AttemptsUnderWayCountSoThatABurstMeetsTheLimits) {
  struct Case {
    const char* what;
    bool same_account;
    bool same_address;
    int checked;  // of 200 sent at once
  } const cases[] = {
      {"one account from one address", true, true, 5},
      {"many accounts from one address", false, true, 100},
      {"one account from many addresses, each new to it", true, false, 200},
  };
  for (const Case& c : cases) {
    LoginGuard guard(clock_, options_);
    int checked = 0;
    for (uint32_t i = 0; i < 200; ++i) {
      const uint32_t user = c.same_account ? 1 : 100 + i;
      const std::string address = c.same_address ? "burst" : "host-" + std::to_string(i);
      if (guard.Begin(user, address) == Throttle::kNone) ++checked;
    }
    EXPECT_EQ(checked, c.checked) << c.what;
  }
}

TEST_F(LoginGuardTest, OneAddressSprayingAccountsWaitsAfterAHundredInFiveMinutes) {
  for (uint32_t user = 1; user <= 99; ++user) ASSERT_TRUE(Fail(user, "sprayer"));
  EXPECT_EQ(Try(1000, "sprayer"), Throttle::kNone) << "99: a crowd behind a NAT still works";
  ASSERT_TRUE(Fail(100, "sprayer"));
  EXPECT_EQ(guard_.Begin(1001, "sprayer"), Throttle::kAddress);
  EXPECT_EQ(Try(1001, "elsewhere"), Throttle::kNone);
  clock_.Advance(seconds(301));
  EXPECT_EQ(Try(1001, "sprayer"), Throttle::kNone);

  // Failures spread beyond the window do not add up.
  LoginGuard slow(clock_, options_);
  for (uint32_t user = 1; user <= 150; ++user) {
    ASSERT_EQ(slow.Begin(user, "slow"), Throttle::kNone) << user;
    slow.Finish(user, "slow", Outcome::kRefused);
    clock_.Advance(seconds(4));
  }
}

TEST_F(LoginGuardTest, AnAccountGuessedFromManyAddressesSlowsThemButNotTheUser) {
  // 20 guessers, each short of its pair's limit.
  for (int round = 0; round < 4; ++round) {
    for (int host = 0; host < 5; ++host) ASSERT_TRUE(Fail(7, "bot-" + std::to_string(host)));
  }
  EXPECT_EQ(guard_.Begin(7, "bot-0"), Throttle::kAccount);
  EXPECT_EQ(guard_.Begin(7, "bot-4"), Throttle::kAccount);
  EXPECT_EQ(Try(8, "bot-0"), Throttle::kNone) << "other accounts from those addresses";
  EXPECT_EQ(Try(7, "home"), Throttle::kNone) << "the user's own machine";

  // The wait grows with each further failure: 2 s, 4 s, 8 s ...
  int host = 1;
  for (const int wait : {2, 4, 8, 16}) {
    SCOPED_TRACE(wait);
    const std::string bot = "bot-" + std::to_string(host++);
    clock_.Advance(seconds(wait - 1));
    EXPECT_EQ(guard_.Begin(7, bot), Throttle::kAccount);
    clock_.Advance(seconds(1));
    ASSERT_EQ(guard_.Begin(7, bot), Throttle::kNone);
    EXPECT_EQ(guard_.Begin(7, "bot-0"), Throttle::kAccount) << "one guesser at a time";
    guard_.Finish(7, bot, Outcome::kRefused);
  }
  EXPECT_EQ(Try(7, "home"), Throttle::kNone) << "still";
}

TEST_F(LoginGuardTest, AnAcceptedLoginForgetsItsPairOnly) {
  LoginGuardOptions options;
  options.address_failures = 8;
  LoginGuard guard(clock_, options);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(guard.Begin(1, "a"), Throttle::kNone);
    guard.Finish(1, "a", Outcome::kRefused);
  }
  ASSERT_EQ(guard.Begin(1, "a"), Throttle::kNone);
  guard.Finish(1, "a", Outcome::kAccepted);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(guard.Begin(1, "a"), Throttle::kNone) << "the pair starts again: " << i;
    guard.Finish(1, "a", Outcome::kRefused);
  }
  EXPECT_EQ(guard.Begin(2, "a"), Throttle::kNone) << "the address has 7";
  guard.Finish(2, "a", Outcome::kRefused);
  EXPECT_EQ(guard.Begin(3, "a"), Throttle::kAddress) << "and the address kept its count: 8";
}

TEST_F(LoginGuardTest, UncheckedAttemptsCountNothingAndOldFailuresAreForgotten) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(guard_.Begin(1, "a"), Throttle::kNone);
    guard_.Finish(1, "a", Outcome::kUndecided);
  }
  FailTimes(1, "a", 5);
  EXPECT_EQ(guard_.Begin(1, "a"), Throttle::kPair);
  clock_.Advance(seconds(3599));
  FailTimes(2, "b", 4);
  clock_.Advance(seconds(1));
  EXPECT_EQ(Try(1, "a", Outcome::kRefused), Throttle::kNone) << "an hour on";
  FailTimes(1, "a", 4);
  EXPECT_EQ(guard_.Begin(1, "a"), Throttle::kPair) << "five anew";
  clock_.Advance(seconds(3601));
  FailTimes(2, "b", 4);
  EXPECT_EQ(Try(2, "b", Outcome::kRefused), Throttle::kNone) << "the four before were forgotten";
  EXPECT_EQ(guard_.Begin(2, "b"), Throttle::kPair);
}

TEST_F(LoginGuardTest, TheAdministrationClearsAnAccountOrAnAddress) {
  FailTimes(1, "a", 5);
  FailTimes(1, "b", 5);
  FailTimes(2, "a", 5);
  for (int host = 0; host < 20; ++host) Fail(3, "bot-" + std::to_string(host));
  ASSERT_EQ(guard_.Begin(3, "bot-0"), Throttle::kAccount);

  EXPECT_EQ(guard_.ClearAccount(1), 3u) << "the account and its two pairs";
  EXPECT_EQ(Try(1, "a"), Throttle::kNone);
  EXPECT_EQ(Try(1, "b"), Throttle::kNone);
  EXPECT_EQ(guard_.Begin(2, "a"), Throttle::kPair) << "another account's pair stays";

  EXPECT_EQ(guard_.ClearAddress("a"), 3u) << "the address and its pairs";
  EXPECT_EQ(Try(2, "a"), Throttle::kNone);
  guard_.ClearAccount(3);
  EXPECT_EQ(Try(3, "bot-0"), Throttle::kNone);
  EXPECT_EQ(guard_.ClearAccount(424242), 0u);
}

TEST(LoginGuardBoundTest, EachTableHoldsAtMostItsBoundAndRecentLocksHold) {
  ManualClock clock;
  LoginGuardOptions options;
  options.max_entries = 100;
  LoginGuard guard(clock, options);
  // Failures of 5000 accounts from 5000 addresses, one a second: an entry
  // is forgotten only when it is next looked at, so only the bound keeps
  // the tables small.
  for (uint32_t user = 0; user < 5000; ++user) {
    const std::string address = "spread-" + std::to_string(user);
    ASSERT_EQ(guard.Begin(user, address), Throttle::kNone);
    guard.Finish(user, address, Outcome::kRefused);
    clock.Advance(seconds(1));
    const LoginGuard::Sizes sizes = guard.sizes();
    ASSERT_LE(sizes.pairs, 100u) << user;
    ASSERT_LE(sizes.addresses, 100u) << user;
    ASSERT_LE(sizes.accounts, 100u) << user;
  }
  EXPECT_EQ(guard.sizes().pairs, 100u) << "full, not emptied";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(guard.Begin(424242, "attacker"), Throttle::kNone);
    guard.Finish(424242, "attacker", Outcome::kRefused);
  }
  for (uint32_t user = 5000; user < 5090; ++user) {
    guard.Begin(user, "other-" + std::to_string(user));
    guard.Finish(user, "other-" + std::to_string(user), Outcome::kRefused);
  }
  EXPECT_EQ(guard.Begin(424242, "attacker"), Throttle::kPair) << "the latest stay";

  // Attempts under way are never dropped, or a flood of other keys would
  // let a burst through.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(guard.Begin(77, "slow"), Throttle::kNone);
  for (uint32_t user = 6000; user < 6500; ++user) {
    guard.Begin(user, "flood-" + std::to_string(user));
    guard.Finish(user, "flood-" + std::to_string(user), Outcome::kUndecided);
  }
  EXPECT_EQ(guard.Begin(77, "slow"), Throttle::kPair) << "five still under way";
}

}  // namespace
}  // namespace vexa::server
