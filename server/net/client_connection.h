// One client connection over a byte stream (plain TCP or TLS; see
// byte_stream.h for what a stream provides): frames in through the shared
// frame decoder, frames out through a bounded send queue, and the session on
// top.
//
// Reading pauses when the session asks (its login, a change it must finish
// first): the bytes already read wait in the connection, and nothing more is
// read from the socket until the session resumes it, so a client cannot make
// the server buffer without bound. Writing gathers whatever was queued while
// the previous write was on its way into one write. A client whose queue
// passes the bound (it does not read), or that sends a bad or oversized
// frame, is closed alone.
//
// Other sessions' threads hand chat messages straight to the send side
// (QueueFromPeer, FlushFromPeer): when nothing is being written, the sender's
// thread writes them into the socket itself once it has queued those of its
// read, if the stream allows writes from any thread (a plain one does), so
// that a forwarded message wakes no second thread. The send side (queue,
// writer, counts) is guarded by send_mu_; one writer at a time, so frames
// never interleave.
//
// The session learns what was written and what of it the client's TCP has
// acknowledged after each write of this thread, and, while anything written
// is unacknowledged, from a timer that looks every little while. The same
// timer closes a client that acknowledges nothing of what waits for it for
// the send timeout: one that stopped reading, or whose network is gone.
//
// Until its login is accepted a connection holds a place among those not
// logged in (see admission.h), and must send its first byte within the
// first-byte timeout; what it sends until then may hold a password, so the
// bytes of each read are wiped once the frames in them have been handled.
//
// Threads: everything on the connection's executor (one I/O thread), but
// QueueFromPeer, FlushFromPeer and the Post functions, which may be called
// from any thread.
#ifndef VEXA_SERVER_NET_CLIENT_CONNECTION_H_
#define VEXA_SERVER_NET_CLIENT_CONNECTION_H_

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/mutex.h"
#include "port/secure_wipe.h"
#include "server/core/hub.h"
#include "server/net/admission.h"
#include "server/net/byte_stream.h"
#include "server/net/connection_set.h"
#include "server/session/client_link.h"
#include "server/session/session.h"
#include "sockhub/frame_codec.h"

namespace vexa::server {

class Connection final : public Link,
                         public ConnectionControl,
                         private StreamEvents,
                         public std::enable_shared_from_this<Connection> {
 public:
  // `stream` is on `executor`, the connection's I/O thread.
  Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor executor, std::string peer,
             std::string address, ConnectionSet& set, Hub& hub);
  ~Connection() override;

  // The place this connection holds among those not logged in; before Start.
  void Admitted(Admission* admission, uint64_t place) {
    admission_ = admission;
    place_ = place;
  }
  // Its place was taken by a newcomer: it ends. Any thread.
  void PostEvict() override;

  // Makes the stream ready (the place for a handshake), then the session.
  void Start();

  // --- Link ---
  const asio::any_io_executor& executor() const override { return executor_; }
  const std::string& peer() const override { return peer_; }
  const std::string& address() const override { return address_; }
  uint64_t Send(const uint8_t* frame, size_t size) override;
  PeerQueued QueueFromPeer(const uint8_t* frame, size_t size) override;
  Progress FlushFromPeer(bool measure) override;
  void LoggedIn(uint32_t user, uint64_t session) override;
  void Resume() override;
  void Close(bool flush) override;

  // --- ConnectionControl ---
  void PostStopReading() override;
  void PostShutdown() override;
  ConnectionInfo Describe() override;
  size_t QueuedBytes() override EXCLUDES(send_mu_) {
    port::MutexLock lock(&send_mu_);
    return queue_.size() + in_flight_;
  }

 private:
  static constexpr std::chrono::seconds kFlushTimeout{5};
  // How often the progress timer looks at the most.
  static constexpr std::chrono::milliseconds kProgressPeriod{1000};
  // How long a closed connection waits for the client to close its end; a
  // shutting-down server waits less.
  static constexpr std::chrono::milliseconds kLingerTimeout{2000};
  static constexpr std::chrono::milliseconds kShutdownLingerTimeout{250};
  // A write buffer bigger than this is given back once it has been written.
  static constexpr size_t kKeptBuffer = 256 * 1024;

  // --- StreamEvents: what the stream reports, on this thread ---
  void HandshakeDone(const asio::error_code& error) override;
  void ReadDone(const asio::error_code& error, const uint8_t* data, size_t size) override;
  void WriteDone(const asio::error_code& error, size_t n) override;

  // This connection as the stream reports to it, kept alive till then.
  std::shared_ptr<StreamEvents> Events() {
    return std::shared_ptr<StreamEvents>(shared_from_this(), static_cast<StreamEvents*>(this));
  }

  // What a line about this connection names: its session and user once
  // there is a session. On the executor.
  LogContext About(const char* event) const {
    return session_ != nullptr ? LogContext{session_->id(), session_->user(), event}
                               : LogContext{0, 0, event};
  }

  // The queue's bytes in the memory budget, after a change.
  void CountQueueLocked() REQUIRES(send_mu_) {
    share_.Set(hub_.budget(), queue_.size() + in_flight_);
  }

  // Whether `size` more bytes may be queued; past the bound the connection
  // is closed, since the client does not read. Inline: it runs for every
  // frame queued.
  bool AdmitLocked(size_t size) REQUIRES(send_mu_) {
    if (send_closed_) return false;
    if (queue_.size() + in_flight_ + size <= send_limit_) return true;
    RefuseLocked();
    return false;
  }
  // A frame would pass the bound: nothing more is queued, and the connection
  // closes on its own thread.
  void RefuseLocked() REQUIRES(send_mu_);

  // Nothing more is queued or written from other threads. Returns whether
  // this thread's write is still in flight (or about to start).
  bool StopSending() EXCLUDES(send_mu_);

  bool CanRead() const { return !paused_ && !closing_ && !reading_stopped_; }

  void LeaveAdmission();

  void Read();
  // Hands the whole frames in `data` to the session, stopping where it
  // pauses; the bytes after that point wait in held_.
  void Feed(const uint8_t* data, size_t size);
  void DoResume();

  // Writes what is queued; writer_ is kOwn already.
  void Write();

  // What the client's TCP has acknowledged of what was written, asked of the
  // stream now. With the lock, while the stream is open: on this thread, or
  // on a peer's while send_closed_ is false.
  uint64_t MeasureOpenLocked() REQUIRES(send_mu_) {
    acked_ = std::max(acked_, stream_->Acknowledged(written_total_));
    return acked_;
  }
  uint64_t Acknowledged() EXCLUDES(send_mu_);

  // The progress timer (see the top of the file), on this thread once
  // progress_armed_ is set.
  void StartProgressTimer();
  void WaitForProgress();
  void OnProgressTimer();

  // Ends the connection and tells the session, once; after a flush, the
  // stream lingers first while Drain reads what the client still sends.
  void Finish(const char* why);
  void Drain();
  // The end of the stream: closed (reset where the client's TCP has not
  // acknowledged all that was written), its memory given back, and the
  // connection out of the set.
  void EndStream();

  const std::unique_ptr<ByteStream> stream_;
  // Whether the stream takes writes from other threads (see byte_stream.h).
  const bool writes_from_any_thread_;
  const asio::any_io_executor executor_;
  const std::string peer_;
  const std::string address_;
  ConnectionSet& set_;
  Hub& hub_;
  const size_t send_limit_;
  const std::chrono::milliseconds send_timeout_;
  sockhub::FrameDecoder decoder_{kMaxPayload};
  std::shared_ptr<Session> session_;  // until Finish
  // After a flushed close, the session until EndStream tells it the end.
  std::shared_ptr<Session> settling_;
  const char* settle_reason_ = nullptr;

  // Read while paused, not yet handed over; may hold a login: wiped.
  using HeldBytes = std::vector<uint8_t, port::WipingAllocator<uint8_t>>;
  HeldBytes held_;
  bool reading_ = false;          // a read is outstanding
  bool paused_ = false;           // the session asked to pause
  bool reading_stopped_ = false;  // the server shuts down: no more requests
  bool closing_ = false;
  bool flush_ = false;
  bool finished_ = false;
  bool stream_closed_ = false;
  bool received_any_ = false;  // a byte of the stream has come
  bool logged_in_ = false;
  // For Describe, from any thread.
  const int64_t since_;
  std::atomic<const char*> protocol_{nullptr};  // set once the handshake is done
  std::atomic<uint32_t> user_{0};
  std::atomic<uint64_t> session_id_{0};
  std::atomic<uint64_t> bytes_in_{0};
  Admission* admission_ = nullptr;  // while it holds a place there
  uint64_t place_ = 0;

  // The send side, which other sessions' threads reach through QueueFromPeer
  // and FlushFromPeer. Held for a copy, or for one non-blocking write of what
  // one read of a peer forwarded, never across a wait.
  port::Mutex send_mu_;
  std::vector<uint8_t> queue_ GUARDED_BY(send_mu_);  // waiting for the write in flight
  size_t in_flight_ GUARDED_BY(send_mu_) = 0;        // bytes of the write in flight
  // Who writes the queue: nobody; a peer, which owes a FlushFromPeer; or
  // this thread, whose write is in flight or posted.
  enum class Writer { kNone, kPeer, kOwn };
  Writer writer_ GUARDED_BY(send_mu_) = Writer::kNone;
  bool send_closed_ GUARDED_BY(send_mu_) = false;  // nothing more is queued
  uint64_t queued_total_ GUARDED_BY(send_mu_) = 0;
  uint64_t written_total_ GUARDED_BY(send_mu_) = 0;
  uint64_t acked_ GUARDED_BY(send_mu_) = 0;           // acknowledged, as last measured
  bool progress_armed_ GUARDED_BY(send_mu_) = false;  // the progress timer runs
  BudgetShare share_ GUARDED_BY(send_mu_);            // the queue's in the budget
  std::vector<uint8_t> writing_;                      // the write in flight, this thread's alone
  asio::steady_timer timer_;                          // flush bound, then linger bound
  asio::steady_timer progress_timer_;
  uint64_t progress_acked_ = 0;  // acknowledged when the timer last saw progress
  std::chrono::steady_clock::time_point progress_at_;
  asio::steady_timer first_byte_timer_;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_CLIENT_CONNECTION_H_
