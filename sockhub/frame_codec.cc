// The frame header's wire form, the decoder's header check and its buffer.
#include "sockhub/frame_codec.h"

#include <algorithm>

#include "port/coding.h"

namespace sockhub {

namespace {
using vexa::port::DecodeFixed16;
using vexa::port::DecodeFixed32;
using vexa::port::EncodeFixed16;
using vexa::port::EncodeFixed32;

// The buffer a gathered frame leaves behind is kept for the next one only up
// to this size, so that one large frame does not pin its memory for the life
// of the stream (a server holds one decoder per session).
constexpr size_t kKeepPartialCapacity = 16 * 1024;
}  // namespace

void EncodeFrameHeader(const PacketHeader& header, uint32_t length, uint8_t* out) {
  EncodeFixed32(out + 0, length);
  EncodeFixed32(out + 4, kFrameMagic);
  EncodeFixed16(out + 8, header.mainType);
  EncodeFixed16(out + 10, header.subType);
}

PacketHeader DecodeFrameHeader(const uint8_t* in) {
  PacketHeader header;
  header.reserved0 = DecodeFixed32(in + 0);
  header.reserved1 = DecodeFixed32(in + 4);
  header.mainType = DecodeFixed16(in + 8);
  header.subType = DecodeFixed16(in + 10);
  return header;
}

bool FrameDecoder::CheckHeader(const uint8_t* wire, uint32_t* length) {
  if (DecodeFixed32(wire + 4) != kFrameMagic) {
    status_ = DecodeStatus::kBadMagic;
    return false;
  }
  *length = DecodeFixed32(wire);
  if (*length > max_payload_) {
    status_ = DecodeStatus::kTooLarge;
    return false;
  }
  return true;
}

void FrameDecoder::ReleasePartial() {
  if (partial_.capacity() > kKeepPartialCapacity) {
    decltype(partial_)().swap(partial_);
  } else {
    vexa::port::SecureWipe(partial_.data(), partial_.size());
    partial_.clear();
  }
}

}  // namespace sockhub
