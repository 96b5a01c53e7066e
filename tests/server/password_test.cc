// Password hashing and checking, and the decoy that unknown users are
// checked against.
#include <gtest/gtest.h>

#include "server/password.h"

namespace vexa::server {
namespace {

TEST(PasswordTest, OnlyTheSamePasswordMatches) {
  const PasswordRecord record = HashPassword("correct horse", 1000);
  EXPECT_EQ(record.iterations, 1000u);
  EXPECT_TRUE(VerifyPassword("correct horse", record));
  for (const char* other : {"correct hors", "correct horse ", "Correct horse", ""}) {
    EXPECT_FALSE(VerifyPassword(other, record)) << other;
  }
}

TEST(PasswordTest, EachHashHasItsOwnSaltAndItsIterationCount) {
  const PasswordRecord a = HashPassword("same", 1000);
  const PasswordRecord b = HashPassword("same", 1000);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);
  // The count stored with the hash is the one used to check it.
  PasswordRecord changed = a;
  changed.iterations = 1001;
  EXPECT_FALSE(VerifyPassword("same", changed));
  PasswordRecord none = a;
  none.iterations = 0;
  EXPECT_FALSE(VerifyPassword("same", none)) << "a record without iterations never matches";
}

TEST(PasswordTest, NewPasswordsGetTheFullCountAndTheDecoyMatchesNothing) {
  EXPECT_GE(kPasswordIterations, 100000u);
  EXPECT_EQ(HashPassword("x").iterations, kPasswordIterations);
  EXPECT_EQ(DecoyPassword().iterations, kPasswordIterations) << "costs what a real check costs";
  EXPECT_FALSE(VerifyPassword("", DecoyPassword()));
  EXPECT_FALSE(VerifyPassword("password", DecoyPassword()));
}

}  // namespace
}  // namespace vexa::server
