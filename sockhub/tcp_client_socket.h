// The TCP client socket behind TcpClientSocketInterface: connection life,
// the outgoing queue and the delivery of whole received messages.
#ifndef VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_
#define VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sockhub/io_thread.h"
#include "transport/sockhub.h"

namespace sockhub {

struct TcpClientOptions {
  // An attempt that is neither accepted nor refused by then is reported failed.
  std::chrono::milliseconds connect_timeout{10000};
  // Bytes accepted by Send and not yet handed to the network. Past this the
  // peer is taken to be stuck: the connection is closed and reported.
  size_t max_queued_bytes = size_t(16) << 20;
  // Bytes asked of the network per read.
  size_t read_chunk = 64 * 1024;
};

// Results of the socket's operations. The client does not examine them; tests
// and other users of the transport may.
enum SocketResult : int32_t {
  kSocketOk = 0,
  kSocketInvalidArgument = -1,  // null registration or service, null payload, payload too large
  kSocketNotRegistered = -2,    // Connect before RegisterService
  kSocketNotConnected = -3,     // Send while no connection is established: dropped
  kSocketQueueFull = -4,        // Send past the queue bound: dropped, connection closed
  kSocketNoMemory = -5,
};

// Endpoint of Connect: first is the IPv4 address in host byte order, second
// the TCP port (a value above 65535 fails the attempt).
//
// Every callback runs on the socket's own I/O thread, one at a time:
// - each Connect is answered by exactly one OnConnect: 2 once established, 1
//   when refused, timed out, or superseded by a later Connect or Close before
//   it was established;
// - each OnConnect(2) is followed by exactly one OnDisconnect(0), when the
//   peer closes, the connection fails, a frame breaks the framing (wrong
//   magic, payload above the registered limit), the queue bound is passed, or
//   a later Connect or Close drops it.
// Send may be called from any thread, also from inside a callback. It never
// waits for the network; messages from one thread go out in call order. While
// no connection is established it drops the message. Messages still queued
// when a Close or a new Connect is called are dropped with the connection;
// those the network has taken are delivered ahead of the end of the stream.
class TcpClientSocket final : public TcpClientSocketInterface {
 public:
  explicit TcpClientSocket(const TcpClientOptions& options = TcpClientOptions());
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;
  // Stops the I/O thread without any further callback. Not from inside a
  // callback, which runs on that thread. The transport's own user never gets
  // here; tests do.
  ~TcpClientSocket();

  // Keeps the service for every later callback and takes maxPayload as the
  // largest payload both ways (for receiving, from the next connection on).
  // The flags carry no meaning to this transport.
  int32_t RegisterService(const TcpServiceRegistration* registration) override;
  int32_t Connect(uint32_t first, uint32_t second) override;
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override;
  int32_t Close() override;

 private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  // All of these run on the I/O thread.
  void StartConnect(uint64_t generation, uint32_t address, uint32_t port);
  void OnConnected(const ConnectionPtr& c, bool failed);
  void StartRead(const ConnectionPtr& c);
  void OnRead(const ConnectionPtr& c, bool failed, size_t bytes);
  void PumpWrites();
  void DropIfCurrent(const Connection* c);
  void Drop();
  void NotifyConnect(int32_t state);
  void NotifyDisconnect();

  // Called with mu_ held: no later Send goes to the connection of the moment.
  void DetachSenderLocked();
  // Called with mu_ held: one frame is queued, or the connection is closed if
  // the queue would pass its bound.
  int32_t QueueLocked(const PacketHeader& header, const void* payload, uint32_t length,
                      size_t skip);

  const TcpClientOptions options_;
  std::atomic<Trelm::TcpClientServiceInterface*> service_{nullptr};
  std::atomic<uint32_t> max_payload_{0};
  // The generation of the latest Connect or Close. A connection whose own
  // generation is older is on its way out: its frames are no longer delivered.
  std::atomic<uint64_t> wanted_generation_{0};
  // Bumped on every completed read; a Send that follows incoming data is
  // taken as the answer of a dialogue and written at once.
  std::atomic<uint32_t> reads_{0};

  // Shared between Send (any thread) and the I/O thread.
  std::mutex mu_;
  uint64_t generation_ = 0;          // mirrored by wanted_generation_
  Connection* sender_ = nullptr;     // the connection Send writes to
  std::vector<uint8_t> pending_;     // frames accepted and not yet in a write
  size_t writing_bytes_ = 0;         // bytes in the write under way
  bool write_active_ = false;        // a write is under way or PumpWrites is posted
  uint32_t reads_at_last_send_ = 0;  // reads_ as the previous Send saw it
  std::chrono::steady_clock::time_point last_send_{};

  // I/O thread only. The thread is declared before the connection it serves
  // so that it outlives it.
  IoThread io_;
  ConnectionPtr current_;
  std::vector<uint8_t> writing_;  // the bytes of the write under way
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_
