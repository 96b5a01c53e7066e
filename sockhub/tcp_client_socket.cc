// The TCP client socket: its users' requests, handed to the I/O thread, and
// the life of each connection there. Every operation on a connection's socket
// object runs on the I/O thread; other threads only leave requests (under
// requests_mu_) and frames (in the send queue), and ring its doorbell.
//
// The states of a connection (Connection::State) and what is reported when
// it leaves each one:
//
//   Connect ──> kConnecting ── TCP connected ──> kEstablishing ── ready ──> kOpen
//                   │                                 │          OnConnect(2)  │
//                   │ refused, timed out, no           │ handshake failed,      │
//                   │ descriptor or memory, or a later │ timed out, or a later  │
//                   │ Connect/Close/detach             │ Connect/Close/detach   │
//                   v                                 v                        │
//                kClosed <──────── OnConnect(1) ───────┘                        │
//                   ^                                                          │
//                   │ peer closed, read or write failed, bad frame, queue      │
//                   ├──── bound passed, no memory: OnDisconnect(0) ─────────────┤
//                   │                                                          │
//                   │ what Send accepted before is written,    a later Connect │
//                   └── or closing_time has passed ─── kClosing <── or Close: ──┘
//                                                            OnDisconnect(0) at once
//
// A detach ends the connection the same way, without any event.
//
// Every failure is recorded (LastFailure, and the process's record that
// SockhubLastFailure reads) before the event that reports it.
#include "sockhub/tcp_client_socket.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace sockhub {

namespace {
constexpr int32_t kConnected = 2;
constexpr int32_t kFailed = 1;
// A payload limit above the queue bound could never be sent; this ceiling
// also bounds what one incoming frame may make the decoder hold.
constexpr uint32_t kPayloadCeiling = uint32_t(16) << 20;
// A write buffer grown this large by a burst is given back once idle.
constexpr size_t kKeepCapacity = size_t(4) << 20;

using State = Connection::State;
}  // namespace

template <typename MakeText>
void TcpClientSocket::Record(uint32_t reason, MakeText&& make_text) {
  // Without memory for the sentence, the reason alone.
  Failure failure{reason, std::string()};
  try {
    failure.text = make_text();
    ProcessFailures().Set(failure);
  } catch (const std::exception&) {
    ProcessFailures().Set(Failure{reason, std::string()});
  }
  failures_.Set(std::move(failure));
}

TcpClientOptions TcpClientOptions::FromSettings(const LoadedSettings& loaded) {
  TcpClientOptions options;
  options.connect_timeout = loaded.settings.connect_timeout;
  options.tls = loaded.settings.tls;
  options.ca_file = loaded.settings.ca_file;
  options.server_name = loaded.settings.server_name;
  options.settings_error = loaded.error;
  return options;
}

TcpClientSocket::TcpClientSocket(const TcpClientOptions& options)
    : options_(options), queue_(options.max_queued_bytes), io_([this] { OnRing(); }) {}

TcpClientSocket::~TcpClientSocket() {
  service_.store(nullptr);
  io_.Shutdown();
  // The loop has stopped and its thread is gone: what it served is this
  // thread's now.
  for (ConnectionPtr* c : {&current_, &closing_}) {
    if (*c) (*c)->CloseStream();
    c->reset();
  }
}

int32_t TcpClientSocket::RegisterService(const TcpServiceRegistration* registration) {
  if (registration == nullptr) return kSocketInvalidArgument;
  if (registration->service == nullptr) return Detach();
  max_payload_.store(std::min(registration->maxPayload, kPayloadCeiling));
  service_.store(registration->service);
  return kSocketOk;
}

int32_t TcpClientSocket::Detach() {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(requests_mu_);
    if (service_.load() == nullptr) return kSocketInvalidArgument;
    // No callback starts from now on. Requests made before are void: there is
    // nobody left to answer them.
    service_.store(nullptr);
    queue_.Shut();
    requests_ = Requests();
    requests_.detach = true;
    ticket = ++detaches_asked_;
    request_waiting_.store(true);
  }
  io_.Ring();
  // From a callback, the one under way is the last; its thread does the rest.
  if (io_.InThisThread()) return kSocketOk;
  // Otherwise the I/O thread answers once the callback under way, if any, has
  // returned. A loop stopped at the end of the process runs nothing more.
  std::unique_lock<std::mutex> lock(requests_mu_);
  while (detaches_done_ < ticket && !io_.stopped()) {
    detached_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return kSocketOk;
}

int32_t TcpClientSocket::Connect(uint32_t first, uint32_t second) {
  if (service_.load() == nullptr) return kSocketNotRegistered;
  Request(true, first, second);
  io_.Ring();
  return kSocketOk;
}

int32_t TcpClientSocket::Close() {
  Request(false, 0, 0);
  io_.Ring();
  return kSocketOk;
}

void TcpClientSocket::Request(bool connect, uint32_t address, uint32_t port) {
  std::lock_guard<std::mutex> lock(requests_mu_);
  // Shut here, with the request, so that no connection established meanwhile
  // takes a Send made after this call.
  queue_.Shut();
  requests_.end_current = true;
  requests_.last_is_connect = connect;
  if (connect) {
    ++requests_.connects;
    requests_.address = address;
    requests_.port = port;
  }
  request_waiting_.store(true);
}

int32_t TcpClientSocket::Send(PacketHeader header, const void* payload, uint32_t length) {
  if (length != 0 && payload == nullptr) return kSocketInvalidArgument;
  if (length > max_payload_.load(std::memory_order_relaxed)) return kSocketInvalidArgument;
  switch (queue_.Append(header, payload, length)) {
    case SendQueue::kQueued:
      return kSocketOk;
    case SendQueue::kQueuedRing:
      // From a callback, on the I/O thread itself, the write starts at once:
      // an answer sent from a callback does not wait until the callbacks
      // for the rest of the read have run.
      if (!io_.InThisThread() || !WriteFromCallback()) io_.Ring();
      return kSocketOk;
    case SendQueue::kClosed:
      return kSocketNotConnected;
    case SendQueue::kFull:
      io_.Ring();  // to close the connection
      return kSocketQueueFull;
    case SendQueue::kNoMemory:
      io_.Ring();
      return kSocketNoMemory;
  }
  return kSocketNotConnected;
}

bool TcpClientSocket::WriteFromCallback() {
  // Requests and a broken queue are the ring's to handle.
  if (request_waiting_.load()) return false;
  const ConnectionPtr c = current_;
  if (!c || c->state != State::kOpen || queue_.broken()) return false;
  try {
    ContinueWrite(c);
  } catch (const std::exception&) {
    return false;  // the ring tries again, and fails the connection there
  }
  return true;
}

void TcpClientSocket::OnRing() {
  // Most rings are for frames. A request is always made before its ring, so
  // the flag is seen here if one waits.
  if (request_waiting_.load()) {
    Requests requests;
    {
      std::lock_guard<std::mutex> lock(requests_mu_);
      requests = requests_;
      requests_ = Requests();
      request_waiting_.store(false);
    }
    ApplyRequests(requests);
  }
  const ConnectionPtr c = current_;
  if (!c || c->state != State::kOpen) return;
  if (queue_.broken()) {
    Fail(c);
    return;
  }
  try {
    ContinueWrite(c);
  } catch (const std::exception&) {
    Fail(c);
  }
}

void TcpClientSocket::ApplyRequests(const Requests& requests) {
  if (requests.detach) {
    // The service is gone: the connection ends without a word, and the
    // thread that detached may go on.
    EndCurrent(false);
    {
      std::lock_guard<std::mutex> lock(requests_mu_);
      detaches_done_ = detaches_asked_;
    }
    detached_cv_.notify_all();
  }
  if (!requests.end_current) return;
  EndCurrent(true);
  // Connects superseded before the I/O thread saw them fail in call order.
  const uint32_t superseded = requests.connects - (requests.last_is_connect ? 1 : 0);
  if (superseded != 0)
    Record(kSockhubOtherFailure,
           [&] { return std::string("a later Connect replaced the attempt"); });
  for (uint32_t i = 0; i < superseded; ++i) NotifyConnect(kFailed);
  if (requests.last_is_connect) StartAttempt(requests.address, requests.port);
}

bool TcpClientSocket::ReadyForAttempts() {
  std::optional<std::string> why = options_.settings_error;
  if (!why && options_.tls && !tls_context_) {
    std::string error;
    try {
      tls_context_ = TlsClientContext::Create(options_.ca_file, &error);
    } catch (const std::exception&) {
      error = "no memory for TLS";
    }
    if (!tls_context_) why = error;
  }
  if (!why) return true;
  Record(kSockhubSettingsUnusable,
         [&] { return std::string("the transport's settings cannot be used: " + *why); });
  // Never a quiet fallback to plain TCP: the attempt fails, and once, the
  // user is told why.
  if (!unusable_reported_) {
    unusable_reported_ = true;
    std::fprintf(stderr, "sockhub: %s; no connection will be made\n", why->c_str());
    std::fflush(stderr);
  }
  return false;
}

void TcpClientSocket::StartAttempt(uint32_t address, uint32_t port) {
  if (port > 0xFFFF) {
    Record(kSockhubOtherFailure,
           [&] { return std::string("port " + std::to_string(port) + " is not a TCP port"); });
    NotifyConnect(kFailed);
    return;
  }
  if (!ReadyForAttempts()) {
    NotifyConnect(kFailed);
    return;
  }
  ConnectionPtr c;
  try {
    c = std::make_shared<Connection>(io_.context(), max_payload_.load(), options_.read_chunk);
    if (options_.tls) {
      c->UseTls(*tls_context_, options_.server_name.empty()
                                   ? asio::ip::address_v4(address).to_string()
                                   : options_.server_name);
    }
  } catch (const std::exception&) {
    Record(kSockhubOtherFailure, [&] { return std::string("no memory for a connection"); });
    NotifyConnect(kFailed);
    return;
  }
  c->started = std::chrono::steady_clock::now();
  current_ = c;
  try {
    c->where = asio::ip::address_v4(address).to_string() + ":" + std::to_string(port);
    // A socket that cannot be opened (no descriptor) completes the connect at
    // once with the error.
    c->AsyncConnect(asio::ip::tcp::endpoint(asio::ip::address_v4(address), uint16_t(port)),
                    [this, c](const asio::error_code& ec) { OnConnected(c, ec); });
    c->timer.expires_after(options_.connect_timeout);
    c->AsyncWaitTimer([this, c](const asio::error_code& ec) { OnTimer(c, ec); });
  } catch (const std::exception&) {
    Record(kSockhubOtherFailure, [&] {
      return std::string("the connection could not be started (no descriptor or memory)");
    });
    Fail(c);
  }
}

void TcpClientSocket::RecordConnectError(const ConnectionPtr& c, const asio::error_code& ec) {
  if (ec == asio::error::connection_refused) {
    Record(kSockhubRefused,
           [&] { return std::string("nothing listens at " + c->where + " (connection refused)"); });
  } else if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    Record(kSockhubUnreachable,
           [&] { return std::string(c->where + " cannot be reached (" + ec.message() + ")"); });
  } else if (ec == asio::error::timed_out) {
    Record(kSockhubTimedOut,
           [&] { return std::string("no answer from " + c->where + " (" + ec.message() + ")"); });
  } else {
    Record(kSockhubOtherFailure, [&] {
      return std::string("the connection to " + c->where + " failed: " + ec.message());
    });
  }
}

void TcpClientSocket::OnConnected(const ConnectionPtr& c, const asio::error_code& ec) {
  // Otherwise a timeout or a request ended it already, and reported it.
  if (c != current_ || c->state != State::kConnecting) return;
  if (ec) {
    RecordConnectError(c, ec);
    Fail(c);
    return;
  }
  c->connect_time = std::chrono::steady_clock::now() - c->started;
  c->state = State::kEstablishing;
  try {
    c->AsyncEstablish([this, c](const asio::error_code& e) { OnEstablished(c, e); });
  } catch (const std::exception&) {
    Fail(c);
  }
}

void TcpClientSocket::OnEstablished(const ConnectionPtr& c, const asio::error_code& ec) {
  if (c != current_ || c->state != State::kEstablishing) return;
  if (ec) {
    if (c->tls) {
      std::string text;
      uint32_t reason = kSockhubTlsFailed;
      try {
        const std::string trusted = options_.ca_file.empty()
                                        ? std::string("the system's trust store")
                                        : "ca_file " + options_.ca_file.string();
        reason = c->tls->DescribeHandshakeFailure(ec, trusted, &text);
      } catch (const std::exception&) {
        text.clear();  // no memory for the sentence: the reason alone
      }
      Record(reason, [&] { return text + " (" + c->where + ")"; });
    } else {
      RecordConnectError(c, ec);
    }
    Fail(c);
    return;
  }
  try {
    StartRead(c);
  } catch (const std::exception&) {
    Fail(c);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(requests_mu_);
    // A Connect, Close or detach made meanwhile ends this attempt before it
    // is reported established: it counts as failed. The ring that follows
    // does it.
    if (request_waiting_.load()) return;
    queue_.Open();
  }
  c->state = State::kOpen;
  c->timer.cancel();
  c->probing = !options_.tls && options_.plain_probe.count() > 0;
  if (c->probing) c->write_cap = 5;
  Record(kSockhubNoFailure, [] { return std::string(); });
  NotifyConnect(kConnected);
}

void TcpClientSocket::OnTimer(const ConnectionPtr& c, const asio::error_code& ec) {
  if (ec) return;  // cancelled
  if (c == current_ && c->state == State::kOpen && c->probe_waiting) {
    // The server kept quiet: it reads our framing. The rest of the frame goes.
    EndProbe(c);
    try {
      ContinueWrite(c);
    } catch (const std::exception&) {
      Fail(c);
    }
  } else if (c == current_ &&
             (c->state == State::kConnecting || c->state == State::kEstablishing)) {
    const std::string limit = std::to_string(options_.connect_timeout.count()) + " ms";
    Record(kSockhubTimedOut, [&] {
      return std::string(c->state == State::kConnecting
                             ? "no answer from " + c->where + " within " + limit
                             : "the TLS handshake with " + c->where + " did not finish within " +
                                   limit);
    });
    Fail(c);
  } else if (c == closing_ && c->state == State::kClosing) {
    // The rest of what it owes is dropped.
    c->CloseStream();
    closing_.reset();
  }
}

void TcpClientSocket::StartRead(const ConnectionPtr& c) {
  c->AsyncReadSome([this, c](const asio::error_code& ec, size_t bytes) { OnRead(c, ec, bytes); });
}

void TcpClientSocket::OnRead(const ConnectionPtr& c, const asio::error_code& ec, size_t bytes) {
  if (c != current_ || c->state != State::kOpen) return;
  const bool tls_answer = bytes >= 2 && (c->read_buffer[0] == 0x15 || c->read_buffer[0] == 0x16) &&
                          c->read_buffer[1] == 0x03;
  if (c->probing && (ec || tls_answer)) {
    Record(kSockhubServerSpeaksTls, [&] {
      return std::string(
          "the server at " + c->where + " speaks TLS: it " +
          (ec ? "closed the connection" : "answered with a TLS record") +
          " as soon as it read the start of the first message, and nothing more was sent; "
          "this client is set to plain (tls = off in the transport's settings)");
    });
    Fail(c);
    return;
  }
  // Bytes that are no TLS record: the server speaks plain, and nothing needs
  // holding back any more.
  if (c->probing && !ec) {
    const bool was_waiting = c->probe_waiting;
    EndProbe(c);
    if (was_waiting) {
      c->timer.cancel();
      try {
        ContinueWrite(c);
      } catch (const std::exception&) {
        Fail(c);
        return;
      }
    }
  }
  if (ec) {
    if (ec == asio::error::eof) {
      Record(kSockhubClosedByServer,
             [&] { return std::string("the server at " + c->where + " closed the connection"); });
    } else {
      Record(kSockhubConnectionLost, [&] {
        return std::string("the connection to " + c->where + " was lost: " + ec.message());
      });
    }
    Fail(c);
    return;
  }
  Trelm::TcpClientServiceInterface* const service = service_.load();
  FeedResult fed;
  try {
    fed = c->decoder.Feed(
        c->read_buffer.get(), bytes,
        [this, service](const PacketHeader& header, const uint8_t* payload, uint32_t length) {
          if (service != nullptr) {
            try {
              service->OnReceive(&header, payload, length);
            } catch (...) {
              // The user's own exception, out of the user's own code: the
              // message was delivered, and it must not unwind the loop.
            }
          }
          // A Connect, Close or detach, from a callback or another thread,
          // ends delivery at once; the ring that follows ends the connection.
          return !request_waiting_.load(std::memory_order_relaxed);
        });
  } catch (const std::exception&) {
    Fail(c);  // no memory to gather a frame: the stream cannot go on
    return;
  }
  switch (fed.status) {
    case DecodeStatus::kOk:
      try {
        StartRead(c);
      } catch (const std::exception&) {
        Fail(c);
      }
      break;
    case DecodeStatus::kStopped:
      break;
    case DecodeStatus::kBadMagic:
    case DecodeStatus::kTooLarge:
      Record(kSockhubConnectionLost, [&] {
        return std::string(std::string("the server at ") + c->where + " sent " +
                           (fed.status == DecodeStatus::kBadMagic
                                ? "bytes that are not our framing"
                                : "a message above the payload limit"));
      });
      Fail(c);
      break;
  }
}

void TcpClientSocket::ContinueWrite(const ConnectionPtr& c) {
  if (c->writing || c->probe_waiting)
    return;  // its completion, or the probe's end, comes back here
  if (c->out_done == c->out.size()) {
    const size_t written = c->out.size() - c->out_counted;
    c->out_done = 0;
    c->out_counted = 0;
    // Written: a login frame among the bytes is wiped before the buffer
    // takes the next ones.
    c->out.ClearWritten();
    bool more;
    if (c->state == State::kOpen) {
      // Everything waiting goes out in one write.
      more = queue_.TakeAll(written, &c->out);
    } else {
      c->out.swap(c->rest);
      more = !c->out.empty();
    }
    if (!more) {
      // Idle: a buffer grown large by a burst is given back.
      c->out.Trim(kKeepCapacity);
      if (c->state == State::kClosing) {
        c->CloseStream();
        if (closing_ == c) closing_.reset();
      }
      return;
    }
  }
  c->writing = true;
  c->AsyncWriteSome(
      [this, c](const asio::error_code& ec, size_t bytes) { OnWritten(c, ec, bytes); });
}

void TcpClientSocket::OnWritten(const ConnectionPtr& c, const asio::error_code& ec, size_t bytes) {
  c->writing = false;
  if (c->state == State::kClosed) return;
  if (ec) {
    Fail(c);
    return;
  }
  c->out_done += bytes;
  if (c->probing && c->state == State::kOpen && !c->probe_waiting) {
    // The start of the first frame is out: the server has a moment to show
    // that it speaks TLS before the rest follows.
    c->probe_waiting = true;
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        std::max<std::chrono::steady_clock::duration>(options_.plain_probe, 4 * c->connect_time),
        std::chrono::seconds(1));
    try {
      c->timer.expires_after(wait);
      c->AsyncWaitTimer([this, c](const asio::error_code& e) { OnTimer(c, e); });
    } catch (const std::exception&) {
      Fail(c);
    }
    return;
  }
  // A whole buffer is counted as gone when the next is taken; a part of one
  // only when the network is slow enough to take it in parts.
  if (c->state == State::kOpen && c->out_done != c->out.size()) {
    queue_.Written(bytes);
    c->out_counted += bytes;
  }
  try {
    ContinueWrite(c);
  } catch (const std::exception&) {
    Fail(c);
  }
}

void TcpClientSocket::EndCurrent(bool report) {
  const ConnectionPtr c = std::move(current_);
  if (!c) {
    queue_.Clear();
    return;
  }
  if (c->state != State::kOpen) {
    c->CloseStream();
    queue_.Clear();
    if (report) NotifyConnect(kFailed);
    return;
  }
  // Established: it still writes what Send accepted before the request, for
  // a bounded time, and then closes. One such connection at a time.
  EndProbe(c);
  c->state = State::kClosing;
  queue_.TakeAll(0, &c->rest);
  queue_.Clear();
  if (closing_) closing_->CloseStream();
  closing_ = c;
  try {
    c->timer.expires_after(options_.closing_time);
    c->AsyncWaitTimer([this, c](const asio::error_code& ec) { OnTimer(c, ec); });
    ContinueWrite(c);
  } catch (const std::exception&) {
    c->CloseStream();
    closing_.reset();
  }
  if (report) NotifyDisconnect();
}

void TcpClientSocket::EndProbe(const ConnectionPtr& c) {
  c->probing = false;
  c->probe_waiting = false;
  c->write_cap = std::numeric_limits<size_t>::max();
}

void TcpClientSocket::Fail(const ConnectionPtr& c) {
  if (c != current_) {
    c->CloseStream();
    if (c == closing_) closing_.reset();
    return;
  }
  const bool was_open = c->state == State::kOpen;
  current_.reset();
  c->CloseStream();
  queue_.Clear();
  if (was_open) {
    NotifyDisconnect();
  } else {
    NotifyConnect(kFailed);
  }
}

void TcpClientSocket::NotifyConnect(int32_t state) {
  Trelm::TcpClientServiceInterface* const service = service_.load();
  if (service == nullptr) return;
  try {
    service->OnConnect(state);
  } catch (...) {
    // The user's own exception; the event was delivered.
  }
}

void TcpClientSocket::NotifyDisconnect() {
  Trelm::TcpClientServiceInterface* const service = service_.load();
  if (service == nullptr) return;
  try {
    service->OnDisconnect(0);
  } catch (...) {
    // The user's own exception; the event was delivered.
  }
}

}  // namespace sockhub
