// The bytes of whole frames on their way out, and the wiping of the one kind
// that carries a secret: the login (Account/1), whose block holds the
// password. A login's bytes are wiped wherever the buffer would leave them:
// when it is emptied for refilling, when it grows (the old block is wiped
// before it is freed) and when it is given back. Other frames are not
// secret, and a second pass over every byte of bulk sends would cost a fifth
// of their throughput; only a small write is overwritten whole, for speed
// (see ClearWritten).
#ifndef VEXA_SOCKHUB_SEND_BUFFER_H_
#define VEXA_SOCKHUB_SEND_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/secure_wipe.h"
#include "sockhub/frame_codec.h"
#include "vexa/packet.h"

namespace sockhub {

// Not thread-safe: its owner (the send queue under its lock, or the I/O
// thread) serialises every call. Moves with swap, which carries the record
// of where the login bytes are along with them.
class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer() { WipeSecret(); }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  size_t capacity() const { return bytes_.capacity(); }

  // Appends one whole frame (see AppendFrame). Throws std::bad_alloc if the
  // buffer cannot grow; it is then unchanged.
  void Append(const PacketHeader& header, const void* payload, uint32_t length) {
    const size_t need = bytes_.size() + kFrameHeaderSize + length;
    if (holds_secret() && bytes_.capacity() < need) {
      // The vector would free its old block as it is; the login in it is
      // wiped first. Grown geometrically, as AppendFrame grows it.
      std::vector<uint8_t> grown;
      grown.reserve(std::max(need, 2 * bytes_.capacity()));
      grown.assign(bytes_.begin(), bytes_.end());
      const size_t begin = secret_begin_;
      const size_t end = secret_end_;
      WipeSecret();
      bytes_.swap(grown);
      secret_begin_ = begin;
      secret_end_ = end;
    }
    const size_t at = bytes_.size();
    AppendFrame(bytes_, header, payload, length);
    if (IsLoginFrame(header)) {
      if (!holds_secret()) secret_begin_ = at;
      secret_end_ = bytes_.size();
    }
  }

  // Empties the buffer for refilling, keeping its storage; a login in it is
  // wiped.
  void Clear() {
    WipeSecret();
    bytes_.clear();
  }

  // Clear, for the I/O thread once it has written the bytes out. A write of
  // at most kRewrittenWrite bytes is overwritten whole first: measured, that
  // doubles the messages a second of a burst of small frames (see
  // docs/performance.md), as the sender's next copy into lines the I/O
  // thread last wrote is faster than into lines it only read for the write
  // (reading them again, or waiting as long, does not help). Larger writes
  // are not: their lines have left the cache, and a second pass over them
  // costs a fifth of the throughput of bulk frames.
  static constexpr size_t kRewrittenWrite = size_t(64) << 10;
  void ClearWritten() {
    if (bytes_.size() <= kRewrittenWrite) {
      vexa::port::SecureWipe(bytes_.data(), bytes_.size());
      secret_begin_ = 0;
      secret_end_ = 0;
    }
    Clear();
  }

  // Clear, and the storage is given back if it is larger than `keep` bytes
  // (a burst grew it).
  void Trim(size_t keep) {
    Clear();
    if (bytes_.capacity() > keep) std::vector<uint8_t>().swap(bytes_);
  }

  void swap(SendBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(secret_begin_, other.secret_begin_);
    std::swap(secret_end_, other.secret_end_);
  }

 private:
  // True while some byte of the storage held a login frame and was not
  // wiped since.
  bool holds_secret() const { return secret_end_ != 0; }
  void WipeSecret() noexcept {
    if (!holds_secret()) return;
    vexa::port::SecureWipe(bytes_.data() + secret_begin_, secret_end_ - secret_begin_);
    secret_begin_ = 0;
    secret_end_ = 0;
  }

  std::vector<uint8_t> bytes_;
  // bytes_[secret_begin_, secret_end_) spans every login frame appended since
  // the last wipe; empty (0, 0) when there is none. Always within size():
  // the size falls only through Clear, which wipes first.
  size_t secret_begin_ = 0;
  size_t secret_end_ = 0;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_SEND_BUFFER_H_
