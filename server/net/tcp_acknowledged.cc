// The kernel's count of acknowledged bytes. Its own file: <linux/tcp.h>,
// which has bytes_acked, cannot share one with the C library's
// <netinet/tcp.h>, which Asio includes.
#include "server/net/tcp_acknowledged.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace vexa::server {

std::optional<uint64_t> TcpAcknowledged(int fd, uint64_t sent) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    // Counts the FIN too once it is acknowledged: hence the bound.
    return std::min<uint64_t>(info.tcpi_bytes_acked, sent);
  }
  // Kernels before 4.1. The queue is emptied by a reset, so this one may
  // overstate after a reset; it is the best such a kernel tells.
  int unacknowledged = 0;
  if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  return sent - std::min<uint64_t>(uint64_t(unacknowledged), sent);
}

}  // namespace vexa::server
