// The far end for socket tests: a listener on 127.0.0.1 at a free port and the
// connections it accepts, driven from the test's thread with bounded waits.
#ifndef VEXA_TESTS_SOCKHUB_LOOPBACK_PEER_H_
#define VEXA_TESTS_SOCKHUB_LOOPBACK_PEER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "sockhub/frame_codec.h"

namespace sockhub::testing {

using std::chrono::milliseconds;

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order
inline constexpr milliseconds kWait{10000};        // for events that must come
inline constexpr milliseconds kQuiet{200};         // for events that must not

struct Frame {
  PacketHeader header;
  std::string payload;
};

// Wire bytes of one frame, as the transport frames it.
std::vector<uint8_t> FrameBytes(uint16_t main_type, uint16_t sub_type, const std::string& payload);
// Wire bytes of a header with the given reserved words, for broken frames.
std::vector<uint8_t> RawHeader(uint32_t reserved0, uint32_t reserved1, uint16_t main_type,
                               uint16_t sub_type);

// One accepted connection. Reads go through the transport's own decoder, with
// the largest payload a test may send.
class PeerConnection {
 public:
  PeerConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket);
  ~PeerConnection();

  // Writes all bytes (blocking; the client reads on its own thread).
  void Write(const std::vector<uint8_t>& bytes);
  // Writes the bytes in pieces of `chunk`, each a write of its own.
  void WriteInPieces(const std::vector<uint8_t>& bytes, size_t chunk);

  // The next whole frame, or nothing on timeout, end of stream or a framing
  // error (see eof() and broken()).
  std::optional<Frame> ReadFrame(milliseconds timeout = kWait);
  // Raw bytes as they arrive, up to `count`, or fewer on timeout or end.
  std::vector<uint8_t> ReadRaw(size_t count, milliseconds timeout = kWait);
  // True once the client has closed its end; reads and drops data until then.
  bool WaitForEof(milliseconds timeout = kWait);
  // True if nothing arrives within `timeout` and the stream stays open.
  bool StaysQuiet(milliseconds timeout = kQuiet);

  void Close();
  bool eof() const { return eof_; }
  bool broken() const { return broken_; }

 private:
  // One read of whatever is available; false on timeout or end.
  bool ReadSome(milliseconds timeout);

  std::shared_ptr<asio::io_context> io_;
  asio::ip::tcp::socket socket_;
  std::vector<uint8_t> buffer_;
  FrameDecoder decoder_{uint32_t(1) << 20};
  std::deque<Frame> frames_;
  std::vector<uint8_t> raw_;  // bytes read and not yet taken by ReadRaw
  bool raw_mode_ = false;     // set by ReadRaw: bytes bypass the decoder
  bool eof_ = false;
  bool broken_ = false;
};

class LoopbackPeer {
 public:
  // Listens on 127.0.0.1 at a port chosen by the system.
  explicit LoopbackPeer(int backlog = asio::socket_base::max_listen_connections);
  ~LoopbackPeer();

  uint16_t port() const { return port_; }
  // The next connection, or null if none comes within `timeout`.
  std::unique_ptr<PeerConnection> Accept(milliseconds timeout = kWait);
  void Close();

 private:
  // Shared with the connections: every wait runs it from the test's thread.
  std::shared_ptr<asio::io_context> io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that had a listener a moment ago and has none now.
uint16_t ClosedPort();

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_LOOPBACK_PEER_H_
