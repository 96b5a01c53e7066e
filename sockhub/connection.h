// One connection of a TcpClientSocket, from its attempt to its close: the
// stream under it, its timer, its decoder and buffers, and the memory of its
// operations. Used on the socket's I/O thread only.
#ifndef VEXA_SOCKHUB_CONNECTION_H_
#define VEXA_SOCKHUB_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <asio/bind_allocator.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "sockhub/frame_codec.h"
#include "sockhub/handler_memory.h"
#include "sockhub/send_queue.h"
#include "sockhub/tls_stream.h"

namespace sockhub {

// The stream's bytes cross it in two places only, AsyncReadSome and
// AsyncWriteSome, and a connected stream becomes one the user may use in one
// place, AsyncEstablish. With TLS (`tls` set) the stream wraps `socket`:
// AsyncEstablish runs its handshake, which the connect timeout still covers
// and whose failure fails the attempt like a refused connect, and the reads
// and writes go through it.
struct Connection {
  enum class State {
    kConnecting,    // the TCP connect is under way
    kEstablishing,  // TCP is connected; the stream gets ready for use
    kOpen,          // reported established: frames are delivered and sent
    kClosing,       // ended by the user: writes what Send took before, then closes
    kClosed,        // closed; its operations come back aborted and are ignored
  };

  Connection(asio::io_context& io, uint32_t max_payload, size_t chunk)
      : socket(io),
        timer(io),
        decoder(max_payload),
        read_chunk(chunk),
        read_buffer(new uint8_t[chunk]) {}

  template <typename Handler>
  void AsyncConnect(const asio::ip::tcp::endpoint& endpoint, Handler&& handler) {
    socket.async_connect(endpoint, asio::bind_allocator(SlotAllocator<void>(connect_slot),
                                                        std::forward<Handler>(handler)));
  }

  // Makes the connection speak TLS, verifying the server against `name`.
  // Before AsyncConnect. Throws std::bad_alloc or std::system_error.
  void UseTls(TlsClientContext& context, const std::string& name) {
    tls = std::make_unique<TlsStream>(socket, context, name);
  }

  // Completes with an error_code: after the TLS handshake, or for plain TCP
  // at once (the completion is still posted, so the state machine runs the
  // same way either way).
  template <typename Handler>
  void AsyncEstablish(Handler&& handler) {
    asio::error_code ec;
#if !defined(_WIN32)
    // Waiting for the connect registered the descriptor for writability too,
    // and an edge-triggered registration keeps reporting it: the loop would
    // wake for every acknowledgement the peer sends. Registered afresh, it
    // is watched for readability only (and for writability again only while
    // a write waits for the network).
    const auto fd = socket.release(ec);
    if (!ec) {
      socket.assign(asio::ip::tcp::v4(), fd, ec);
      if (ec) ::close(fd);
    }
#endif
    if (!ec) {
      asio::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
    }
    if (tls && !ec) {
      tls->AsyncHandshake(asio::bind_allocator(SlotAllocator<void>(establish_slot),
                                               std::forward<Handler>(handler)));
      return;
    }
    asio::post(socket.get_executor(),
               asio::bind_allocator(SlotAllocator<void>(establish_slot),
                                    [h = std::forward<Handler>(handler), ec]() mutable { h(ec); }));
  }

  // Reads into read_buffer; completes with (error_code, bytes).
  template <typename Handler>
  void AsyncReadSome(Handler&& handler) {
    auto bound =
        asio::bind_allocator(SlotAllocator<void>(read_slot), std::forward<Handler>(handler));
    if (tls) {
      tls->AsyncReadSome(asio::buffer(read_buffer.get(), read_chunk), std::move(bound));
    } else {
      socket.async_read_some(asio::buffer(read_buffer.get(), read_chunk), std::move(bound));
    }
  }

  // Writes some of out, from out_done on; completes with (error_code, bytes).
  template <typename Handler>
  void AsyncWriteSome(Handler&& handler) {
    auto bound =
        asio::bind_allocator(SlotAllocator<void>(write_slot), std::forward<Handler>(handler));
    const size_t size = out.size() - out_done;
    const asio::const_buffer left(out.data() + out_done, size < write_cap ? size : write_cap);
    if (tls) {
      tls->AsyncWriteSome(left, std::move(bound));
    } else {
      socket.async_write_some(left, std::move(bound));
    }
  }

  template <typename Handler>
  void AsyncWaitTimer(Handler&& handler) {
    timer.async_wait(
        asio::bind_allocator(SlotAllocator<void>(timer_slot), std::forward<Handler>(handler)));
  }

  // Closes the stream: every operation under way completes, aborted.
  void CloseStream() {
    state = State::kClosed;
    asio::error_code ignored;
    socket.close(ignored);
    timer.cancel();
  }

  // Declared first: they outlive the operations that live in them.
  HandlerSlot connect_slot;
  HandlerSlot establish_slot;
  HandlerSlot read_slot;
  HandlerSlot write_slot;
  HandlerSlot timer_slot;

  asio::ip::tcp::socket socket;
  std::unique_ptr<TlsStream> tls;  // null for plain TCP; on `socket`, so ends before it
  asio::steady_timer timer;        // the connect timeout, then the closing time limit
  FrameDecoder decoder;
  State state = State::kConnecting;

  const size_t read_chunk;
  const std::unique_ptr<uint8_t[]> read_buffer;

  // The write under way or next: out[out_done, size) is still to go. While
  // closing, `rest` holds what Send took before the close, for after `out`.
  // A login frame in either is wiped once written, or when the connection
  // ends with it unwritten (see SendBuffer).
  SendBuffer out;
  size_t out_done = 0;
  size_t out_counted = 0;  // of out_done, told to the send queue as gone
  bool writing = false;
  SendBuffer rest;

  // Where the attempt goes ("127.0.0.1:7700"), for the failure sentences, and
  // when it started (its TCP connect time measures the round trip).
  std::string where;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration connect_time{};
  // Plain TCP only: the first write sends the start of the first frame alone
  // and waits (probe_waiting) for the server to show whether it speaks TLS.
  bool probing = false;
  bool probe_waiting = false;
  size_t write_cap = std::numeric_limits<size_t>::max();
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_CONNECTION_H_
