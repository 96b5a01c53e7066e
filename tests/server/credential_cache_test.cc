// The cache of verified credentials: which presentations hit (only the same
// user, password and stored record), its bounds (count, age) and Forget; and
// through the login: a re-login skips the hash, a wrong password never hits,
// a changed password or the administration's change ends the entry, the
// throttle comes first, and capacity 0 turns it off.
#include "server/core/credential_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "server/admin/admin.h"
#include "server/core/password_hash.h"
#include "tests/server/server_fixture.h"

namespace vexa::server::testing {
namespace {

PasswordRecord Record(const std::string& password) {
  return HashPassword(password, 1000);
}

TEST(CredentialCacheTest, OnlyTheSameUserPasswordAndRecordHit) {
  ManualClock clock;
  CredentialCache cache(clock, CredentialCacheOptions{});
  const PasswordRecord record = Record("secret");
  PasswordRecord same_password_new_salt = Record("secret");
  PasswordRecord other_iterations = record;
  other_iterations.iterations += 1;
  cache.Remember(7, "secret", record);
  struct Case {
    const char* what;
    uint32_t user;
    std::string password;
    const PasswordRecord* record;
    bool hit;
  } const cases[] = {
      {"the same", 7, "secret", &record, true},
      {"a wrong password", 7, "Secret", &record, false},
      {"a prefix", 7, "secre", &record, false},
      {"a longer one", 7, "secret!", &record, false},
      {"a NUL more", 7, std::string("secret\0", 7), &record, false},
      {"the empty password", 7, "", &record, false},
      {"another user", 8, "secret", &record, false},
      {"the password set again (new salt)", 7, "secret", &same_password_new_salt, false},
      {"another iteration count", 7, "secret", &other_iterations, false},
      {"the same again after the misses", 7, "secret", &record, true},
  };
  uint64_t hits = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(cache.Matches(c.user, c.password, *c.record), c.hit) << c.what;
    hits += c.hit ? 1 : 0;
  }
  const CredentialCache::Stats stats = cache.stats();
  EXPECT_EQ(stats.hits, hits);
  EXPECT_EQ(stats.misses, std::size(cases) - hits);
  EXPECT_EQ(stats.entries, 1u) << "a miss makes no entry";
}

TEST(CredentialCacheTest, BoundedByCountAndAgeAndForgotten) {
  ManualClock clock;
  CredentialCacheOptions options;
  options.capacity = 2;
  options.max_age = std::chrono::seconds(100);
  CredentialCache cache(clock, options);
  const PasswordRecord record = Record("pw");
  cache.Remember(1, "pw", record);
  cache.Remember(2, "pw", record);
  EXPECT_TRUE(cache.Matches(1, "pw", record));  // 2 is now the one used longest ago
  cache.Remember(3, "pw", record);
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_TRUE(cache.Matches(1, "pw", record));
  EXPECT_FALSE(cache.Matches(2, "pw", record)) << "the one used longest ago went";
  EXPECT_TRUE(cache.Matches(3, "pw", record));

  cache.Forget(3);
  EXPECT_FALSE(cache.Matches(3, "pw", record)) << "forgotten";
  cache.Forget(99);  // nothing to forget
  EXPECT_EQ(cache.stats().entries, 1u);

  clock.Advance(std::chrono::seconds(99));
  EXPECT_TRUE(cache.Matches(1, "pw", record)) << "a use does not make it younger";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.Matches(1, "pw", record)) << "expired";
  EXPECT_EQ(cache.stats().entries, 0u) << "and gone";
  cache.Remember(1, "pw", record);
  EXPECT_TRUE(cache.Matches(1, "pw", record)) << "a new check makes a new entry";
}

TEST(CredentialCacheTest, CapacityZeroRemembersNothing) {
  ManualClock clock;
  CredentialCacheOptions options;
  options.capacity = 0;
  CredentialCache cache(clock, options);
  const PasswordRecord record = Record("pw");
  cache.Remember(1, "pw", record);
  EXPECT_FALSE(cache.enabled());
  EXPECT_FALSE(cache.Matches(1, "pw", record));
  EXPECT_EQ(cache.stats().entries, 0u);
}

// Through the login.
class CachedLoginTest : public ServerTest {
 protected:
  void SetUp() override {
    AddUser(1, "ann");
    AddUser(2, "bob");
  }
  uint32_t Attempt(uint32_t user, const std::string& password,
                   const std::string& address = "192.0.2.1") {
    Client& client = Connect(address);
    client.Send(MainType::Account, account::kLogin, LoginPayload(user, password));
    Drain();
    const std::vector<SentFrame> replies = Only(client.Take(), MainType::Account, account::kLogin);
    EXPECT_EQ(replies.size(), 1u);
    const uint32_t status = replies.empty() ? 99 : U32At(replies[0].payload, 0);
    client.link->Drop();
    Drain();
    return status;
  }
  CredentialCache::Stats Stats() { return hub().credential_cache().stats(); }
};

TEST_F(CachedLoginTest, AReLoginSkipsTheHashAndAWrongPasswordNeverHits) {
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 0u) << "the first login hashes";
  EXPECT_EQ(Stats().entries, 1u);
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 1u) << "the second does not";

  for (const std::string& wrong : {std::string("nope"), PasswordOf(1) + "x", PasswordOf(2)}) {
    EXPECT_EQ(Attempt(1, wrong), VexaLoginStatus::WrongCredentials) << wrong;
  }
  EXPECT_EQ(Attempt(2, PasswordOf(1)), VexaLoginStatus::WrongCredentials) << "ann's for bob";
  EXPECT_EQ(Attempt(77, PasswordOf(1)), VexaLoginStatus::WrongCredentials) << "an unknown user";
  EXPECT_EQ(Stats().hits, 1u) << "no wrong password hit";
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 2u) << "the right one still does";
}

TEST_F(CachedLoginTest, AChangedPasswordEndsTheEntryAtOnce) {
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  ASSERT_EQ(Stats().hits, 1u);
  // What `user passwd` does, with nothing telling the running server.
  std::string error;
  ASSERT_TRUE(ChangePassword(storage(), 1, "changed", &error)) << error;
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::WrongCredentials) << "the old one";
  EXPECT_EQ(Attempt(1, "changed"), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 1u) << "the new one hashed first";
  EXPECT_EQ(Attempt(1, "changed"), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 2u) << "then remembered";
  // The same password set again: a new salt, a new record, hashed again.
  ASSERT_TRUE(ChangePassword(storage(), 1, "changed", &error)) << error;
  EXPECT_EQ(Attempt(1, "changed"), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 2u);
}

TEST_F(CachedLoginTest, TheAdministrationsChangeForgetsTheUser) {
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Attempt(2, PasswordOf(2)), VexaLoginStatus::Accepted);
  hub().CredentialsChanged(1);
  EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Attempt(2, PasswordOf(2)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 1u) << "bob's entry stayed, ann's went";
}

TEST_F(CachedLoginTest, AThrottledAttemptIsRefusedWhateverTheCacheHolds) {
  EXPECT_EQ(Attempt(1, PasswordOf(1), "203.0.113.1"), VexaLoginStatus::Accepted);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Attempt(1, "guess", "203.0.113.1"), VexaLoginStatus::WrongCredentials);
  }
  const uint64_t looked_up = Stats().hits + Stats().misses;
  EXPECT_EQ(Attempt(1, PasswordOf(1), "203.0.113.1"), VexaLoginStatus::Throttled);
  EXPECT_EQ(Stats().hits + Stats().misses, looked_up) << "not even looked up";
  EXPECT_EQ(Attempt(1, PasswordOf(1), "203.0.113.2"), VexaLoginStatus::Accepted)
      << "from another address";
  EXPECT_EQ(Stats().hits, 1u);
}

TEST_F(CachedLoginTest, CapacityZeroTurnsItOff) {
  options().credential_cache.capacity = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt(1, PasswordOf(1)), VexaLoginStatus::Accepted);
  EXPECT_EQ(Stats().hits, 0u);
  EXPECT_EQ(Stats().entries, 0u);
}

}  // namespace
}  // namespace vexa::server::testing
