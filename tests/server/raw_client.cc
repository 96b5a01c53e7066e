// The raw test client on POSIX sockets.
#include "tests/server/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "wire/login_block.h"

namespace vexa::server::testing {

using Clock = std::chrono::steady_clock;

std::string LoginBlock(uint32_t user, const std::string& password) {
  const LoginData login = wire::EncodeLogin(user, password);
  return std::string(reinterpret_cast<const char*>(login.bytes), sizeof(login.bytes));
}

int LogIn(RawClient& client, uint32_t user, const std::string& password) {
  if (!client.Send(0, 1, LoginBlock(user, password))) return -1;
  const auto reply = client.ReadPair(0, 1);
  if (!reply || reply->payload.size() < 4) return -1;
  uint32_t status = 0;
  std::memcpy(&status, reply->payload.data(), 4);
  return int(status);
}

std::vector<uint8_t> FrameBytes(uint16_t main, uint16_t sub, const std::string& payload) {
  PacketHeader header{};
  header.mainType = main;
  header.subType = sub;
  std::vector<uint8_t> bytes;
  sockhub::AppendFrame(bytes, header, payload.data(), static_cast<uint32_t>(payload.size()));
  return bytes;
}

bool RawClient::Connect(uint16_t port, int receive_buffer, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return false;
    }
  }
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

namespace {

std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool TrustPem(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

}  // namespace

bool RawClient::StartTls(const TlsOptions& options, std::string* error) {
  // OpenSSL writes with send() without MSG_NOSIGNAL: a write after the
  // server hung up must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // The handshake is blocking; these bound it.
  timeval bound{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    *error = OpenSslError("no TLS context");
    return false;
  }
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if ((!options.ca_pem.empty() && !TrustPem(ctx_, options.ca_pem)) ||
      (!options.ca_file.empty() &&
       SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1)) {
    *error = OpenSslError("the authority cannot be read");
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
      continue;
    }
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
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    // A deadline a caller has just passed comes as a negative wait, which
    // poll would take as no bound at all.
    const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (poll(&p, 1, wait) <= 0) return false;
  }
  uint8_t buffer[65536];
  ssize_t n = 0;
  if (ssl_ != nullptr) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof(buffer), &got) == 1) {
      n = static_cast<ssize_t>(got);
    } else {
      const int code = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      // Bytes that were only part of a record: nothing to read yet.
      if (code == SSL_ERROR_WANT_READ) return true;
      n = -1;
    }
  } else {
    n = recv(fd_, buffer, sizeof(buffer), 0);
  }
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

bool RawClient::StaysOpen(std::chrono::milliseconds timeout) {
  const size_t before = frames_.size();
  const auto deadline = Clock::now() + timeout;
  while (!ended_ && frames_.size() == before && Clock::now() < deadline) {
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return !ended_ && frames_.size() == before;
}

std::vector<RawFrame> RawClient::ResetTakingWhatArrived() {
  std::vector<RawFrame> arrived;
  if (ssl_ != nullptr) {
    // What OpenSSL holds already, without reading the socket again.
    while (!ended_ && SSL_has_pending(ssl_) == 1 && ReadSome(std::chrono::milliseconds(0))) {
    }
  } else if (fd_ >= 0 && !ended_) {
    int buffered = 0;
    if (ioctl(fd_, FIONREAD, &buffered) == 0 && buffered > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(buffered));
      const ssize_t n = recv(fd_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        decoder_.Feed(bytes.data(), static_cast<size_t>(n),
                      [&](const PacketHeader& header, const uint8_t* payload, uint32_t length) {
                        frames_.push_back(
                            RawFrame{header.mainType, header.subType,
                                     std::string(reinterpret_cast<const char*>(payload), length)});
                        return true;
                      });
      }
    }
  }
  arrived.assign(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  if (fd_ >= 0) {
    const linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  Close();
  ended_ = true;
  return arrived;
}

void RawClient::Close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vexa::server::testing
