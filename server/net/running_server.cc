// Threads, listener and shutdown of the running server.
#include "server/net/running_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "server/net/client_connection.h"
#include "server/net/plain_stream.h"
#include "server/net/tls_server_stream.h"

namespace vexa::server {
namespace {

unsigned Cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// A login's cost is one PBKDF2, some 30 ms of one core, so a burst of logins
// is bound by these threads alone: a quarter of the cores took 100 s for
// 10,000 logins while the rest stood idle. Every core but one hashes, so that
// a flood of logins still leaves the I/O threads a core to serve the others
// (at most 256 logins wait for a hash at once), and never more threads than
// there are I/O threads, which is what a server told to use few cores wants.
unsigned HashThreads(const ServeOptions& options) {
  if (options.hash_threads != 0) return options.hash_threads;
  const unsigned io = options.threads != 0 ? options.threads : Cores();
  return std::max(1u, std::min(Cores() - 1, io));
}

// Half of the descriptors the process has free now: the other half stays for
// the sessions that log in, so a flood of connections that never do cannot
// take the last descriptor.
size_t DefaultUnauthenticated() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  size_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  return std::max<size_t>(16, soft > open ? (soft - open) / 2 : 0);
}

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

Server::Server(Storage& storage, Logger& log, const ServeOptions& options, Storage* reads,
               Health* health)
    : storage_(storage),
      log_(log),
      options_(options),
      health_(health != nullptr ? health : &own_health_),
      committer_(storage, log),
      reader_(reads != nullptr ? std::make_unique<Committer>(*reads, log) : nullptr),
      hash_pool_(HashThreads(options)),
      tls_(options.tls) {
  committer_.set_health(health_);
  hub_ =
      std::make_unique<Hub>(committer_, hash_pool_.get_executor(), clock_, log_, options_.session);
  hub_->SetReader(reader_.get());
  const unsigned n = options_.threads != 0 ? options_.threads : Cores();
  for (unsigned i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

Server::~Server() {
  Stop();
}

void Server::Start() {
  // Nobody is online before the first login; a crash may have left flags.
  storage_.ClearOnline(options_.session.node);

  asio::io_context& home = *contexts_.front();
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(home);
  retry_ = std::make_unique<asio::steady_timer>(home);
  const asio::ip::tcp::endpoint wanted(asio::ip::make_address(options_.host), options_.port);
  acceptor_->open(wanted.protocol());
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  acceptor_->bind(wanted);
  acceptor_->listen();
  endpoint_ = acceptor_->local_endpoint();

  admission_ = std::make_unique<Admission>(
      options_.max_unauthenticated_per_address,
      options_.max_unauthenticated != 0 ? options_.max_unauthenticated : DefaultUnauthenticated());
  VEXA_LOG(log_, kInfo, "connections not logged in: at most %zu, %zu from one address",
           admission_->total(), admission_->per_address());
  connections_.SetOnRemoved([this, &home] {
    if (accept_paused_.load()) asio::post(home, [this] { ResumeAccept(); });
  });

  if (!options_.control_socket.empty()) {
    ControlFacts facts;
    facts.version = options_.version;
    facts.database = options_.database;
    facts.unauthenticated = [admission = admission_.get()] { return admission->size(); };
    control_answers_ = std::make_unique<ServerControl>(*hub_, connections_, std::move(facts));
    ServerControl* answers = control_answers_.get();
    std::string error;
    control_ = ControlSocket::Open(
        options_.control_socket,
        [answers](const std::string& request) { return answers->Answer(request); },
        [answers] { answers->Tick(); }, &error);
    if (control_ == nullptr) throw std::runtime_error(error);
    VEXA_LOG(log_, kInfo, "control socket %s", control_->path().c_str());
  }

  Hub* hub = hub_.get();
  committer_.SetPeriodic(options_.session.poll_period, [hub] { hub->PollOutbox(); });
  committer_.Start();
  if (reader_ != nullptr) reader_->Start();
  // The first poll takes the reference point at once.
  hub->PollOutbox();

  for (auto& context : contexts_) {
    asio::io_context* c = context.get();
    threads_.emplace_back([c] { c->run(); });
  }
  started_ = true;
  asio::post(home, [this] { Accept(); });
  health_->set_phase(Health::Phase::kServing);
}

ServerFigures Server::Figures() {
  ServerFigures figures;
  // Not logged in first: a connection that logs in meanwhile is then
  // counted once, among the logged in, rather than twice or not at all.
  figures.not_logged_in = unauthenticated();
  connections_.ForEach([&](ConnectionControl& c) {
    ++figures.sessions;
    figures.send_queue_bytes += c.QueuedBytes();
  });
  figures.not_logged_in = std::min(figures.not_logged_in, figures.sessions);
  figures.logged_in = figures.sessions - figures.not_logged_in;
  figures.budget_used = hub_->budget().used();
  figures.budget_limit = hub_->budget().limit();
  return figures;
}

std::optional<OutboxTotals> Server::ReadOutboxTotals(std::chrono::milliseconds wait) {
  // Shared with the job, which may finish after this has given up.
  struct Answer {
    std::mutex mu;
    std::condition_variable done;
    std::optional<OutboxTotals> totals;  // guarded by mu
    bool finished = false;               // guarded by mu
  };
  if (stopped_.load()) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  auto totals = std::make_shared<OutboxTotals>();
  committer_.Submit([totals](Storage& storage) { *totals = storage.TotalOutboxMessages(); },
                    [answer, totals](bool durable) {
                      std::lock_guard<std::mutex> lock(answer->mu);
                      if (durable) answer->totals = *totals;
                      answer->finished = true;
                      answer->done.notify_all();
                    });
  std::unique_lock<std::mutex> lock(answer->mu);
  answer->done.wait_for(lock, wait, [&] { return answer->finished; });
  return answer->totals;
}

asio::io_context& Server::NextContext() {
  asio::io_context& context = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  return context;
}

void Server::Accept() {
  if (!acceptor_->is_open() || accepting_) return;
  accepting_ = true;
  asio::io_context& context = NextContext();
  acceptor_->async_accept(context, [this, &context](const asio::error_code& error,
                                                    asio::ip::tcp::socket socket) {
    accepting_ = false;
    if (error == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (error == asio::error::no_descriptors || error.value() == ENFILE) {
      // Trying again at once would find none either, and spin: the next
      // try waits for a connection to end, or a second.
      if (!accept_paused_.exchange(true)) {
        VEXA_LOG(log_, kWarn, "accept failed: %s; accepting waits for a connection to end",
                 error.message().c_str());
      }
      retry_->expires_after(std::chrono::seconds(1));
      retry_->async_wait([this](const asio::error_code& e) {
        if (!e) ResumeAccept();
      });
      return;
    }
    if (error) {
      // Out of memory, most likely: wait a moment, go on.
      VEXA_LOG(log_, kError, "accept failed: %s", error.message().c_str());
      retry_->expires_after(std::chrono::milliseconds(100));
      retry_->async_wait([this](const asio::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    if (accept_paused_.exchange(false)) {
      retry_->cancel();
      VEXA_LOG(log_, kInfo, "accepting again");
    }
    asio::error_code ignored;
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ignored);
    const std::string address = remote.address().to_string();
    // Whose connection its place may go to, once it exists.
    auto evict = std::make_shared<std::weak_ptr<ConnectionControl>>();
    uint64_t place = 0;
    if (!admission_->Admit(
            address,
            [evict] {
              if (auto c = evict->lock()) c->PostEvict();
            },
            &place)) {
      // Closed unread. The first refusals are logged in full, then one in
      // a thousand.
      hub_->metrics().connections_refused.Add();
      if (++refused_ <= 20 || refused_ % 1000 == 0) {
        VEXA_LOG(log_, kWarn,
                 "connection from %s refused: too many connections not logged in (%llu refused)",
                 FormatEndpoint(remote).c_str(), static_cast<unsigned long long>(refused_));
      }
      Accept();
      return;
    }
    try {
      if (tls_ != nullptr) {
        Launch(context, remote,
               MakeTlsStream(std::move(socket), tls_, options_.tls_handshake_limit), place, evict);
      } else {
        Launch(context, remote, MakePlainStream(std::move(socket)), place, evict);
      }
    } catch (const std::bad_alloc&) {
      admission_->Release(address, place);
      VEXA_LOG(log_, kError, "no memory for a connection from %s", FormatEndpoint(remote).c_str());
    }
    Accept();
  });
}

void Server::ReloadTls(std::shared_ptr<TlsContext> tls) {
  if (!started_ || tls == nullptr) return;
  // The acceptor's thread reads tls_.
  asio::post(*contexts_.front(), [this, tls = std::move(tls)]() mutable {
    if (tls_ != nullptr) tls_ = std::move(tls);
  });
}

void Server::ResumeAccept() {
  if (accept_paused_.load()) Accept();
}

void Server::Launch(asio::io_context& context, const asio::ip::tcp::endpoint& remote,
                    std::unique_ptr<ByteStream> stream, uint64_t place,
                    const std::shared_ptr<std::weak_ptr<ConnectionControl>>& evict) {
  auto connection = std::make_shared<Connection>(std::move(stream), context.get_executor(),
                                                 FormatEndpoint(remote),
                                                 remote.address().to_string(), connections_, *hub_);
  connection->Admitted(admission_.get(), place);
  *evict = connection;
  asio::post(context, [connection] { connection->Start(); });
}

void Server::Stop() {
  if (!started_ || stopped_.exchange(true)) return;
  health_->set_phase(Health::Phase::kStopping);
  VEXA_LOG(log_, kInfo, "shutting down: %zu connections", connections_.size());
  if (control_ != nullptr) control_->Close();

  // No new connections, no new requests.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    asio::post(*contexts_.front(), [&] {
      asio::error_code ignored;
      acceptor_->close(ignored);
      retry_->cancel();
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return closed; });
  }
  connections_.ForEach([](ConnectionControl& c) { c.PostStopReading(); });

  // Everything handed to the committer is done and its answers queued.
  committer_.Drain();

  hub_->set_stopping();
  connections_.ForEach([](ConnectionControl& c) { c.PostShutdown(); });
  if (!connections_.WaitEmpty(std::chrono::seconds(8))) {
    VEXA_LOG(log_, kWarn, "shutting down: %zu connections did not close in time",
             connections_.size());
  }

  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  committer_.Stop();
  if (reader_ != nullptr) reader_->Stop();
  hash_pool_.join();
  try {
    storage_.ClearOnline(options_.session.node);
  } catch (const StorageError& e) {
    VEXA_LOG(log_, kError, "shutting down: %s", e.what());
  }
  VEXA_LOG(log_, kInfo, "stopped");
}

}  // namespace vexa::server
