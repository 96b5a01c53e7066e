// What a session needs of its connection: queue frames, pause and resume the
// reading of requests, close. The network implements it (Connection, over a
// plain or, later, an encrypted stream); tests implement it in memory.
//
// Threads: every call, and every call the link makes into its session, runs
// on the link's executor, one at a time.
#ifndef VEXA_SERVER_LINK_H_
#define VEXA_SERVER_LINK_H_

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

  // Delivers frames again after the session's OnFrame returned false. Never
  // calls the session before returning.
  virtual void Resume() = 0;

  // Ends the connection, after writing what is queued when `flush` is true.
  // The session's OnClosed follows, once, and never from inside a call the
  // session makes into the link (a Send past the bound included).
  virtual void Close(bool flush) = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_LINK_H_
