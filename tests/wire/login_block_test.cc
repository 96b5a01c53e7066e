// The login block against byte images: what EncodeLogin writes and what
// DecodeLogin reads back, with passwords at and past the field's limit.
#include "wire/login_block.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::wire {
namespace {

std::string Zeros(size_t n) {
  return std::string(n, '\0');
}

// The block's bytes, as a string for comparison and printing.
std::string Image(const LoginData& login) {
  return std::string(reinterpret_cast<const char*>(login.bytes), sizeof(login.bytes));
}

TEST(LoginBlockTest, EncodesTheIdThePasswordFieldAndTheVersion) {
  const std::string p63(63, 'a');
  const struct {
    const char* name;
    uint32_t user;
    std::string password;
    uint32_t version;
    std::string image;
  } cases[] = {
      {"a short password", 0x01020304, "pw", 1,
       std::string("\x04\x03\x02\x01", 4) + "pw" + Zeros(62) + std::string("\x01\0\0\0", 4)},
      {"no password", 7, "", 0xA0B0C0D0,
       std::string("\x07\0\0\0", 4) + Zeros(64) + std::string("\xD0\xC0\xB0\xA0", 4)},
      {"63 bytes, kept whole", 1, p63, 1,
       std::string("\x01\0\0\0", 4) + p63 + Zeros(1) + std::string("\x01\0\0\0", 4)},
      {"64 bytes, cut to 63 so the field keeps its NUL", 1, p63 + "b", 1,
       std::string("\x01\0\0\0", 4) + p63 + Zeros(1) + std::string("\x01\0\0\0", 4)},
      {"far past the field, the version untouched", 1, std::string(200, 'c'), 2,
       std::string("\x01\0\0\0", 4) + std::string(63, 'c') + Zeros(1) +
           std::string("\x02\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.image.size(), kLoginSize);
    EXPECT_EQ(Image(EncodeLogin(c.user, c.password, c.version)), c.image);
  }
}

TEST(LoginBlockTest, TheVersionIsTheClientsUnlessGiven) {
  EXPECT_EQ(Image(EncodeLogin(5, "x")).substr(kLoginVersionOffset), std::string("\x01\0\0\0", 4));
}

TEST(LoginBlockTest, DecodesAFieldWithATerminatorAndRefusesOneWithout) {
  const struct {
    const char* name;
    std::string image;
    bool whole;
    uint32_t user;
    std::string password;
    uint32_t version;
  } cases[] = {
      {"an ordinary block",
       std::string("\x04\x03\x02\x01", 4) + "secret" + Zeros(58) + std::string("\x09\0\0\0", 4),
       true, 0x01020304, "secret", 9},
      {"bytes after the terminator are not the password",
       std::string("\x01\0\0\0", 4) + std::string("ab\0cd", 5) + Zeros(59) +
           std::string("\x01\0\0\0", 4),
       true, 1, "ab", 1},
      {"an empty password", Zeros(4) + Zeros(64) + Zeros(4), true, 0, "", 0},
      {"63 bytes and the terminator last",
       std::string("\x02\0\0\0", 4) + std::string(63, 'q') + Zeros(1) + Zeros(4), true, 2,
       std::string(63, 'q'), 0},
      {"64 bytes and no terminator",
       std::string("\x03\0\0\0", 4) + std::string(64, 'p') + std::string("\x01\0\0\0", 4), false, 3,
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.image.size(), kLoginSize);
    LoginFields fields;
    EXPECT_EQ(DecodeLogin(reinterpret_cast<const uint8_t*>(c.image.data()), &fields), c.whole);
    EXPECT_EQ(fields.user, c.user);
    EXPECT_EQ(fields.password, c.password);
    EXPECT_EQ(fields.version, c.version);
  }
}

TEST(LoginBlockTest, WhatIsEncodedDecodesToTheSameFields) {
  const LoginData login = EncodeLogin(0xFFFFFFFF, "pa ss", 0x12345678);
  LoginFields fields;
  ASSERT_TRUE(DecodeLogin(login.bytes, &fields));
  EXPECT_EQ(fields.user, 0xFFFFFFFFu);
  EXPECT_EQ(fields.password, "pa ss");
  EXPECT_EQ(fields.version, 0x12345678u);
}

}  // namespace
}  // namespace vexa::wire
