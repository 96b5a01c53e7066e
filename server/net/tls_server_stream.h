// The byte stream under a connection, TLS over TCP (see byte_stream.h for
// what a stream provides), with OpenSSL working on the socket's descriptor
// directly. The bytes are copied once on each side (socket to OpenSSL to the
// reader's buffer), and an idle connection holds no buffer at all.
//
// What the client's TCP acknowledged counts TLS records, not frames: the
// stream notes, after each write, how many plaintext bytes it has written
// and how many bytes of records that took on the socket, and counts a write's
// plaintext as acknowledged once all the records up to its end are. A frame
// is thus never taken for acknowledged while any of its bytes may not be; it
// may be taken for unacknowledged a little longer than it is (and then be
// delivered again after a lost connection, which the promise allows).
//
// The handshake must end within its time limit, or it fails with timed_out:
// a client that connects and stalls holds nothing for long. A client that
// ends the TCP connection without a close_notify is taken as closed
// (asio::error::eof): our framing is self-delimiting, so nothing is lost to a
// cut that way that a plain connection would have kept.
//
// Its state is its executor's thread's: it takes no writes from other
// threads (WritesFromAnyThread is false), and every call is made there.
#ifndef VEXA_SERVER_NET_TLS_SERVER_STREAM_H_
#define VEXA_SERVER_NET_TLS_SERVER_STREAM_H_

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "server/net/byte_stream.h"
#include "server/net/tls_context.h"

namespace vexa::server {

// The stream over a connected socket, which it takes, with the settings of
// `context`, whose handshake fails after `handshake_limit`. Throws
// std::bad_alloc when OpenSSL has no memory for the connection.
std::unique_ptr<ByteStream> MakeTlsStream(asio::ip::tcp::socket socket,
                                          std::shared_ptr<TlsContext> context,
                                          std::chrono::milliseconds handshake_limit);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_TLS_SERVER_STREAM_H_
