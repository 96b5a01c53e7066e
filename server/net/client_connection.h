// One client connection over a stream (plain TCP or TLS; see plain_stream.h
// for what a stream provides): frames in through the shared frame decoder,
// frames out through a bounded send queue, and the session on top.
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
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "port/mutex.h"
#include "port/secure_wipe.h"
#include "server/core/hub.h"
#include "server/net/admission.h"
#include "server/net/connection_set.h"
#include "server/session/client_link.h"
#include "server/session/session.h"
#include "sockhub/frame_codec.h"

namespace vexa::server {

template <typename Stream>
class Connection final : public Link,
                         public ConnectionControl,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, asio::any_io_executor executor, std::string peer, std::string address,
             ConnectionSet& set, Hub& hub)
      : stream_(std::move(stream)),
        executor_(std::move(executor)),
        peer_(std::move(peer)),
        address_(std::move(address)),
        set_(set),
        hub_(hub),
        send_limit_(hub.options().send_queue_limit),
        send_timeout_(hub.options().send_timeout),
        timer_(executor_),
        progress_timer_(executor_),
        first_byte_timer_(executor_) {}
  ~Connection() override { LeaveAdmission(); }

  // The place this connection holds among those not logged in; before Start.
  void Admitted(Admission* admission, uint64_t place) {
    admission_ = admission;
    place_ = place;
  }
  // Its place was taken by a newcomer: it ends. Any thread.
  void PostEvict() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      VEXA_LOG(self->hub_.log(), kInfo, "connection from %s closed: its place went to a newcomer",
               self->peer_.c_str());
      self->Finish("too many connections not logged in");
    });
  }

  // Makes the stream ready (the place for a handshake), then the session.
  void Start() {
    set_.Add(this, this->shared_from_this());
    auto self = this->shared_from_this();
    first_byte_timer_.expires_after(hub_.options().first_byte_timeout);
    first_byte_timer_.async_wait([self](const asio::error_code& error) {
      if (error || self->finished_ || self->received_any_ || self->stream_.ReceivedAny()) return;
      VEXA_LOG(self->hub_.log(), kInfo, "connection from %s closed: nothing sent in time",
               self->peer_.c_str());
      self->Finish("nothing sent in time");
    });
    stream_.AsyncHandshake([self](const asio::error_code& error) {
      if (error) {
        VEXA_LOG(self->hub_.log(), kInfo, "connection from %s failed: %s", self->peer_.c_str(),
                 error.message().c_str());
        self->Finish("handshake failed");
        return;
      }
      self->session_ = Session::Create(self->hub_, self);
      self->session_->Start();
      self->Read();
    });
  }

  // --- Link ---
  const asio::any_io_executor& executor() const override { return executor_; }
  const std::string& peer() const override { return peer_; }
  const std::string& address() const override { return address_; }

  uint64_t Send(const uint8_t* frame, size_t size) override {
    uint64_t end = 0;
    {
      port::MutexLock lock(&send_mu_);
      if (!AdmitLocked(size)) {
        closing_ = true;
        return 0;
      }
      queue_.insert(queue_.end(), frame, frame + size);
      queued_total_ += size;
      end = queued_total_;
      CountQueueLocked();
      if (writer_ == Writer::kOwn) return end;
      // A write a peer owes is taken over: this thread writes its frames too.
      writer_ = Writer::kOwn;
    }
    Write();
    return end;
  }

  PeerQueued QueueFromPeer(const uint8_t* frame, size_t size) override {
    port::MutexLock lock(&send_mu_);
    if (!AdmitLocked(size)) return PeerQueued{};
    queue_.insert(queue_.end(), frame, frame + size);
    queued_total_ += size;
    CountQueueLocked();
    if (writer_ != Writer::kNone) return PeerQueued{queued_total_, false};
    writer_ = Writer::kPeer;
    return PeerQueued{queued_total_, true};
  }

  Progress FlushFromPeer(bool measure) override {
    port::MutexLock lock(&send_mu_);
    if (writer_ != Writer::kPeer || send_closed_) return Progress{written_total_, acked_};
    size_t taken = 0;
    if constexpr (kWritesFromAnyThread) {
      asio::error_code error;
      taken = stream_.WriteFromAnyThread(queue_.data(), queue_.size(), error);
      if (error) {
        // The client is gone; its frames wait for its next login.
        send_closed_ = true;
        asio::post(executor_, [self = this->shared_from_this()] {
          self->Finish("connection lost while writing");
        });
        return Progress{written_total_, acked_};
      }
      written_total_ += taken;
      if (measure) MeasureOpenLocked();
    }
    if (taken == queue_.size()) {
      queue_.clear();
      if (queue_.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(queue_);
      CountQueueLocked();
      writer_ = Writer::kNone;
      // Written, yet perhaps not acknowledged: the timer looks later.
      if (!progress_armed_) {
        progress_armed_ = true;
        asio::post(executor_, [self = this->shared_from_this()] { self->StartProgressTimer(); });
      }
      return Progress{written_total_, acked_};
    }
    // The rest waits for the socket, on the connection's own thread.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    CountQueueLocked();
    writer_ = Writer::kOwn;
    asio::post(executor_, [self = this->shared_from_this()] { self->Write(); });
    return Progress{written_total_, acked_};
  }

  void LoggedIn() override {
    logged_in_ = true;
    LeaveAdmission();
  }

  void Resume() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->DoResume(); });
  }

  void Close(bool flush) override {
    if (closing_) return;
    closing_ = true;
    flush_ = flush;
    bool write_in_flight;
    bool take_over = false;
    {
      port::MutexLock lock(&send_mu_);
      send_closed_ = true;
      // A write a peer owes is made here, so that the flush includes it.
      if (flush && writer_ == Writer::kPeer) {
        writer_ = Writer::kOwn;
        take_over = true;
      }
      write_in_flight = writer_ == Writer::kOwn;
    }
    if (take_over) Write();
    if (flush && write_in_flight) {
      // The write's completion finishes; the timer bounds a client that
      // never reads.
      timer_.expires_after(kFlushTimeout);
      timer_.async_wait([self = this->shared_from_this()](const asio::error_code& error) {
        if (!error) self->Finish("closed (queued frames not read in time)");
      });
      return;
    }
    asio::post(executor_, [self = this->shared_from_this()] { self->Finish(nullptr); });
  }

  // --- ConnectionControl ---
  void PostStopReading() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->reading_stopped_ = true; });
  }
  void PostShutdown() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->session_ == nullptr) {
        self->Finish("server shutting down");
      } else {
        self->Close(true);
      }
    });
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
  // Whether the stream takes writes from other threads (see plain_stream.h).
  static constexpr bool kWritesFromAnyThread =
      requires(Stream & s, const uint8_t* p, size_t n, asio::error_code& e) {
    s.WriteFromAnyThread(p, n, e);
  };

  // The queue's bytes in the memory budget, after a change.
  void CountQueueLocked() REQUIRES(send_mu_) {
    share_.Set(hub_.budget(), queue_.size() + in_flight_);
  }

  // Whether `size` more bytes may be queued; past the bound the connection
  // is closed, since the client does not read.
  bool AdmitLocked(size_t size) REQUIRES(send_mu_) {
    if (send_closed_) return false;
    if (queue_.size() + in_flight_ + size <= send_limit_) return true;
    VEXA_LOG(hub_.log(), kWarn, "connection from %s: send queue full, closing", peer_.c_str());
    send_closed_ = true;
    asio::post(executor_,
               [self = this->shared_from_this()] { self->Finish("the client does not read"); });
    return false;
  }

  // Nothing more is queued or written from other threads. Returns whether
  // this thread's write is still in flight (or about to start).
  bool StopSending() EXCLUDES(send_mu_) {
    port::MutexLock lock(&send_mu_);
    send_closed_ = true;
    return writer_ == Writer::kOwn;
  }

  bool CanRead() const { return !paused_ && !closing_ && !reading_stopped_; }

  void LeaveAdmission() {
    if (admission_ == nullptr) return;
    admission_->Release(address_, place_);
    admission_ = nullptr;
  }

  void Read() {
    if (reading_ || !CanRead()) return;
    reading_ = true;
    stream_.AsyncRead([self = this->shared_from_this()](const asio::error_code& error,
                                                        const uint8_t* data, size_t size) {
      self->reading_ = false;
      self->OnBytes(error, data, size);
    });
  }

  void OnBytes(const asio::error_code& error, const uint8_t* data, size_t size) {
    if (finished_) {
      // A read that was on its way when the connection finished: it drains.
      if (error) {
        EndStream();
      } else {
        Drain();
      }
      return;
    }
    if (size > 0) received_any_ = true;
    if (size > 0 && !closing_) Feed(data, size);
    // Before the login, the bytes may hold a password: the stream's buffer
    // is written again by the next read only.
    if (!logged_in_ && size > 0) port::SecureWipe(const_cast<uint8_t*>(data), size);
    if (error) {
      if (!closing_ || flush_) {
        Finish(error == asio::error::eof ? "closed by the client" : "connection lost");
      }
      return;
    }
    Read();
  }

  // Hands the whole frames in `data` to the session, stopping where it
  // pauses; the bytes after that point wait in held_.
  void Feed(const uint8_t* data, size_t size) {
    if (reading_stopped_) {
      held_.insert(held_.end(), data, data + size);
      paused_ = true;
      return;
    }
    const sockhub::FeedResult result = decoder_.Feed(
        data, size, [&](const PacketHeader& header, const uint8_t* payload, uint32_t length) {
          return session_->OnFrame(header, payload, length) && !closing_ && !reading_stopped_;
        });
    // The chat messages of this read go out to their recipients now, in one
    // write each.
    session_->FlushForwarded();
    switch (result.status) {
      case sockhub::DecodeStatus::kOk:
        return;
      case sockhub::DecodeStatus::kStopped: {
        // What follows the last frame handed over waits for DoResume.
        HeldBytes rest(data + result.consumed, data + size);
        held_.swap(rest);
        paused_ = true;
        return;
      }
      case sockhub::DecodeStatus::kBadMagic:
      case sockhub::DecodeStatus::kTooLarge:
        VEXA_LOG(hub_.log(), kWarn, "connection from %s: %s, closing", peer_.c_str(),
                 result.status == sockhub::DecodeStatus::kBadMagic ? "not our framing"
                                                                   : "a frame above the limit");
        closing_ = true;
        Finish("bad frame");
        return;
    }
  }

  void DoResume() {
    if (!paused_ || closing_ || reading_stopped_) return;
    paused_ = false;
    if (!held_.empty()) {
      HeldBytes bytes;
      bytes.swap(held_);
      Feed(bytes.data(), bytes.size());
      if (!CanRead()) return;
    }
    Read();
  }

  // Writes what is queued; writer_ is kOwn already.
  void Write() {
    if (finished_) return;
    bool arm = false;
    {
      port::MutexLock lock(&send_mu_);
      writing_.swap(queue_);
      in_flight_ = writing_.size();
      arm = !progress_armed_;
      progress_armed_ = true;
    }
    if (arm) StartProgressTimer();
    stream_.AsyncWrite(asio::buffer(writing_),
                       [self = this->shared_from_this()](const asio::error_code& error, size_t n) {
                         self->OnWriteDone(error, n);
                       });
  }

  void OnWriteDone(const asio::error_code& error, size_t n) {
    if (finished_) return;
    if (error) {
      Finish("connection lost while writing");
      return;
    }
    writing_.clear();
    if (writing_.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(writing_);
    bool more;
    uint64_t total;
    uint64_t acknowledged;
    {
      port::MutexLock lock(&send_mu_);
      written_total_ += n;
      in_flight_ = 0;
      CountQueueLocked();
      more = !queue_.empty();
      writer_ = more ? Writer::kOwn : Writer::kNone;
      total = written_total_;
      acknowledged = MeasureOpenLocked();
    }
    if (session_ != nullptr) session_->OnWritten(total, acknowledged);
    if (more) {
      Write();
    } else if (closing_ && flush_) {
      Finish(nullptr);
    }
  }

  // What the client's TCP has acknowledged of what was written, asked of the
  // stream now. With the lock, while the stream is open: on this thread, or
  // on a peer's while send_closed_ is false.
  uint64_t MeasureOpenLocked() REQUIRES(send_mu_) {
    acked_ = std::max(acked_, stream_.Acknowledged(written_total_));
    return acked_;
  }
  uint64_t Acknowledged() EXCLUDES(send_mu_) {
    port::MutexLock lock(&send_mu_);
    return stream_closed_ ? acked_ : MeasureOpenLocked();
  }

  // The progress timer (see the top of the file), on this thread once
  // progress_armed_ is set.
  void StartProgressTimer() {
    if (finished_) return;
    progress_acked_ = Acknowledged();
    progress_at_ = std::chrono::steady_clock::now();
    WaitForProgress();
  }
  void WaitForProgress() {
    const auto period =
        send_timeout_.count() > 0
            ? std::clamp(send_timeout_ / 4, std::chrono::milliseconds(10), kProgressPeriod)
            : kProgressPeriod;
    progress_timer_.expires_after(period);
    progress_timer_.async_wait([self = this->shared_from_this()](const asio::error_code& error) {
      if (!error) self->OnProgressTimer();
    });
  }
  void OnProgressTimer() {
    if (finished_) return;
    uint64_t written;
    uint64_t acknowledged;
    bool waiting;
    {
      port::MutexLock lock(&send_mu_);
      written = written_total_;
      acknowledged = MeasureOpenLocked();
      waiting = writer_ != Writer::kNone || acknowledged < written;
      if (!waiting) progress_armed_ = false;
    }
    if (session_ != nullptr) session_->OnWritten(written, acknowledged);
    if (!waiting) return;
    const auto now = std::chrono::steady_clock::now();
    if (acknowledged > progress_acked_) {
      progress_acked_ = acknowledged;
      progress_at_ = now;
    } else if (send_timeout_.count() > 0 && now - progress_at_ >= send_timeout_) {
      VEXA_LOG(hub_.log(), kWarn,
               "connection from %s: nothing of %llu bytes taken in %lld ms, closing", peer_.c_str(),
               static_cast<unsigned long long>(written - acknowledged),
               static_cast<long long>(send_timeout_.count()));
      Finish("the client does not read");
      return;
    }
    WaitForProgress();
  }

  // Ends the connection and tells the session, once. After a flush the
  // stream lingers: the sending side is shut, so the client reads all that
  // was written and then the end, and what the client still sends is read
  // and dropped, so that the close does not reset the connection under the
  // client's unread bytes; the session is told at the end of that, when the
  // client's TCP has acknowledged what it is going to.
  void Finish(const char* why) {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    // From here on no other thread writes into the socket, so it may be shut
    // and closed.
    const bool write_in_flight = StopSending();
    timer_.cancel();
    progress_timer_.cancel();
    first_byte_timer_.cancel();
    std::shared_ptr<Session> session = std::move(session_);
    session_ = nullptr;
    const char* reason = why != nullptr ? why : "closed by the server";
    if (flush_ && !write_in_flight) {
      settling_ = std::move(session);
      settle_reason_ = reason;
      stream_.ShutdownSend();
      timer_.expires_after(hub_.stopping() ? kShutdownLingerTimeout : kLingerTimeout);
      timer_.async_wait([self = this->shared_from_this()](const asio::error_code& error) {
        if (!error) self->EndStream();
      });
      Drain();
      return;
    }
    if (session != nullptr) session->OnClosed(reason, Acknowledged());
    EndStream();
  }

  void Drain() {
    if (stream_closed_ || reading_) return;
    reading_ = true;
    stream_.AsyncRead(
        [self = this->shared_from_this()](const asio::error_code& error, const uint8_t*, size_t) {
          self->reading_ = false;
          if (error) {
            self->EndStream();
          } else {
            self->Drain();
          }
        });
  }

  // The end of the stream. What the client's TCP has not acknowledged by
  // now its session has kept for the next login: a reset drops it from the
  // kernel, so that it never arrives twice.
  void EndStream() {
    if (stream_closed_) return;
    if (settling_ != nullptr) {
      std::shared_ptr<Session> session = std::move(settling_);
      session->OnClosed(settle_reason_, Acknowledged());
    }
    uint64_t written;
    {
      port::MutexLock lock(&send_mu_);
      written = written_total_;
    }
    const bool reset = Acknowledged() < written;
    {
      // What is queued goes nowhere now.
      port::MutexLock lock(&send_mu_);
      share_.Set(hub_.budget(), 0);
    }
    stream_closed_ = true;
    timer_.cancel();
    first_byte_timer_.cancel();
    stream_.Close(reset);
    // What was queued goes nowhere now; its memory goes at once, not when
    // the last reference to the connection does (its session may live on
    // for a while, till its last storage job is done). A write still in
    // flight was cancelled by the close and touches its buffer no more.
    {
      port::MutexLock lock(&send_mu_);
      std::vector<uint8_t>().swap(queue_);
    }
    std::vector<uint8_t>().swap(writing_);
    LeaveAdmission();
    set_.Remove(this);
  }

  Stream stream_;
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
