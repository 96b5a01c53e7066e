// The running server: the I/O threads (one event loop each; connections are
// spread over them), the listener, the committer thread with its storage,
// the hashing threads, the orderly shutdown, and its figures for the
// metrics and the control commands.
//
// Shutdown (Stop): close the control socket; stop accepting; stop reading requests; let the
// committer finish everything already handed to it, so that each of those requests is answered;
// flush and close every connection; end the threads; mark every user offline. The caller then
// closes the storage.
#ifndef VEXA_SERVER_NET_RUNNING_SERVER_H_
#define VEXA_SERVER_NET_RUNNING_SERVER_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/base/clock.h"
#include "server/base/health.h"
#include "server/base/log.h"
#include "server/core/hub.h"
#include "server/net/admission.h"
#include "server/net/byte_stream.h"
#include "server/net/connection_set.h"
#include "server/net/control_socket.h"
#include "server/net/server_control.h"
#include "server/net/tls_context.h"
#include "server/storage/committer.h"
#include "server/storage/storage.h"

namespace vexa::server {

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 7700;  // 0: a free port
  unsigned threads = 0;  // I/O threads; 0: one per core
  // Password hashing; 0: one per core but one, at least 1 and at most the
  // I/O threads (see HashThreads in running_server.cc).
  unsigned hash_threads = 0;
  ServerOptions session;
  // TLS on every connection with this context; null: plain TCP.
  std::shared_ptr<TlsContext> tls;
  // A TLS handshake not done by then fails, and the connection is closed.
  std::chrono::milliseconds tls_handshake_limit{10000};
  // Connections not logged in (see admission.h): from one address, and in
  // all; 0 for the total: half of the descriptors free at start, so that
  // the other half stays for the sessions that log in.
  size_t max_unauthenticated_per_address = 64;
  size_t max_unauthenticated = 0;
  // The control socket (see control_socket.h); empty: none. With what its
  // `status` tells of the server.
  std::string control_socket;
  std::string database;
  std::string version;
};

// A running server's figures at one moment, each read from where it lives
// when asked for (not all at one instant). The counters of what sessions
// did are in hub().metrics(); these are what is there now.
struct ServerFigures {
  size_t sessions = 0;          // connections open
  size_t not_logged_in = 0;     // of them, those that have not logged in yet
  size_t logged_in = 0;         // the others
  size_t send_queue_bytes = 0;  // waiting to be written to clients, all together
  size_t budget_used = 0;       // bytes of messages held against the memory budget
  size_t budget_limit = 0;      // the budget; 0: no bound
};

class Server {
 public:
  // `storage` must outlive the server, and so must `reads` when given: a
  // second connection to the same data for the reads that need not wait
  // behind the writer's syncs (see Hub::reads), with a thread of its own.
  // `health` (if given; else the server keeps one of its own) must outlive
  // it too: the server sets its phase (serving once started, stopping from
  // Stop on) and its committer the storage's reachability.
  Server(Storage& storage, Logger& log, const ServeOptions& options, Storage* reads = nullptr,
         Health* health = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts every thread. Throws std::system_error when the address
  // cannot be bound, std::runtime_error when the control socket cannot be
  // made, StorageError when the storage cannot be used.
  void Start();
  // The address actually bound (the real port when 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Shuts down as described above. Idempotent; from any thread but the
  // server's own.
  void Stop();

  // New connections from now on use `tls` (a rotated certificate and key);
  // those already open keep the one they began with. Any thread; a server
  // started without TLS stays plain.
  void ReloadTls(std::shared_ptr<TlsContext> tls);

  Hub& hub() { return *hub_; }
  Health& health() { return *health_; }
  const Committer& committer() const { return committer_; }
  size_t connections() const { return connections_.size(); }
  // Connections not logged in; after Start.
  size_t unauthenticated() const { return admission_->size(); }

  // What is there now (see ServerFigures); any thread, after Start. Costs a
  // look at each connection's queue.
  ServerFigures Figures();
  // The messages waiting in storage for their recipients, read by the
  // committer in a batch of its own; nothing when that is not done within
  // `wait` (the storage is slow or unreachable, or the server stopped).
  // Any thread but the committer's.
  std::optional<OutboxTotals> ReadOutboxTotals(std::chrono::milliseconds wait);

 private:
  void Accept();
  // After a failed accept for want of descriptors: accepting waits for a
  // connection to end (or a second to pass) instead of trying in a loop.
  void ResumeAccept();
  // Makes the connection for an accepted stream, which holds `place` in the
  // admission, and starts it on `context`.
  void Launch(asio::io_context& context, const asio::ip::tcp::endpoint& remote,
              std::unique_ptr<ByteStream> stream, uint64_t place,
              const std::shared_ptr<std::weak_ptr<ConnectionControl>>& evict);
  asio::io_context& NextContext();

  Storage& storage_;
  Logger& log_;
  const ServeOptions options_;
  SystemClock clock_;
  Health own_health_;  // when the caller gave none
  Health* const health_;
  Committer committer_;
  std::unique_ptr<Committer> reader_;  // over `reads`, when given
  asio::thread_pool hash_pool_;
  std::unique_ptr<Hub> hub_;
  // Before the contexts: the connections their handlers hold release their
  // places when the contexts go.
  std::unique_ptr<Admission> admission_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;  // accept after a failed accept
  // The acceptor's thread only: an accept is under way; accepting waits for
  // descriptors; connections refused over the admission's caps.
  bool accepting_ = false;
  std::shared_ptr<TlsContext> tls_;  // what new connections use; null: plain
  std::atomic<bool> accept_paused_{false};
  uint64_t refused_ = 0;
  asio::ip::tcp::endpoint endpoint_;
  ConnectionSet connections_;
  // After the hub and the connections, which its answers read.
  std::unique_ptr<ServerControl> control_answers_;
  std::unique_ptr<ControlSocket> control_;
  size_t next_context_ = 0;  // acceptor's thread only
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

// "127.0.0.1:7700" or "[::1]:7700".
std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_RUNNING_SERVER_H_
