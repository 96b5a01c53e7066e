// MD5 against the test suite of RFC 1321, appendix A.5.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "port/env.h"

namespace vexa::port {
namespace {

// Turns a digest into the lowercase hex text that the expected values are written in, so that each
// case hashes one input into a 16-byte buffer and compares strings.
std::string Hex(const uint8_t digest[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    // The width of two keeps a leading zero: the byte 0x0c that opens the digest of "a" prints as
    // "0c", not "c". The buffer of three holds both digits and the terminator.
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    out += two;
  }
  return out;
}

TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    uint8_t digest[16];
    // The length comes from the text up to its terminator, so inputs of this table cannot contain
    // zero bytes. The last two are 62 and 80 bytes long and need a second 64-byte block.
    Md5(c.input, std::string(c.input).size(), digest);
    EXPECT_EQ(Hex(digest), c.digest) << "input \"" << c.input << "\"";
  }
}

TEST(Md5Test, BinaryInputWithZeroBytes) {
  // The user directory of account 1 hashes the little-endian bytes 01 00 00 00.
  const uint8_t one[4] = {1, 0, 0, 0};
  uint8_t digest[16];
  // The explicit length makes the three zero bytes count; as a C string this input would end after
  // one byte.
  Md5(one, sizeof(one), digest);
  EXPECT_EQ(Hex(digest), "4352d88a78aa39750bf70cd6f27bcaa5");
}

}  // namespace
}  // namespace vexa::port
