// The little-endian coding of fixed-width integers: the exact bytes of each
// width, unaligned buffers, and writes that touch nothing beyond their width.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "port/coding.h"

namespace vexa::port {
namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Each value is written at an odd offset of a buffer filled with 0xAA, so a
// write that needs alignment, or one that spills past its width, shows.
TEST(CodingTest, EachWidthIsItsBytesLeastSignificantFirst) {
  struct Case {
    uint64_t value;
    const char* fixed16;
    const char* fixed32;
    const char* fixed64;
  };
  const Case cases[] = {
      {0, "0000", "00000000", "0000000000000000"},
      {1, "0100", "01000000", "0100000000000000"},
      {0x0102030405060708, "0807", "08070605", "0807060504030201"},
      {0x8000000080008000, "0080", "00800080", "0080008000000080"},
      {~uint64_t{0}, "ffff", "ffffffff", "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed64);
    uint8_t buffer[11];

    std::memset(buffer, 0xAA, sizeof(buffer));
    EncodeFixed16(buffer + 1, static_cast<uint16_t>(c.value));
    EXPECT_EQ(Hex(buffer, 4), std::string("aa") + c.fixed16 + "aa");
    EXPECT_EQ(DecodeFixed16(buffer + 1), static_cast<uint16_t>(c.value));

    std::memset(buffer, 0xAA, sizeof(buffer));
    EncodeFixed32(buffer + 1, static_cast<uint32_t>(c.value));
    EXPECT_EQ(Hex(buffer, 6), std::string("aa") + c.fixed32 + "aa");
    EXPECT_EQ(DecodeFixed32(buffer + 1), static_cast<uint32_t>(c.value));

    std::memset(buffer, 0xAA, sizeof(buffer));
    EncodeFixed64(buffer + 1, c.value);
    EXPECT_EQ(Hex(buffer, 10), std::string("aa") + c.fixed64 + "aa");
    EXPECT_EQ(DecodeFixed64(buffer + 1), c.value);
  }
}

}  // namespace
}  // namespace vexa::port
