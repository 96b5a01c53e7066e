// The live connections, so that a shutdown can reach each one: stop reading
// requests, then flush and close. Thread-safe; holds no connection alive.
#ifndef VEXA_SERVER_NET_CONNECTION_SET_H_
#define VEXA_SERVER_NET_CONNECTION_SET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa::server {

// A connection as `vexa-server sessions` shows it.
struct ConnectionInfo {
  uint64_t id = 0;         // the session's, as the log names it; 0 before the handshake
  uint32_t user = 0;       // 0 until a login is accepted
  std::string peer;        // address:port
  int64_t since = 0;       // when it was accepted, seconds since 1970
  std::string protocol;    // "TLSv1.3", "plain"; empty during the handshake
  uint64_t bytes_in = 0;   // of frames, read from the client
  uint64_t bytes_out = 0;  // of frames, written to it
};

// What a shutdown asks of a connection, and the end of one whose place
// among those not logged in went to a newcomer (see admission.h); each hops
// onto its own thread. Describe and QueuedBytes (the bytes waiting to be
// written to the client now, for the metrics) may be called from any thread.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  virtual ConnectionInfo Describe() = 0;
  virtual void PostStopReading() = 0;
  virtual void PostShutdown() = 0;
  virtual void PostEvict() = 0;
  virtual size_t QueuedBytes() = 0;
};

class ConnectionSet {
 public:
  void Add(const void* key, std::weak_ptr<ConnectionControl> connection) {
    std::lock_guard<std::mutex> lock(mu_);
    connections_[key] = std::move(connection);
  }
  void Remove(const void* key) {
    std::function<void()> removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.erase(key);
      removed = removed_;
    }
    empty_.notify_all();
    if (removed) removed();
  }
  // Called after each Remove (its descriptor is closed), on the remover's
  // thread: the listener waits for one when the process has no descriptor
  // left. Set before the first connection.
  void SetOnRemoved(std::function<void()> removed) {
    std::lock_guard<std::mutex> lock(mu_);
    removed_ = std::move(removed);
  }
  // Calls `f` for each live connection, outside the lock.
  void ForEach(const std::function<void(ConnectionControl&)>& f) {
    std::vector<std::shared_ptr<ConnectionControl>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& entry : connections_) {
        if (auto connection = entry.second.lock()) live.push_back(std::move(connection));
      }
    }
    for (auto& connection : live) f(*connection);
  }
  // True once every connection has ended, false at the timeout.
  bool WaitEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return empty_.wait_for(lock, timeout, [&] { return connections_.empty(); });
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable empty_;
  std::unordered_map<const void*, std::weak_ptr<ConnectionControl>> connections_;  // guarded by mu_
  std::function<void()> removed_;                                                  // guarded by mu_
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_CONNECTION_SET_H_
