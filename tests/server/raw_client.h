// A client of raw frames over a plain POSIX socket, for tests that talk to
// the server below the library: pipelined or split frames, garbage, a client
// that never reads. Every wait is bounded.
#ifndef VEXA_TESTS_SERVER_RAW_CLIENT_H_
#define VEXA_TESTS_SERVER_RAW_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sockhub/frame_codec.h"

namespace vexa::server::testing {

struct RawFrame {
  uint16_t main = 0;
  uint16_t sub = 0;
  std::string payload;
};

std::vector<uint8_t> FrameBytes(uint16_t main, uint16_t sub, const std::string& payload);

class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1:port; a receive buffer of `receive_buffer` bytes
  // when not 0 (a small one makes a client that does not read fill up fast).
  bool Connect(uint16_t port, int receive_buffer = 0);
  bool Write(const std::vector<uint8_t>& bytes);
  bool Send(uint16_t main, uint16_t sub, const std::string& payload = {}) {
    return Write(FrameBytes(main, sub, payload));
  }
  // Each piece a write of its own.
  bool WriteInPieces(const std::vector<uint8_t>& bytes, size_t piece);

  // The next frame, or nothing on timeout, end of stream or a bad frame.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next frame of the pair, skipping others.
  std::optional<RawFrame> ReadPair(uint16_t main, uint16_t sub,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection (end or reset), reading
  // and dropping whatever comes before.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  sockhub::FrameDecoder decoder_{1u << 20};
  std::deque<RawFrame> frames_;
  bool ended_ = false;
};

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_RAW_CLIENT_H_
