// The wire framing of the transport, free of any socket so that the client
// socket and a server can share it: the frame header encoder and the frame
// decoder that turns a byte stream into whole messages.
//
// A frame is the 12-byte PacketHeader followed by its payload, all fields
// little-endian. The sender stamps the two reserved words, which belong to the
// transport: reserved0 carries the payload length and reserved1 the magic
// value kFrameMagic. A receiver rejects a frame with another magic or with a
// length above its limit, and does so as soon as the 12 header bytes are in.
#ifndef VEXA_SOCKHUB_FRAME_CODEC_H_
#define VEXA_SOCKHUB_FRAME_CODEC_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vexa/packet.h"

namespace sockhub {

// The bytes "SHB1" as a little-endian u32. Any other value in reserved1 means
// the peer does not speak this framing, or the stream lost its alignment.
inline constexpr uint32_t kFrameMagic = 0x31424853u;
inline constexpr size_t kFrameHeaderSize = sizeof(PacketHeader);
// The largest payload the client registers; also the default limit.
inline constexpr uint32_t kDefaultMaxPayload = 102400;

// Writes the wire form of a header for a payload of `length` bytes into `out`
// (kFrameHeaderSize bytes). The reserved words of `header` are ignored: they
// are replaced by the length and the magic.
void EncodeFrameHeader(const PacketHeader& header, uint32_t length, uint8_t* out);

// Appends one whole frame to `out`. `payload` may be null when `length` is 0.
void AppendFrame(std::vector<uint8_t>& out, const PacketHeader& header, const void* payload,
                 uint32_t length);

// Reads a header from its wire form (kFrameHeaderSize bytes).
PacketHeader DecodeFrameHeader(const uint8_t* in);

enum class DecodeStatus {
  kOk,        // every byte was consumed; an incomplete frame may be held back
  kStopped,   // the handler asked to stop; the remaining bytes were not read
  kBadMagic,  // a header carried another magic value
  kTooLarge,  // a header declared a payload above the limit
};

// Feed it the bytes of one stream in any pieces; it calls the handler once per
// whole frame, in stream order. A frame that lies whole inside the fed bytes
// is handed over in place, without a copy; only a frame split across feeds is
// gathered in the decoder's own buffer, which never grows past one frame.
//
// After any status but kOk the stream is unusable and Feed keeps returning
// that status until Reset.
class FrameDecoder {
 public:
  explicit FrameDecoder(uint32_t max_payload = kDefaultMaxPayload) : max_payload_(max_payload) {}

  uint32_t max_payload() const { return max_payload_; }

  // The handler is called as
  //   bool handler(const PacketHeader& header, const uint8_t* payload, uint32_t length)
  // and returns false to stop decoding. The payload pointer is never null (also
  // for an empty payload) and stays valid only during the call. The header is
  // as received, with the length and the magic in its reserved words.
  template <typename Handler>
  DecodeStatus Feed(const void* data, size_t size, Handler&& handler);

  // Forgets any partial frame and any error: the start of a new stream.
  void Reset() {
    partial_.clear();
    status_ = DecodeStatus::kOk;
  }

  // Bytes of an incomplete frame held back from earlier feeds.
  size_t buffered() const { return partial_.size(); }

 private:
  // Validates a complete header in wire form; on failure records the status.
  bool CheckHeader(const uint8_t* wire, uint32_t* length);

  uint32_t max_payload_;
  DecodeStatus status_ = DecodeStatus::kOk;
  // The head of the frame being gathered: its header once it has all 12
  // bytes, then its payload bytes as they come.
  std::vector<uint8_t> partial_;
};

template <typename Handler>
DecodeStatus FrameDecoder::Feed(const void* data, size_t size, Handler&& handler) {
  if (status_ != DecodeStatus::kOk) return status_;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const uint8_t* const end = in + size;

  // First finish the frame that an earlier feed left incomplete.
  if (!partial_.empty()) {
    if (partial_.size() < kFrameHeaderSize) {
      const size_t take = std::min(kFrameHeaderSize - partial_.size(), size_t(end - in));
      partial_.insert(partial_.end(), in, in + take);
      in += take;
      if (partial_.size() < kFrameHeaderSize) return status_;
      uint32_t length = 0;
      if (!CheckHeader(partial_.data(), &length)) return status_;
      partial_.reserve(kFrameHeaderSize + length);
    }
    const uint32_t length = DecodeFrameHeader(partial_.data()).reserved0;
    const size_t have = partial_.size() - kFrameHeaderSize;
    const size_t take = std::min(size_t(length) - have, size_t(end - in));
    partial_.insert(partial_.end(), in, in + take);
    in += take;
    if (partial_.size() < kFrameHeaderSize + length) return status_;
    const PacketHeader header = DecodeFrameHeader(partial_.data());
    const bool go_on = handler(header, partial_.data() + kFrameHeaderSize, length);
    partial_.clear();
    if (!go_on) return status_ = DecodeStatus::kStopped;
  }

  // Then every frame that lies whole in the new bytes, in place.
  while (size_t(end - in) >= kFrameHeaderSize) {
    uint32_t length = 0;
    if (!CheckHeader(in, &length)) return status_;
    if (size_t(end - in) - kFrameHeaderSize < length) break;
    const PacketHeader header = DecodeFrameHeader(in);
    const uint8_t* payload = in + kFrameHeaderSize;
    in = payload + length;
    if (!handler(header, payload, length)) return status_ = DecodeStatus::kStopped;
  }

  // Keep the incomplete tail. Its header, if whole, was checked above.
  if (in != end) {
    if (size_t(end - in) >= kFrameHeaderSize) {
      partial_.reserve(kFrameHeaderSize + DecodeFrameHeader(in).reserved0);
    }
    partial_.assign(in, end);
  }
  return status_;
}

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_FRAME_CODEC_H_
