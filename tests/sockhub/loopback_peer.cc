// The loopback peer of the socket tests: a listener and its connections, every
// wait bounded by running the peer's own event loop for a limited time.
#include "tests/sockhub/loopback_peer.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace sockhub::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Runs `io` until the one operation started on it has completed or `timeout`
// has passed; in that case `cancel` aborts it and its handler runs too.
template <typename Cancel>
void RunOne(asio::io_context& io, milliseconds timeout, const bool& done, Cancel&& cancel) {
  // A context that ran out of work stays stopped, and without the restart run_for would return at
  // once. With one operation pending, it also returns as soon as that completes, not only at the
  // timeout.
  io.restart();
  io.run_for(timeout);
  if (!done) {
    // The handler writes to the caller's local variables, so it must have run before this returns.
    // Cancelling makes it complete, and the second run delivers it.
    cancel();
    io.restart();
    io.run();
  }
}

// Time left until the deadline, never negative; less than a whole millisecond counts as 0.
milliseconds Left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

std::vector<uint8_t> FrameBytes(uint16_t main_type, uint16_t sub_type, const std::string& payload) {
  PacketHeader header{0, 0, main_type, sub_type};
  std::vector<uint8_t> out;
  AppendFrame(out, header, payload.data(), uint32_t(payload.size()));
  return out;
}

// Builds headers the encoder would not: a length with no payload behind it, and any value in place
// of the magic.
std::vector<uint8_t> RawHeader(uint32_t reserved0, uint32_t reserved1, uint16_t main_type,
                               uint16_t sub_type) {
  std::vector<uint8_t> out(kFrameHeaderSize);
  PacketHeader header{0, 0, main_type, sub_type};
  EncodeFrameHeader(header, reserved0, out.data());
  // Overwrites the magic the encoder has put in bytes 4 to 7, lowest byte first: 0x01020304
  // becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(reserved1 >> (8 * i));
  return out;
}

// Sharing the event loop lets a connection outlive the listener that accepted it.
PeerConnection::PeerConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
    : io_(std::move(io)), socket_(std::move(socket)), buffer_(64 * 1024) {
  asio::error_code ignored;
  // Sends small writes without waiting to join them, which matters when a frame is written in
  // pieces.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

PeerConnection::~PeerConnection() {
  Close();
}

void PeerConnection::Write(const std::vector<uint8_t>& bytes) {
  asio::error_code ignored;
  // Errors are dropped because a test may well write to a client that has already closed its end.
  asio::write(socket_, asio::buffer(bytes), ignored);
}

void PeerConnection::WriteInPieces(const std::vector<uint8_t>& bytes, size_t chunk) {
  asio::error_code ec;
  for (size_t at = 0; at < bytes.size() && !ec; at += chunk) {
    asio::write(socket_, asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)), ec);
  }
}

// Makes one read and returns true only if bytes arrived. A timeout, an end of stream and a closed
// socket all give false; eof_ tells the end from the others.
bool PeerConnection::ReadSome(milliseconds timeout) {
  if (eof_ || !socket_.is_open()) return false;
  bool done = false;
  asio::error_code result;
  size_t got = 0;
  socket_.async_read_some(asio::buffer(buffer_), [&](const asio::error_code& ec, size_t n) {
    done = true;
    result = ec;
    got = n;
  });
  RunOne(*io_, timeout, done, [this] {
    asio::error_code ignored;
    socket_.cancel(ignored);
  });
  // Aborted by the timeout, so the connection is still good and a later call may read on.
  if (result == asio::error::operation_aborted) return false;
  // Any other error, a reset included, counts as the end of the stream.
  if (result) {
    eof_ = true;
    return false;
  }
  if (raw_mode_) {
    raw_.insert(raw_.end(), buffer_.begin(), buffer_.begin() + got);
  } else {
    const auto keep = [this](const PacketHeader& h, const uint8_t* p, uint32_t n) {
      frames_.push_back({h, std::string(p, p + n)});
      return true;
    };
    // Frames decoded ahead of the error stay queued, so ReadFrame still hands them out before it
    // reports nothing.
    if (decoder_.Feed(buffer_.data(), got, keep).status != DecodeStatus::kOk) broken_ = true;
  }
  return true;
}

std::optional<Frame> PeerConnection::ReadFrame(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (frames_.empty()) {
    if (broken_ || !ReadSome(Left(deadline))) return std::nullopt;
  }
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::vector<uint8_t> PeerConnection::ReadRaw(size_t count, milliseconds timeout) {
  // Stays on for good: from here bytes bypass the decoder, and those it already took are not
  // returned.
  raw_mode_ = true;
  const auto deadline = Clock::now() + timeout;
  while (raw_.size() < count && ReadSome(Left(deadline))) {
  }
  // May be fewer than asked for after a timeout or an end; any surplus is kept for the next call.
  const size_t take = std::min(count, raw_.size());
  std::vector<uint8_t> out(raw_.begin(), raw_.begin() + take);
  raw_.erase(raw_.begin(), raw_.begin() + take);
  return out;
}

bool PeerConnection::WaitForEof(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_ && Left(deadline).count() > 0) {
    ReadSome(Left(deadline));
    // Whatever arrives before the end is thrown away, along with frames and bytes queued earlier.
    frames_.clear();
    raw_.clear();
  }
  return eof_;
}

bool PeerConnection::StaysQuiet(milliseconds timeout) {
  const size_t frames = frames_.size();
  const size_t raw = raw_.size();
  ReadSome(timeout);
  return !eof_ && frames_.size() == frames && raw_.size() == raw;
}

void PeerConnection::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

LoopbackPeer::LoopbackPeer(int backlog)
    : io_(std::make_shared<asio::io_context>()), acceptor_(*io_) {
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), 0};
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen(backlog);
  port_ = acceptor_.local_endpoint().port();
}

LoopbackPeer::~LoopbackPeer() {
  Close();
}

std::unique_ptr<PeerConnection> LoopbackPeer::Accept(milliseconds timeout) {
  bool done = false;
  asio::error_code result;
  asio::ip::tcp::socket socket(*io_);
  acceptor_.async_accept(socket, [&](const asio::error_code& ec) {
    done = true;
    result = ec;
  });
  RunOne(*io_, timeout, done, [this] {
    asio::error_code ignored;
    acceptor_.cancel(ignored);
  });
  // On a timeout the cancelled accept ends with an error too, so the caller gets null.
  if (result) return nullptr;
  return std::make_unique<PeerConnection>(io_, std::move(socket));
}

void LoopbackPeer::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

// The listener is destroyed on return, so nothing is listening on the port it had.
uint16_t ClosedPort() {
  LoopbackPeer peer;
  return peer.port();
}

}  // namespace sockhub::testing
