// What a session needs of its connection: queue frames, learn how far they
// have got (written into the socket, then acknowledged by the client's TCP),
// pause and resume the reading of requests, close. The network implements it
// (Connection, over a plain or an encrypted stream); tests implement it in
// memory.
//
// Offsets count the bytes of frames queued on the link since it began. A
// byte is acknowledged once the client's kernel has taken it: it can then no
// longer be lost with the connection (short of the client's host never
// reading it). Over TLS the link knows this only at the ends of its writes,
// so it may report less than has been taken, never more.
//
// Threads: every call, and every call the link makes into its session, runs
// on the link's executor, one at a time; QueueFromPeer and FlushFromPeer
// alone may be called from any thread.
#ifndef VEXA_SERVER_SESSION_CLIENT_LINK_H_
#define VEXA_SERVER_SESSION_CLIENT_LINK_H_

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <string>

namespace vexa::server {

class Link {
 public:
  virtual ~Link() = default;

  virtual const asio::any_io_executor& executor() const = 0;
  // The peer as "address:port" for the log, and its address alone.
  virtual const std::string& peer() const = 0;
  virtual const std::string& address() const = 0;

  // Queues one whole frame. Returns the count of bytes queued on the link so
  // far, this frame included (OnWritten reports the same count once they are
  // written), or 0 when the frame was not queued: the link is closing, or the
  // frame would pass the send queue's bound, in which case the link closes.
  virtual uint64_t Send(const uint8_t* frame, size_t size) = 0;

  // Send, from any thread: another session's, forwarding the chat messages
  // of one read of its own. Queues one or more whole frames, back to back,
  // without waking the link's thread. When nothing was being written, the caller now holds the
  // write
  // (`flush`): nobody writes until it calls FlushFromPeer, once it has
  // queued the rest of its read, so one read's messages go out in one write.
  struct PeerQueued {
    uint64_t end = 0;  // as Send returns it; 0: not queued
    bool flush = false;
  };
  virtual PeerQueued QueueFromPeer(const uint8_t* frame, size_t size) = 0;
  // Owed after a QueueFromPeer that set `flush`, from the same thread: writes
  // what is queued on the calling thread, as far as the socket takes it at
  // once and where the stream allows writes from any thread; the rest goes
  // to the link's thread. Returns the count of bytes written so far, which
  // OnWritten may not report for the bytes written here, and, when
  // `measure`, of bytes acknowledged (a system call; else the last known).
  struct Progress {
    uint64_t written = 0;
    uint64_t acknowledged = 0;
  };
  virtual Progress FlushFromPeer(bool measure) = 0;

  // Delivers frames again after the session's OnFrame returned false. Never
  // calls the session before returning. After the frames of each read (and
  // of each resume), the link calls the session's FlushForwarded.
  virtual void Resume() = 0;

  // The session's login as `user` (with session id `session`) was accepted:
  // the connection no longer counts among those not logged in (see
  // admission.h).
  virtual void LoggedIn(uint32_t /*user*/, uint64_t /*session*/) {}

  // Ends the connection, after writing what is queued when `flush` is true.
  // The session's OnClosed follows, once, and never from inside a call the
  // session makes into the link (a Send past the bound included); after a
  // flush, once the client has closed its end or the wait for it is over,
  // so that it tells what the client's TCP acknowledged in the end.
  virtual void Close(bool flush) = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_SESSION_CLIENT_LINK_H_
