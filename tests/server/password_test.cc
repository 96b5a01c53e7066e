// Password hashing and checking, and the decoy that unknown users are
// checked against: the derivation against published PBKDF2-HMAC-SHA256
// results, and a record as the server stores it today, which must go on
// verifying so that existing databases keep working.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/password_hash.h"

namespace vexa::server {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(PasswordTest, TheDerivationGivesThePublishedResults) {
  using namespace std::string_view_literals;
  const struct {
    const char* source;
    std::string_view password, salt;
    uint32_t iterations;
    const char* key;  // its length is the length asked for
  } cases[] = {
      // RFC 7914 (scrypt), section 11, "Test Vectors for PBKDF2 with
      // HMAC-SHA-256": two 64-byte keys, so two blocks of output each.
      {"RFC 7914 section 11, first", "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"RFC 7914 section 11, second", "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // CPython, Lib/test/test_hashlib.py, class KDFTests:
      // pbkdf2_test_vectors with pbkdf2_results["sha256"] (the inputs of
      // RFC 6070, with SHA-256 results).
      {"CPython KDFTests, 1 iteration", "password", "salt", 1,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"CPython KDFTests, 2 iterations", "password", "salt", 2,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"CPython KDFTests, 4096 iterations", "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"CPython KDFTests, long password and salt, 40 bytes", "passwordPASSWORDpassword",
       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {"CPython KDFTests, NUL bytes inside, 16 bytes", "pass\0word"sv, "sa\0lt"sv, 4096,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::vector<uint8_t> expected = Hex(c.key);
    std::vector<uint8_t> key(expected.size());
    ASSERT_TRUE(DerivePasswordKey(c.password, Bytes(c.salt), c.iterations, key));
    EXPECT_EQ(key, expected);
  }
  std::vector<uint8_t> key(32);
  EXPECT_FALSE(DerivePasswordKey("password", Bytes("salt"), 0, key)) << "no iterations";
}

TEST(PasswordTest, ARecordStoredByTodaysServerStillVerifies) {
  // Made by `vexa-server user add --id 1001 --name ann` with the password
  // below, then read back with sqlite3: pw_iterations, pw_salt, pw_hash.
  const std::vector<uint8_t> salt = Hex("3e08bd5c4c47980473aa097a20dd6011");
  const std::vector<uint8_t> hash =
      Hex("cf8d363b065589c32ad587d95d82409e7249237afcb422878d4674fe70b6cb96");
  PasswordRecord stored;
  stored.iterations = 100000;
  ASSERT_EQ(salt.size(), stored.salt.size());
  ASSERT_EQ(hash.size(), stored.hash.size());
  std::copy(salt.begin(), salt.end(), stored.salt.begin());
  std::copy(hash.begin(), hash.end(), stored.hash.begin());
  EXPECT_TRUE(VerifyPassword("correct horse battery staple", stored));
  EXPECT_FALSE(VerifyPassword("correct horse battery stapler", stored));

  // New records are made the same way: the derivation above over their salt.
  const PasswordRecord fresh = HashPassword("correct horse battery staple", 1000);
  std::vector<uint8_t> key(fresh.hash.size());
  ASSERT_TRUE(DerivePasswordKey("correct horse battery staple", fresh.salt, 1000, key));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), fresh.hash.begin()));
}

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
