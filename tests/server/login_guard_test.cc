// Failed logins counted per account and per address, the lock and its end.
#include <gtest/gtest.h>

#include "server/login_guard.h"
#include "tests/server/server_fixture.h"

namespace vexa::server {
namespace {

using std::chrono::seconds;
using testing::ManualClock;

// Checks which failure brings a lock, what the lock covers and when it ends. The fixture feeds
// failures to one guard and then asks Allowed; time passes only when a test advances the manual
// clock, so window and lock lengths are tested without waiting. The last test builds its own guard
// to set a small entry limit.
class LoginGuardTest : public ::testing::Test {
 protected:
  void Fail(uint32_t user, const std::string& address, int times) {
    for (int i = 0; i < times; ++i) guard_.RecordFailure(user, address);
  }
  // Clock and options come before the guard, since members are initialized in declaration order
  // and the guard's initializer uses both.
  ManualClock clock_;
  LoginGuardOptions options_;  // 5 a minute, then 5 minutes
  LoginGuard guard_{clock_, options_};
};

TEST_F(LoginGuardTest, FiveFailuresLockTheAccountAndTheAddress) {
  Fail(1, "a", 4);
  EXPECT_TRUE(guard_.Allowed(1, "a"));
  Fail(1, "a", 1);
  EXPECT_FALSE(guard_.Allowed(1, "a"));
  EXPECT_FALSE(guard_.Allowed(1, "b")) << "the account, from anywhere";
  EXPECT_FALSE(guard_.Allowed(2, "a")) << "anything from the address";
  EXPECT_TRUE(guard_.Allowed(2, "b"));
}

TEST_F(LoginGuardTest, GuessesSpreadOverAccountsOrAddressesAreCountedToo) {
  for (uint32_t user = 10; user < 15; ++user) Fail(user, "guesser", 1);
  EXPECT_FALSE(guard_.Allowed(99, "guesser")) << "one address trying many accounts";
  for (int i = 0; i < 5; ++i) Fail(7, "host" + std::to_string(i), 1);
  EXPECT_FALSE(guard_.Allowed(7, "elsewhere")) << "one account tried from many addresses";
}

TEST_F(LoginGuardTest, TheWindowAndTheLockEnd) {
  Fail(1, "a", 4);
  clock_.Advance(seconds(61));
  Fail(1, "a", 4);
  EXPECT_TRUE(guard_.Allowed(1, "a")) << "the first four fell out of the window";
  Fail(1, "a", 1);
  EXPECT_FALSE(guard_.Allowed(1, "a"));
  // The lock fell at second 61, so 299 seconds later it still holds, and 301 is past its five
  // minutes.
  clock_.Advance(seconds(299));
  EXPECT_FALSE(guard_.Allowed(1, "a"));
  clock_.Advance(seconds(2));
  EXPECT_TRUE(guard_.Allowed(1, "a"));
}

TEST_F(LoginGuardTest, SuccessClearsTheAccountButNotTheAddress) {
  Fail(1, "a", 4);
  guard_.RecordSuccess(1);
  Fail(1, "b", 4);
  EXPECT_TRUE(guard_.Allowed(1, "b")) << "the account's count started again";
  Fail(2, "a", 1);
  EXPECT_FALSE(guard_.Allowed(3, "a")) << "the address still had its four";
}

TEST(LoginGuardBoundTest, MemoryIsBoundedAndRecentLocksHold) {
  ManualClock clock;
  LoginGuardOptions options;
  options.max_entries = 100;
  LoginGuard guard(clock, options);
  // Each account and address fails just once, so none reaches five, while 10000 distinct keys go
  // far beyond the limit of 100.
  for (uint32_t user = 0; user < 5000; ++user) {
    guard.RecordFailure(user, "spread-" + std::to_string(user));
    clock.Advance(seconds(1));
  }
  for (int i = 0; i < 5; ++i) guard.RecordFailure(424242, "attacker");
  EXPECT_FALSE(guard.Allowed(424242, "attacker"));
}

}  // namespace
}  // namespace vexa::server
