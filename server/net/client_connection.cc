// The client connection (see client_connection.h): its reads, its writes and
// the direct path from other sessions' threads, the progress timer, and its
// end.
#include "server/net/client_connection.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

namespace vexa::server {

Connection::Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor executor,
                       std::string peer, std::string address, ConnectionSet& set, Hub& hub)
    : stream_(std::move(stream)),
      writes_from_any_thread_(stream_->WritesFromAnyThread()),
      executor_(std::move(executor)),
      peer_(std::move(peer)),
      address_(std::move(address)),
      set_(set),
      hub_(hub),
      send_limit_(hub.options().send_queue_limit),
      send_timeout_(hub.options().send_timeout),
      since_(hub.clock().UnixSeconds()),
      timer_(executor_),
      progress_timer_(executor_),
      first_byte_timer_(executor_) {}

Connection::~Connection() {
  LeaveAdmission();
}

void Connection::PostEvict() {
  hub_.metrics().connections_evicted.Add();
  asio::post(executor_, [self = shared_from_this()] {
    VEXA_LOG_AT(self->hub_.log(), kInfo, self->About("evicted"),
                "connection from %s closed: its place went to a newcomer", self->peer_.c_str());
    self->Finish("too many connections not logged in");
  });
}

void Connection::Start() {
  set_.Add(this, shared_from_this());
  auto self = shared_from_this();
  first_byte_timer_.expires_after(hub_.options().first_byte_timeout);
  first_byte_timer_.async_wait([self](const asio::error_code& error) {
    if (error || self->finished_ || self->received_any_ || self->stream_->ReceivedAny()) return;
    VEXA_LOG_AT(self->hub_.log(), kInfo, self->About("idle"),
                "connection from %s closed: nothing sent in time", self->peer_.c_str());
    self->Finish("nothing sent in time");
  });
  stream_->AsyncHandshake(Events());
}

void Connection::HandshakeDone(const asio::error_code& error) {
  if (error) {
    VEXA_LOG_AT(hub_.log(), kInfo, About("handshake"), "connection from %s failed: %s",
                peer_.c_str(), error.message().c_str());
    Finish("handshake failed");
    return;
  }
  protocol_.store(stream_->Protocol());
  session_ = Session::Create(hub_, shared_from_this());
  session_->Start();
  Read();
}

ConnectionInfo Connection::Describe() {
  ConnectionInfo info;
  info.id = session_id_.load();
  info.user = user_.load();
  info.peer = peer_;
  info.since = since_;
  const char* protocol = protocol_.load();
  info.protocol = protocol != nullptr ? protocol : "";
  info.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  port::MutexLock lock(&send_mu_);
  info.bytes_out = written_total_;
  return info;
}

uint64_t Connection::Send(const uint8_t* frame, size_t size) {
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

Link::PeerQueued Connection::QueueFromPeer(const uint8_t* frame, size_t size) {
  port::MutexLock lock(&send_mu_);
  if (!AdmitLocked(size)) return PeerQueued{};
  queue_.insert(queue_.end(), frame, frame + size);
  queued_total_ += size;
  CountQueueLocked();
  if (writer_ != Writer::kNone) return PeerQueued{queued_total_, false};
  writer_ = Writer::kPeer;
  return PeerQueued{queued_total_, true};
}

Link::Progress Connection::FlushFromPeer(bool measure) {
  port::MutexLock lock(&send_mu_);
  if (writer_ != Writer::kPeer || send_closed_) return Progress{written_total_, acked_};
  size_t taken = 0;
  if (writes_from_any_thread_) {
    asio::error_code error;
    taken = stream_->WriteFromAnyThread(queue_.data(), queue_.size(), error);
    if (error) {
      // The client is gone; its frames wait for its next login.
      send_closed_ = true;
      asio::post(executor_,
                 [self = shared_from_this()] { self->Finish("connection lost while writing"); });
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
      asio::post(executor_, [self = shared_from_this()] { self->StartProgressTimer(); });
    }
    return Progress{written_total_, acked_};
  }
  // The rest waits for the socket, on the connection's own thread.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
  CountQueueLocked();
  writer_ = Writer::kOwn;
  asio::post(executor_, [self = shared_from_this()] { self->Write(); });
  return Progress{written_total_, acked_};
}

void Connection::LoggedIn(uint32_t user, uint64_t session) {
  logged_in_ = true;
  user_.store(user);
  session_id_.store(session);
  LeaveAdmission();
}

void Connection::Resume() {
  asio::post(executor_, [self = shared_from_this()] { self->DoResume(); });
}

void Connection::Close(bool flush) {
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
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->Finish("closed (queued frames not read in time)");
    });
    return;
  }
  asio::post(executor_, [self = shared_from_this()] { self->Finish(nullptr); });
}

void Connection::PostStopReading() {
  asio::post(executor_, [self = shared_from_this()] { self->reading_stopped_ = true; });
}

void Connection::PostShutdown() {
  asio::post(executor_, [self = shared_from_this()] {
    if (self->session_ == nullptr) {
      self->Finish("server shutting down");
    } else {
      self->Close(true);
    }
  });
}

void Connection::RefuseLocked() {
  // Any thread: the session is not read here.
  VEXA_LOG_AT(hub_.log(), kWarn, (LogContext{0, 0, "send-queue-full"}),
              "connection from %s: send queue full, closing", peer_.c_str());
  send_closed_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->Finish("the client does not read"); });
}

bool Connection::StopSending() {
  port::MutexLock lock(&send_mu_);
  send_closed_ = true;
  return writer_ == Writer::kOwn;
}

void Connection::LeaveAdmission() {
  if (admission_ == nullptr) return;
  admission_->Release(address_, place_);
  admission_ = nullptr;
}

void Connection::Read() {
  if (reading_ || !CanRead()) return;
  reading_ = true;
  stream_->AsyncRead(Events());
}

// The end of a read: of Read's, or of Drain's once the connection has
// finished.
void Connection::ReadDone(const asio::error_code& error, const uint8_t* data, size_t size) {
  reading_ = false;
  if (finished_) {
    // A read that was on its way when the connection finished, or one of
    // the drain after it: it drains.
    if (error) {
      EndStream();
    } else {
      Drain();
    }
    return;
  }
  if (size > 0) received_any_ = true;
  bytes_in_.fetch_add(size, std::memory_order_relaxed);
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

void Connection::Feed(const uint8_t* data, size_t size) {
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
      VEXA_LOG_AT(hub_.log(), kWarn, About("bad-frame"), "connection from %s: %s, closing",
                  peer_.c_str(),
                  result.status == sockhub::DecodeStatus::kBadMagic ? "not our framing"
                                                                    : "a frame above the limit");
      closing_ = true;
      Finish("bad frame");
      return;
  }
}

void Connection::DoResume() {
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

void Connection::Write() {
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
  stream_->AsyncWrite(writing_.data(), writing_.size(), Events());
}

void Connection::WriteDone(const asio::error_code& error, size_t n) {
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

uint64_t Connection::Acknowledged() {
  port::MutexLock lock(&send_mu_);
  return stream_closed_ ? acked_ : MeasureOpenLocked();
}

void Connection::StartProgressTimer() {
  if (finished_) return;
  progress_acked_ = Acknowledged();
  progress_at_ = std::chrono::steady_clock::now();
  WaitForProgress();
}

void Connection::WaitForProgress() {
  const auto period =
      send_timeout_.count() > 0
          ? std::clamp(send_timeout_ / 4, std::chrono::milliseconds(10), kProgressPeriod)
          : kProgressPeriod;
  progress_timer_.expires_after(period);
  progress_timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->OnProgressTimer();
  });
}

void Connection::OnProgressTimer() {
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
    VEXA_LOG_AT(hub_.log(), kWarn, About("send-timeout"),
                "connection from %s: nothing of %llu bytes taken in %lld ms, closing",
                peer_.c_str(), static_cast<unsigned long long>(written - acknowledged),
                static_cast<long long>(send_timeout_.count()));
    Finish("the client does not read");
    return;
  }
  WaitForProgress();
}

// After a flush the stream lingers: the sending side is shut, so the client
// reads all that was written and then the end, and what the client still
// sends is read and dropped, so that the close does not reset the connection
// under the client's unread bytes; the session is told at the end of that,
// when the client's TCP has acknowledged what it is going to.
void Connection::Finish(const char* why) {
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
    stream_->ShutdownSend();
    timer_.expires_after(hub_.stopping() ? kShutdownLingerTimeout : kLingerTimeout);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->EndStream();
    });
    Drain();
    return;
  }
  if (session != nullptr) session->OnClosed(reason, Acknowledged());
  EndStream();
}

// Reads and drops what the client still sends, till the end or the linger
// bound; its reads end in ReadDone, which comes back here.
void Connection::Drain() {
  if (stream_closed_ || reading_) return;
  reading_ = true;
  stream_->AsyncRead(Events());
}

// What the client's TCP has not acknowledged by now its session has kept for
// the next login: a reset drops it from the kernel, so that it never arrives
// twice.
void Connection::EndStream() {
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
  stream_->Close(reset);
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

}  // namespace vexa::server
