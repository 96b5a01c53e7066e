// The wire framing of the transport, free of any socket so that the client
// socket and a server share one definition of it: the frame header encoder and
// the frame decoder that turns a byte stream into whole messages. Built as the
// static library sockhub_codec, which needs nothing but the public headers
// and port/secure_wipe.h.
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

#include "port/secure_wipe.h"
#include "vexa/packet.h"
#include "wire/limits.h"

namespace sockhub {

// The bytes "SHB1" as a little-endian u32. Any other value in reserved1 means
// the peer does not speak this framing, or the stream lost its alignment.
inline constexpr uint32_t kFrameMagic = 0x31424853u;
inline constexpr size_t kFrameHeaderSize = sizeof(PacketHeader);
// The largest payload the client registers (the protocol's limit); also the
// default limit.
inline constexpr uint32_t kDefaultMaxPayload = vexa::wire::kMaxPayload;

// The login request, Account/1: the one frame whose payload carries a secret
// (the password), and so the one the transport wipes wherever it kept it.
inline constexpr uint16_t kLoginSubType = 1;
inline bool IsLoginFrame(const PacketHeader& header) {
  return header.mainType == MainType::Account && header.subType == kLoginSubType;
}

// Writes the wire form of a header for a payload of `length` bytes into `out`
// (kFrameHeaderSize bytes). The reserved words of `header` are ignored: they
// are replaced by the length and the magic.
void EncodeFrameHeader(const PacketHeader& header, uint32_t length, uint8_t* out);

// Appends one whole frame to `out`. `payload` may be null when `length` is 0.
// Throws std::bad_alloc if `out` cannot grow; `out` is then unchanged in size.
// Any allocator (a server may keep what it sends in wiping storage).
template <typename Allocator>
void AppendFrame(std::vector<uint8_t, Allocator>& out, const PacketHeader& header,
                 const void* payload, uint32_t length) {
  const size_t at = out.size();
  // Grown first (geometrically, as push_back would), so that a failure leaves
  // `out` as it was.
  const size_t need = at + kFrameHeaderSize + length;
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  out.resize(at + kFrameHeaderSize);
  EncodeFrameHeader(header, length, out.data() + at);
  if (length != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    out.insert(out.end(), bytes, bytes + length);
  }
}

// Reads a header from its wire form (kFrameHeaderSize bytes).
PacketHeader DecodeFrameHeader(const uint8_t* in);

enum class DecodeStatus {
  kOk,        // every byte fed was taken; an incomplete last frame is held back
  kStopped,   // the handler asked to stop; the bytes after its frame were not read
  kBadMagic,  // a header carried another magic value
  kTooLarge,  // a header declared a payload above the limit
};

// What one call of FrameDecoder::Feed did with the bytes it was given.
struct FeedResult {
  DecodeStatus status = DecodeStatus::kOk;
  // How many of the bytes given to this call the decoder is done with, from
  // the first: [data, data + consumed) need never be fed again and
  // [data + consumed, data + size) were neither read nor kept.
  // - kOk: all of them (consumed == size).
  // - kStopped: up to the end of the frame whose handler returned false.
  // - kBadMagic, kTooLarge: up to the first byte of the bad header, or 0 if
  //   that header began in an earlier call.
  size_t consumed = 0;
};

// Decodes one stream of frames, fed to it in pieces of any size, in the manner
// of a reader that never touches a socket: the caller reads the bytes however
// it likes and feeds them in stream order; the decoder calls a handler once
// per whole frame, in stream order.
//
// Memory: a frame that lies whole inside one call's bytes is handed over in
// place, without a copy. Only a frame split across calls is gathered in the
// decoder's own buffer, which never holds more than one frame (at most
// kFrameHeaderSize + max_payload() bytes). The decoder keeps no pointer to
// the caller's bytes after Feed returns, so the caller may reuse them at once.
//
// Pausing: a handler that returns false stops the decoding right after its
// frame. Feed then returns kStopped with the count of bytes consumed; the
// decoder holds no partial frame and is ready to go on. To resume, feed the
// bytes from data + consumed on (now or later, in one piece or more) before
// any newer bytes: nothing of the stream is lost. This is how a reader applies
// back-pressure (a server whose reply queue is full, a client whose user
// closed the connection) without a copy of its own.
//
// Errors: after kBadMagic or kTooLarge the stream has lost its framing and
// cannot be continued. Every later Feed returns the same status with
// consumed 0, until Reset.
//
// Threads: a decoder serves one stream and is used by one thread at a time.
// The handler must not call Feed or Reset on the decoder that called it.
class FrameDecoder {
 public:
  explicit FrameDecoder(uint32_t max_payload = kDefaultMaxPayload) : max_payload_(max_payload) {}

  uint32_t max_payload() const { return max_payload_; }

  // The handler is called as
  //   bool handler(const PacketHeader& header, const uint8_t* payload, uint32_t length)
  // and returns false to stop after this frame. The payload pointer is never
  // null (also for an empty payload) and points either into the fed bytes or
  // into the decoder's buffer: it is valid only during the call. The header is
  // as received, with the length in reserved0 and the magic in reserved1.
  // An exception from the handler leaves the decoder as if the handler had
  // returned false, and propagates; the caller then cannot know how much was
  // consumed, so it should Reset or give up the stream.
  //
  // Throws std::bad_alloc if a split frame cannot be gathered. How much was
  // consumed is then unknown: Reset before feeding this decoder again.
  template <typename Handler>
  FeedResult Feed(const void* data, size_t size, Handler&& handler);

  // Forgets any partial frame and any error: the start of a new stream.
  void Reset() {
    vexa::port::SecureWipe(partial_.data(), partial_.size());
    partial_.clear();
    status_ = DecodeStatus::kOk;
  }

  // Bytes of an incomplete frame held back from earlier feeds.
  size_t buffered() const { return partial_.size(); }
  // Bytes of memory the decoder holds for gathering: at most one frame while
  // one is being gathered, at most 16 KiB between frames.
  size_t held_capacity() const { return partial_.capacity(); }
  // The error the stream ended with, or kOk (a stop is not remembered).
  DecodeStatus status() const { return status_; }

 private:
  // Validates a complete header in wire form; on failure records the status.
  bool CheckHeader(const uint8_t* wire, uint32_t* length);
  // After a gathered frame was handed over: empties (and wipes) the buffer,
  // and gives its memory back if one large frame made it grow past what is
  // worth keeping.
  void ReleasePartial();

  uint32_t max_payload_;
  DecodeStatus status_ = DecodeStatus::kOk;
  // The head of the frame being gathered: its header once it has all 12
  // bytes, then its payload bytes as they come. A login may be among them:
  // wiped when released.
  std::vector<uint8_t, vexa::port::WipingAllocator<uint8_t>> partial_;
};

template <typename Handler>
FeedResult FrameDecoder::Feed(const void* data, size_t size, Handler&& handler) {
  if (status_ != DecodeStatus::kOk) return {status_, 0};
  const uint8_t* const begin = static_cast<const uint8_t*>(data);
  const uint8_t* const end = begin + size;
  const uint8_t* in = begin;

  // First finish the frame that an earlier feed left incomplete.
  if (!partial_.empty()) {
    if (partial_.size() < kFrameHeaderSize) {
      const size_t take = std::min(kFrameHeaderSize - partial_.size(), size_t(end - in));
      partial_.insert(partial_.end(), in, in + take);
      in += take;
      if (partial_.size() < kFrameHeaderSize) return {status_, size};
      uint32_t length = 0;
      if (!CheckHeader(partial_.data(), &length)) return {status_, 0};
      partial_.reserve(kFrameHeaderSize + length);
    }
    const uint32_t length = DecodeFrameHeader(partial_.data()).reserved0;
    const size_t have = partial_.size() - kFrameHeaderSize;
    const size_t take = std::min(size_t(length) - have, size_t(end - in));
    partial_.insert(partial_.end(), in, in + take);
    in += take;
    if (partial_.size() < kFrameHeaderSize + length) return {status_, size};
    const PacketHeader header = DecodeFrameHeader(partial_.data());
    bool go_on = false;
    try {
      go_on = handler(header, partial_.data() + kFrameHeaderSize, length);
    } catch (...) {
      ReleasePartial();
      throw;
    }
    ReleasePartial();
    if (!go_on) return {DecodeStatus::kStopped, size_t(in - begin)};
  }

  // Then every frame that lies whole in the new bytes, in place.
  while (size_t(end - in) >= kFrameHeaderSize) {
    uint32_t length = 0;
    if (!CheckHeader(in, &length)) return {status_, size_t(in - begin)};
    if (size_t(end - in) - kFrameHeaderSize < length) break;
    const PacketHeader header = DecodeFrameHeader(in);
    const uint8_t* payload = in + kFrameHeaderSize;
    in = payload + length;
    if (!handler(header, payload, length)) return {DecodeStatus::kStopped, size_t(in - begin)};
  }

  // Keep the incomplete tail. Its header, if whole, was checked above.
  if (in != end) {
    if (size_t(end - in) >= kFrameHeaderSize) {
      partial_.reserve(kFrameHeaderSize + DecodeFrameHeader(in).reserved0);
    }
    partial_.assign(in, end);
  }
  return {status_, size};
}

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_FRAME_CODEC_H_
