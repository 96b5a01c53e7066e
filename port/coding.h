// Fixed-width little-endian integers in byte buffers: the byte order of every
// record, wire payload and frame header. The buffers need no alignment, and
// the code is the same on every host byte order. Header only; no OS calls.
#ifndef VEXA_PORT_CODING_H_
#define VEXA_PORT_CODING_H_

#include <cstdint>

namespace vexa::port {

// Each Encode writes exactly its width in bytes at dst; each Decode reads
// exactly its width at src. A signed field is the two's-complement bits of
// its unsigned width: cast at the call.

constexpr void EncodeFixed16(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void EncodeFixed32(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
  dst[2] = static_cast<uint8_t>(value >> 16);
  dst[3] = static_cast<uint8_t>(value >> 24);
}

constexpr void EncodeFixed64(uint8_t* dst, uint64_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<uint32_t>(value >> 32));
}

constexpr uint16_t DecodeFixed16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | src[1] << 8);
}

constexpr uint32_t DecodeFixed32(const uint8_t* src) {
  return static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
         static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
}

constexpr uint64_t DecodeFixed64(const uint8_t* src) {
  return static_cast<uint64_t>(DecodeFixed32(src)) | static_cast<uint64_t>(DecodeFixed32(src + 4))
                                                         << 32;
}

}  // namespace vexa::port

#endif  // VEXA_PORT_CODING_H_
