// The raw test client on POSIX sockets.
#include "tests/server/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vexa::server::testing {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> FrameBytes(uint16_t main, uint16_t sub, const std::string& payload) {
  PacketHeader header{};
  header.mainType = main;
  header.subType = sub;
  std::vector<uint8_t> bytes;
  sockhub::AppendFrame(bytes, header, payload.data(), static_cast<uint32_t>(payload.size()));
  return bytes;
}

bool RawClient::Connect(uint16_t port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool RawClient::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::WriteInPieces(const std::vector<uint8_t>& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t end = std::min(bytes.size(), at + piece);
    if (!Write(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + end))) return false;
  }
  return true;
}

bool RawClient::ReadSome(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  const sockhub::FeedResult result = decoder_.Feed(
      buffer, static_cast<size_t>(n),
      [&](const PacketHeader& header, const uint8_t* payload, uint32_t length) {
        frames_.push_back(RawFrame{header.mainType, header.subType,
                                   std::string(reinterpret_cast<const char*>(payload), length)});
        return true;
      });
  if (result.status != sockhub::DecodeStatus::kOk) ended_ = true;
  return true;
}

std::optional<RawFrame> RawClient::Read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (frames_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !ReadSome(left)) {
      if (frames_.empty()) return std::nullopt;
    }
  }
  RawFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<RawFrame> RawClient::ReadPair(uint16_t main, uint16_t sub,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<RawFrame> frame = Read(left);
    if (!frame) return std::nullopt;
    if (frame->main == main && frame->sub == sub) return frame;
  }
}

bool RawClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) {
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    frames_.clear();
  }
  return ended_;
}

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vexa::server::testing
