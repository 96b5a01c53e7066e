// The byte stream under a connection over plain TCP (see byte_stream.h for
// what a stream provides). The bytes on the wire are the frames themselves,
// so the kernel's count of acknowledged bytes is the stream's answer, and
// the socket takes writes from any thread: WriteFromAnyThread writes on the
// calling thread straight into the socket, and Acknowledged may be called
// from any thread as well.
//
// Reading waits for readiness and then reads into one buffer per thread, so
// an idle connection holds no read buffer of its own.
#ifndef VEXA_SERVER_NET_PLAIN_STREAM_H_
#define VEXA_SERVER_NET_PLAIN_STREAM_H_

#include <asio/ip/tcp.hpp>
#include <memory>

#include "server/net/byte_stream.h"

namespace vexa::server {

// The stream over a connected socket, which it takes; used on the socket's
// executor. Throws std::bad_alloc.
std::unique_ptr<ByteStream> MakePlainStream(asio::ip::tcp::socket socket);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_PLAIN_STREAM_H_
