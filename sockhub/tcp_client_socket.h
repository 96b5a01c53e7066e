// The TCP client socket behind TcpClientSocketInterface: the requests of its
// user, the life of its connections on the I/O thread (TLS on each, unless
// the options turn it off), and the delivery of whole received messages.
#ifndef VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_
#define VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sockhub/connection.h"
#include "sockhub/failure_record.h"
#include "sockhub/io_thread.h"
#include "sockhub/send_queue.h"
#include "sockhub/settings.h"
#include "sockhub/tls_stream.h"
#include "transport/sockhub.h"

namespace sockhub {

struct TcpClientOptions {
  // The options the transport's settings give (sockhub.conf): TLS as set
  // there, the connect timeout, and a broken file's error.
  static TcpClientOptions FromSettings(const LoadedSettings& loaded);

  // An attempt that is not established by then (TCP connected and, with TLS,
  // the handshake done) is reported failed.
  std::chrono::milliseconds connect_timeout{10000};
  // TLS on every connection, the server verified against the authorities of
  // ca_file (empty: the system's trust store) and the name server_name
  // (empty: the address given to Connect). Off: plain TCP.
  bool tls = true;
  std::filesystem::path ca_file;
  std::string server_name;
  // Set when the settings could not be read: every attempt fails, and the
  // socket says why on stderr, once.
  std::optional<std::string> settings_error;
  // Bytes accepted by Send and not yet handed to the network. Past this the
  // peer is taken to be stuck: the connection is closed and reported.
  size_t max_queued_bytes = size_t(16) << 20;
  // Bytes asked of the network per read.
  size_t read_chunk = 64 * 1024;
  // How long a connection ended by Close or a new Connect may take to write
  // what Send accepted before; then it is closed with the rest unsent.
  std::chrono::milliseconds closing_time{1000};
  // Plain TCP (tls off): the first write sends only the start of the first
  // frame (five bytes: its length and the first byte of the magic, which no
  // TLS record begins with) and holds the rest while the server may show
  // that it speaks TLS, by closing the connection or answering with a TLS
  // record, before anything else of the frame (a login's password) is sent.
  // The wait is four times the TCP connect's round trip, at least this and at
  // most a second; zero turns the wait off.
  std::chrono::milliseconds plain_probe{50};
};

// Results of the socket's operations. The client does not examine them; tests
// and other users of the transport may.
enum SocketResult : int32_t {
  kSocketOk = 0,
  kSocketInvalidArgument = -1,  // null registration, nothing to detach, bad payload
  kSocketNotRegistered = -2,    // Connect without a registered service
  kSocketNotConnected = -3,     // Send while no connection is established: dropped
  kSocketQueueFull = -4,        // Send past the queue bound: dropped, connection closed
  kSocketNoMemory = -5,         // Send without memory to queue it: dropped, connection closed
};

// Endpoint of Connect: first is the IPv4 address in host byte order, second
// the TCP port (a value above 65535 fails the attempt).
//
// Every callback runs on the socket's own I/O thread, one at a time:
// - each Connect is answered by exactly one OnConnect, whatever fails: 2 once
//   established (with TLS, once the handshake has verified the server); 1
//   when refused, timed out, when the TLS handshake fails, when the options
//   cannot be used (broken settings, an unusable ca_file: said once on
//   stderr, and no TCP connection is even opened), superseded by a later
//   Connect or Close before it was established, or when the system lacks
//   what the attempt needs (a descriptor, memory);
// - each OnConnect(2) is followed by exactly one OnDisconnect(0), when the
//   peer closes, the connection fails, a frame breaks the framing (wrong
//   magic, payload above the registered limit), the queue bound is passed,
//   memory runs out, or a later Connect or Close ends it.
// Connect, Close and Send may be called from any thread, also from inside a
// callback. None of them waits for the network or touches the socket object:
// they leave a request, or frames, for the I/O thread, which alone operates
// the socket; a Send from inside a callback, on that thread, starts the write
// itself when none is under way. Connect and Close allocate nothing and cannot fail once a
// service is registered. Send copies the frame into the outgoing queue
// (allocating only to grow it); messages from one thread go out in call order. While no connection
// is established it drops the message. Messages that Send accepted before a Close or a new Connect
// are still written (within closing_time) before the old connection closes; a connection that is
// lost drops what it had queued.
class TcpClientSocket final : public TcpClientSocketInterface {
 public:
  // Throws std::system_error if the I/O thread or its reactor cannot be made
  // (no thread, no descriptor), std::bad_alloc without memory.
  explicit TcpClientSocket(const TcpClientOptions& options = TcpClientOptions());
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;
  // Stops the I/O thread without any further callback, and closes the
  // connections. Not from inside a callback, which runs on that thread. The
  // transport's own user never gets here (the factory's sockets live as long
  // as the process); tests do.
  ~TcpClientSocket();

  // With a service: keeps it for every later callback and takes maxPayload as
  // the largest payload both ways (for receiving, from the next connection
  // on). The flags carry no meaning to this transport.
  // With a null service: detaches the service registered before. Any
  // connection is closed without an event, and the call returns once no
  // callback is running or can run any more; called from inside a callback,
  // it returns at once and the callback under way is the last. The socket is
  // then as new, waiting for a registration. A service that is about to be
  // destroyed detaches itself this way. Refused (-1) if none is registered.
  int32_t RegisterService(const TcpServiceRegistration* registration) override;
  int32_t Connect(uint32_t first, uint32_t second) override;
  int32_t Send(PacketHeader header, const void* payload, uint32_t length) override;
  int32_t Close() override;

  // Why the last attempt failed or the last connection ended
  // (sockhub/failure.h); kSockhubNoFailure after an attempt that succeeded.
  // Any thread. The process's record (SockhubLastFailure) is written too.
  Failure LastFailure() const { return failures_.Get(); }

 private:
  // What the socket's users asked since the I/O thread last looked, guarded
  // by requests_mu_.
  struct Requests {
    bool end_current = false;      // a Connect or Close came: the connection of the moment ends
    uint32_t connects = 0;         // Connect calls among them, each to be answered
    bool last_is_connect = false;  // the last of them was a Connect, to be attempted
    uint32_t address = 0;          // its endpoint
    uint32_t port = 0;
    bool detach = false;  // a detach came
  };

  int32_t Detach();
  // Records a Connect or Close (and shuts the queue) under requests_mu_.
  void Request(bool connect, uint32_t address, uint32_t port);

  // The I/O thread.
  void OnRing();
  // The frames part of OnRing, for a Send made in a callback; false when it
  // is left to the ring.
  bool WriteFromCallback();
  void ApplyRequests(const Requests& requests);
  void StartAttempt(uint32_t address, uint32_t port);
  void OnConnected(const ConnectionPtr& c, const asio::error_code& ec);
  void OnEstablished(const ConnectionPtr& c, const asio::error_code& ec);
  void OnTimer(const ConnectionPtr& c, const asio::error_code& ec);
  void StartRead(const ConnectionPtr& c);
  void OnRead(const ConnectionPtr& c, const asio::error_code& ec, size_t bytes);
  void ContinueWrite(const ConnectionPtr& c);
  void OnWritten(const ConnectionPtr& c, const asio::error_code& ec, size_t bytes);
  // Ends the current connection, if any, at its user's request; reports it
  // if `report`.
  void EndCurrent(bool report);
  // Ends a connection for a failure; the current one is reported.
  void Fail(const ConnectionPtr& c);
  // Records a failure; the sentence is made by make_text(), and left empty
  // when there is no memory for it.
  template <typename MakeText>
  void Record(uint32_t reason, MakeText&& make_text);
  void RecordConnectError(const ConnectionPtr& c, const asio::error_code& ec);
  void EndProbe(const ConnectionPtr& c);
  void NotifyConnect(int32_t state);
  void NotifyDisconnect();
  // False when no attempt can be made with the options (broken settings, or
  // a ca_file that cannot be used); says why on stderr the first time.
  bool ReadyForAttempts();

  const TcpClientOptions options_;
  std::atomic<Trelm::TcpClientServiceInterface*> service_{nullptr};
  std::atomic<uint32_t> max_payload_{0};

  std::mutex requests_mu_;
  std::condition_variable detached_cv_;
  Requests requests_;            // guarded by requests_mu_
  uint64_t detaches_asked_ = 0;  // guarded by requests_mu_
  uint64_t detaches_done_ = 0;   // guarded by requests_mu_
  // Set with requests_ and cleared as the I/O thread takes them: delivery of
  // received frames stops at once, since the connection is about to end.
  std::atomic<bool> request_waiting_{false};

  SendQueue queue_;

  // The thread is declared before the connections it serves so that it
  // outlives them.
  IoThread io_;
  // I/O thread only.
  ConnectionPtr current_;  // the attempt or the open connection
  ConnectionPtr closing_;  // one ended by its user, still writing what it owes
  std::unique_ptr<TlsClientContext> tls_context_;  // made at the first attempt
  bool unusable_reported_ = false;
  FailureRecord failures_;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_TCP_CLIENT_SOCKET_H_
