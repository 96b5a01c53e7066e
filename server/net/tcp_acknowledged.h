// How much of what a TCP socket sent its peer has acknowledged, from the
// kernel. The bytes so acknowledged have reached the peer's host; the ones
// after them may still be lost with the connection.
#ifndef VEXA_SERVER_NET_TCP_ACKNOWLEDGED_H_
#define VEXA_SERVER_NET_TCP_ACKNOWLEDGED_H_

#include <cstdint>
#include <optional>

namespace vexa::server {

// The bytes of the stream's first `sent` that the peer has acknowledged, at
// most `sent`: Linux's TCP_INFO (bytes_acked, which stays right after a
// reset), or where that is missing SIOCOUTQ (what is still unacknowledged).
// Nothing when the socket cannot say. Any thread, while `fd` is open.
std::optional<uint64_t> TcpAcknowledged(int fd, uint64_t sent);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_TCP_ACKNOWLEDGED_H_
