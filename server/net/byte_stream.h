// The byte stream under a client connection, as the connection sees it: a
// few calls, one virtual call each per read or write of a batch of frames,
// never per frame. Plain TCP (plain_stream.h) and TLS (tls_server_stream.h)
// implement it; the connection (client_connection.h) is written once over it.
//
// A stream reports the end of what it was asked to StreamEvents, the
// connection, which it is handed with each call as a reference that keeps
// the connection alive until the report has run. Every report runs on the
// stream's executor's thread, never inside the call that asked for it.
//
// Threads: every call on the executor's thread, but WriteFromAnyThread, and
// Acknowledged where WritesFromAnyThread is true; those two may be called
// from any thread while the stream is open and no other write is under way
// (the connection's send lock sees to both).
#ifndef VEXA_SERVER_NET_BYTE_STREAM_H_
#define VEXA_SERVER_NET_BYTE_STREAM_H_

#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexa::server {

// What a stream reports to its connection.
class StreamEvents {
 public:
  // The stream is ready for frames (the handshake is done), or failed.
  virtual void HandshakeDone(const asio::error_code& error) = 0;
  // The next bytes, or an error (the end of the stream is one); `data` is
  // valid only during the call, and the stream writes it again at its next
  // read only.
  virtual void ReadDone(const asio::error_code& error, const uint8_t* data, size_t size) = 0;
  // The write asked for is done: all of it, or `n` bytes and an error.
  virtual void WriteDone(const asio::error_code& error, size_t n) = 0;

 protected:
  ~StreamEvents() = default;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Whether the client has sent any byte, a handshake's included; a stream
  // without a handshake says false, its first bytes being the connection's.
  virtual bool ReceivedAny() const = 0;

  // What carries the frames, for the operator ("TLSv1.3", "plain"): a text
  // that lives as long as the program. Once the handshake is done.
  virtual const char* Protocol() const { return "plain"; }

  // Makes the stream ready for frames; then HandshakeDone. Once, first.
  virtual void AsyncHandshake(std::shared_ptr<StreamEvents> events) = 0;
  // Reads the next bytes; then ReadDone. One read at a time.
  virtual void AsyncRead(std::shared_ptr<StreamEvents> events) = 0;
  // Writes all of data[0, size), which stays valid and unchanged until
  // WriteDone. One write at a time.
  virtual void AsyncWrite(const uint8_t* data, size_t size,
                          std::shared_ptr<StreamEvents> events) = 0;

  // Whether WriteFromAnyThread may be used: a TLS stream's state is its
  // thread's, a plain socket takes writes from anywhere.
  virtual bool WritesFromAnyThread() const { return false; }
  // Any thread (see the top of the file), where WritesFromAnyThread: writes
  // as much of the bytes as the socket takes now, without waiting, and
  // returns how much. A socket whose buffer is full takes 0 bytes, which is
  // no error. A stream that takes no such writes takes nothing.
  virtual size_t WriteFromAnyThread(const uint8_t* /*data*/, size_t /*size*/,
                                    asio::error_code& error) {
    error = asio::error_code();
    return 0;
  }

  // Of the first `written` bytes written, how many the client's TCP has
  // certainly acknowledged; never more than it has, at most `written`.
  virtual uint64_t Acknowledged(uint64_t written) = 0;

  // No more writes: the client reads what was written, then the end.
  virtual void ShutdownSend() = 0;
  // Ends the stream at once; with `reset`, what the kernel still holds to
  // send is dropped (a TCP reset). Whatever is under way completes with an
  // error.
  virtual void Close(bool reset) = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_BYTE_STREAM_H_
