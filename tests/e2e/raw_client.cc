// The hand-made client: a blocking socket, poll for the bounds, OpenSSL on
// the descriptor for TLS.
#include "tests/e2e/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace vexa::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::string LoginBlock(uint32_t user, const std::string& password, uint32_t version) {
  std::string block(72, '\0');
  for (int i = 0; i < 4; ++i) block[size_t(i)] = char(user >> (8 * i));
  std::memcpy(block.data() + 4, password.data(), std::min<size_t>(password.size(), 63));
  for (int i = 0; i < 4; ++i) block[size_t(68 + i)] = char(version >> (8 * i));
  return block;
}

std::unique_ptr<RawClient> RawClient::Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Every blocking call is bounded.
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawClient>(new RawClient(fd));
}

RawClient::~RawClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ::close(fd_);
}

bool RawClient::StartTls(const RawTlsOptions& options, std::string* error) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    *error = OpenSslError("no context");
    return false;
  }
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!options.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1) {
    *error = OpenSslError("cannot load the authority");
    return false;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, options.name.c_str()) != 1) {
    ERR_clear_error();
    SSL_set1_host(ssl_, options.name.c_str());
    SSL_set_tlsext_host_name(ssl_, options.name.c_str());
  }
  if (SSL_connect(ssl_) != 1) {
    *error = OpenSslError("the handshake failed");
    return false;
  }
  return true;
}

std::string RawClient::protocol() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : "";
}

bool RawClient::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (ssl_ != nullptr) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) != 1) return false;
      done += n;
    } else {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
  }
  return true;
}

bool RawClient::WriteFrame(uint16_t main_type, uint16_t sub_type, const std::string& payload) {
  std::vector<uint8_t> bytes;
  sockhub::AppendFrame(bytes, PacketHeader{0, 0, main_type, sub_type}, payload.data(),
                       uint32_t(payload.size()));
  return Write(bytes);
}

int RawClient::ReadSome(uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(timeout.count()));
    if (ready == 0) return -1;
    if (ready < 0) return -2;
  }
  if (ssl_ != nullptr) {
    size_t n = 0;
    if (SSL_read_ex(ssl_, data, size, &n) == 1) return int(n);
    const int code = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return code == SSL_ERROR_ZERO_RETURN ? 0 : (code == SSL_ERROR_WANT_READ ? -1 : -2);
  }
  const ssize_t n = ::recv(fd_, data, size, 0);
  return n >= 0 ? int(n) : -2;
}

std::optional<RawFrame> RawClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (frames_.empty()) {
    uint8_t buffer[16384];
    const int n = ReadSome(buffer, sizeof buffer, Left(deadline));
    if (n <= 0) {
      if (n == -1 && Left(deadline).count() > 0) continue;
      return std::nullopt;
    }
    const auto keep = [this](const PacketHeader& h, const uint8_t* p, uint32_t size) {
      frames_.push_back({h, std::string(p, p + size)});
      return true;
    };
    if (decoder_.Feed(buffer, size_t(n), keep).status != sockhub::DecodeStatus::kOk) {
      return std::nullopt;
    }
  }
  RawFrame frame = std::move(frames_.front());
  frames_.erase(frames_.begin());
  return frame;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    uint8_t buffer[16384];
    const int n = ReadSome(buffer, sizeof buffer, Left(deadline));
    if (n == 0 || n == -2) return true;
    if (n == -1 && Left(deadline).count() == 0) return false;
  }
}

bool RawClient::StaysOpen(std::chrono::milliseconds timeout) {
  uint8_t buffer[16384];
  return ReadSome(buffer, sizeof buffer, timeout) == -1;
}

int RawClient::LogIn(uint32_t user, const std::string& password) {
  if (!WriteFrame(0, 1, LoginBlock(user, password))) return -1;
  const auto reply = ReadFrame();
  if (!reply || reply->header.mainType != 0 || reply->header.subType != 1 ||
      reply->payload.size() < 4) {
    return -1;
  }
  uint32_t status = 0;
  std::memcpy(&status, reply->payload.data(), 4);
  return int(status);
}

}  // namespace vexa::testing
