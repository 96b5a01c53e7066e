// The TCP client socket: connection life on the I/O thread, the outgoing queue
// shared with the sending threads, and the read loop that feeds the decoder.
#include "sockhub/tcp_client_socket.h"

#include <algorithm>
#include <array>
#include <new>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "sockhub/frame_codec.h"

namespace sockhub {

namespace {
constexpr int32_t kConnected = 2;
constexpr int32_t kFailed = 1;
// A payload limit above the queue bound could never be sent; this ceiling
// also bounds what one incoming frame may make the decoder hold.
constexpr uint32_t kPayloadCeiling = uint32_t(16) << 20;
// Small sends closer together than this, with nothing received in between,
// are a burst: they are left to the I/O thread, which writes them together.
// A frame of kBurstFrame bytes or more is worth a write of its own.
constexpr std::chrono::microseconds kBurstGap{100};
constexpr size_t kBurstFrame = 4096;
// A write buffer grown this large by a burst is given back once idle.
constexpr size_t kKeepCapacity = size_t(1) << 20;
}  // namespace

struct TcpClientSocket::Connection {
  Connection(asio::io_context& io, uint64_t gen, uint32_t max_payload, size_t chunk)
      : socket(io), timer(io), generation(gen), decoder(max_payload), read_chunk(chunk) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  const uint64_t generation;
  FrameDecoder decoder;
  const size_t read_chunk;
  std::unique_ptr<uint8_t[]> read_buffer;
  bool established = false;  // OnConnect(2) was reported
};

TcpClientSocket::TcpClientSocket(const TcpClientOptions& options) : options_(options) {}

TcpClientSocket::~TcpClientSocket() {
  io_.Shutdown();
  if (current_) {
    asio::error_code ignored;
    current_->socket.close(ignored);
  }
}

int32_t TcpClientSocket::RegisterService(const TcpServiceRegistration* registration) {
  if (registration == nullptr || registration->service == nullptr) return kSocketInvalidArgument;
  max_payload_.store(std::min(registration->maxPayload, kPayloadCeiling));
  service_.store(registration->service);
  return kSocketOk;
}

int32_t TcpClientSocket::Connect(uint32_t first, uint32_t second) {
  if (service_.load() == nullptr) return kSocketNotRegistered;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = ++generation_;
    wanted_generation_.store(generation);
    DetachSenderLocked();
  }
  try {
    asio::post(io_.context(),
               [this, generation, first, second] { StartConnect(generation, first, second); });
  } catch (const std::bad_alloc&) {
    return kSocketNoMemory;
  }
  return kSocketOk;
}

int32_t TcpClientSocket::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wanted_generation_.store(++generation_);
    DetachSenderLocked();
  }
  try {
    asio::post(io_.context(), [this] {
      if (current_) Drop();
    });
  } catch (const std::bad_alloc&) {
    return kSocketNoMemory;
  }
  return kSocketOk;
}

int32_t TcpClientSocket::Send(PacketHeader header, const void* payload, uint32_t length) {
  if (length != 0 && payload == nullptr) return kSocketInvalidArgument;
  if (length > max_payload_.load(std::memory_order_relaxed)) return kSocketInvalidArgument;
  const auto now = std::chrono::steady_clock::now();
  const uint32_t reads = reads_.load(std::memory_order_relaxed);

  std::lock_guard<std::mutex> lock(mu_);
  if (sender_ == nullptr) return kSocketNotConnected;
  const bool answer = reads != reads_at_last_send_;
  const bool burst =
      kFrameHeaderSize + length < kBurstFrame && now - last_send_ < kBurstGap && !answer;
  reads_at_last_send_ = reads;
  last_send_ = now;

  size_t written = 0;
  if (!write_active_ && !burst) {
    // Nothing is queued, so writing here keeps the order and saves the hand-over
    // to the I/O thread. The socket is non-blocking: whatever the network does
    // not take at once is queued below.
    uint8_t wire[kFrameHeaderSize];
    EncodeFrameHeader(header, length, wire);
    const std::array<asio::const_buffer, 2> frame = {asio::buffer(wire),
                                                     asio::buffer(payload, length)};
    asio::error_code ec;
    written = sender_->socket.write_some(frame, ec);
    if (written == kFrameHeaderSize + length) return kSocketOk;
    // A real failure is met again by the I/O thread's write, which reports it.
  }
  return QueueLocked(header, payload, length, written);
}

int32_t TcpClientSocket::QueueLocked(const PacketHeader& header, const void* payload,
                                     uint32_t length, size_t skip) {
  const size_t frame = kFrameHeaderSize + length - skip;
  if (writing_bytes_ + pending_.size() + frame > options_.max_queued_bytes) {
    // The peer does not keep up. Closing beats holding ever more memory, and
    // dropping only this message would leave a gap in the stream.
    const Connection* c = sender_;
    DetachSenderLocked();
    try {
      asio::post(io_.context(), [this, c] { DropIfCurrent(c); });
    } catch (const std::bad_alloc&) {
    }
    return kSocketQueueFull;
  }
  try {
    if (skip == 0) {
      AppendFrame(pending_, header, payload, length);
    } else {
      // A direct write took part of the frame: queue the rest of it.
      uint8_t wire[kFrameHeaderSize];
      EncodeFrameHeader(header, length, wire);
      const uint8_t* body = static_cast<const uint8_t*>(payload);
      if (skip < kFrameHeaderSize) pending_.insert(pending_.end(), wire + skip, wire + sizeof wire);
      const size_t body_skip = skip > kFrameHeaderSize ? skip - kFrameHeaderSize : 0;
      pending_.insert(pending_.end(), body + body_skip, body + length);
    }
    if (!write_active_) {
      asio::post(io_.context(), [this] { PumpWrites(); });
      write_active_ = true;
    }
  } catch (const std::bad_alloc&) {
    // Part of a frame may have gone out; the stream cannot be continued.
    const Connection* c = sender_;
    DetachSenderLocked();
    try {
      asio::post(io_.context(), [this, c] { DropIfCurrent(c); });
    } catch (const std::bad_alloc&) {
    }
    return kSocketNoMemory;
  }
  return kSocketOk;
}

void TcpClientSocket::DetachSenderLocked() {
  sender_ = nullptr;
  pending_.clear();
}

void TcpClientSocket::StartConnect(uint64_t generation, uint32_t address, uint32_t port) {
  if (current_) Drop();
  if (generation != wanted_generation_.load() || port > 0xFFFF) {
    NotifyConnect(kFailed);
    return;
  }
  ConnectionPtr c;
  try {
    c = std::make_shared<Connection>(io_.context(), generation, max_payload_.load(),
                                     options_.read_chunk);
    c->read_buffer.reset(new uint8_t[c->read_chunk]);
  } catch (const std::bad_alloc&) {
    NotifyConnect(kFailed);
    return;
  }
  current_ = c;
  const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4(address), uint16_t(port)};
  c->socket.async_connect(endpoint,
                          [this, c](const asio::error_code& ec) { OnConnected(c, bool(ec)); });
  c->timer.expires_after(options_.connect_timeout);
  c->timer.async_wait([this, c](const asio::error_code& ec) {
    if (!ec && c == current_ && !c->established) Drop();
  });
}

void TcpClientSocket::OnConnected(const ConnectionPtr& c, bool failed) {
  // Otherwise a timeout, Connect or Close already dropped it and reported it.
  if (c != current_) return;
  if (failed) {
    Drop();
    return;
  }
  c->timer.cancel();
  asio::error_code ignored;
  c->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  c->socket.set_option(asio::socket_base::keep_alive(true), ignored);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Connect or Close since this attempt began will drop it unreported as
    // established; it counts as failed.
    if (c->generation != generation_) return;
    c->socket.non_blocking(true, ignored);
    sender_ = c.get();
    last_send_ = {};
  }
  c->established = true;
  NotifyConnect(kConnected);
  if (c == current_) StartRead(c);
}

void TcpClientSocket::StartRead(const ConnectionPtr& c) {
  c->socket.async_read_some(
      asio::buffer(c->read_buffer.get(), c->read_chunk),
      [this, c](const asio::error_code& ec, size_t bytes) { OnRead(c, bool(ec), bytes); });
}

void TcpClientSocket::OnRead(const ConnectionPtr& c, bool failed, size_t bytes) {
  if (c != current_) return;
  if (failed) {
    Drop();
    return;
  }
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto* service = service_.load();
  const DecodeStatus status =
      c->decoder
          .Feed(c->read_buffer.get(), bytes,
                [this, &c, service](const PacketHeader& header, const uint8_t* payload,
                                    uint32_t length) {
                  try {
                    service->OnReceive(&header, payload, length);
                  } catch (...) {
                  }
                  // A Connect or Close from a callback or another thread ends delivery
                  // at once; its own handler drops the connection.
                  return wanted_generation_.load() == c->generation;
                })
          .status;
  switch (status) {
    case DecodeStatus::kOk:
      StartRead(c);
      break;
    case DecodeStatus::kStopped:
      break;
    case DecodeStatus::kBadMagic:
    case DecodeStatus::kTooLarge:
      Drop();
      break;
  }
}

void TcpClientSocket::PumpWrites() {
  ConnectionPtr c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_.clear();
    writing_bytes_ = 0;
    if (pending_.empty() || sender_ == nullptr) {
      pending_.clear();
      write_active_ = false;
      if (writing_.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(writing_);
      if (pending_.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(pending_);
      return;
    }
    // Everything waiting goes out in one write.
    writing_.swap(pending_);
    writing_bytes_ = writing_.size();
    c = current_;
  }
  asio::async_write(c->socket, asio::buffer(writing_),
                    [this, c](const asio::error_code& ec, size_t) {
                      if (ec && c == current_) Drop();
                      PumpWrites();
                    });
}

void TcpClientSocket::DropIfCurrent(const Connection* c) {
  if (current_ && current_.get() == c) Drop();
}

void TcpClientSocket::Drop() {
  const ConnectionPtr c = std::move(current_);
  {
    // Under the lock: a sending thread may be writing to this socket.
    std::lock_guard<std::mutex> lock(mu_);
    if (sender_ == c.get()) DetachSenderLocked();
    asio::error_code ignored;
    c->socket.close(ignored);
  }
  c->timer.cancel();
  if (c->established) {
    NotifyDisconnect();
  } else {
    NotifyConnect(kFailed);
  }
}

void TcpClientSocket::NotifyConnect(int32_t state) {
  try {
    if (auto* service = service_.load()) service->OnConnect(state);
  } catch (...) {
  }
}

void TcpClientSocket::NotifyDisconnect() {
  try {
    if (auto* service = service_.load()) service->OnDisconnect(0);
  } catch (...) {
  }
}

}  // namespace sockhub
