// A link in memory, for the server's unit tests and its fuzzer: the frames a
// session sends are decoded and kept, the frames a test sends reach the
// session in order and wait while it pauses, and every call runs on one
// event loop that the test drives.
#ifndef VEXA_TESTS_SERVER_MEMORY_LINK_H_
#define VEXA_TESTS_SERVER_MEMORY_LINK_H_

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/session/client_link.h"
#include "server/session/session.h"

namespace vexa::server::testing {

struct SentFrame {
  uint16_t main = 0;
  uint16_t sub = 0;
  std::string payload;
};

// A link in memory: frames the session sends are decoded and kept; frames
// the test sends reach the session in order, held while it pauses.
class MemoryLink final : public Link, public std::enable_shared_from_this<MemoryLink> {
 public:
  MemoryLink(asio::any_io_executor executor, std::string address);

  void Attach(std::shared_ptr<Session> session) { session_ = std::move(session); }

  // The client's side.
  void Receive(uint16_t main, uint16_t sub, const std::string& payload);
  // Frames that reach the session in one read, as from one segment.
  void ReceiveTogether(const std::vector<SentFrame>& frames);
  std::vector<SentFrame> Take();  // what was sent since the last Take
  SentFrame TakeFirst();          // the oldest frame not yet taken
  bool closed() const { return closed_; }
  bool close_flushed() const { return close_flushed_; }
  bool paused() const { return paused_; }
  size_t held() const { return held_.size(); }
  // Tells the session that everything sent so far has been written, and
  // acknowledged unless `acks` is off (true when there was something new to
  // tell). Drain does it for every link unless `writes` is turned off.
  bool ReportWritten();
  void set_writes(bool on) { writes_ = on; }
  // Off: the client's TCP acknowledges nothing more (a client that stops
  // reading, or whose network goes); what was written stays unacknowledged.
  void set_acks(bool on) { acks_ = on; }
  uint64_t acknowledged() const { return acknowledged_; }
  // The client goes away.
  void Drop();
  // Called with a description of each frame the session sends that breaks
  // the framing (a wrong length or magic, a payload above the limit).
  void set_violation_handler(std::function<void(const std::string&)> handler) {
    violation_ = std::move(handler);
  }

  // Link.
  const asio::any_io_executor& executor() const override { return executor_; }
  const std::string& peer() const override { return peer_; }
  const std::string& address() const override { return address_; }
  uint64_t Send(const uint8_t* frame, size_t size) override;
  // As Send (the tests run on one thread), and the flush each owes is
  // recorded: a frame is written only once ReportWritten says so, as when
  // the socket takes it in part.
  PeerQueued QueueFromPeer(const uint8_t* frames, size_t size) override;
  Progress FlushFromPeer(bool measure) override;
  // A peer queued frames and has not flushed them.
  bool flush_owed() const { return flush_owed_; }
  void Resume() override;
  void Close(bool flush) override;

 private:
  void DeliverHeld();

  asio::any_io_executor executor_;
  std::string address_;
  std::string peer_;
  std::shared_ptr<Session> session_;
  std::deque<SentFrame> held_;
  std::vector<SentFrame> sent_;
  uint64_t total_ = 0;
  uint64_t reported_ = 0;
  uint64_t acknowledged_ = 0;
  bool paused_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool close_flushed_ = false;
  bool writes_ = true;
  bool acks_ = true;
  bool flush_owed_ = false;
  std::function<void(const std::string&)> violation_;
};

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_MEMORY_LINK_H_
