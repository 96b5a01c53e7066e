// A client of the server's wire made by hand, for tests that must behave as
// no real client would: plain TCP or TLS (OpenSSL, with a chosen authority,
// protocol versions and a handshake cut short), whole frames or raw bytes.
// Blocking, with every wait bounded.
#ifndef VEXA_TESTS_E2E_RAW_CLIENT_H_
#define VEXA_TESTS_E2E_RAW_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sockhub/frame_codec.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vexa::testing {

struct RawFrame {
  PacketHeader header;
  std::string payload;
};

struct RawTlsOptions {
  std::filesystem::path ca_file;   // the authority to verify the server against
  std::string name = "127.0.0.1";  // checked against the certificate (IP or DNS)
  int max_version = 0;             // e.g. TLS1_1_VERSION to offer only old protocols; 0: any
  int min_version = 0;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; null when that fails within the bound.
  static std::unique_ptr<RawClient> Connect(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Runs a TLS handshake; false with `error` set when it fails.
  bool StartTls(const RawTlsOptions& options, std::string* error);
  // The negotiated protocol, e.g. "TLSv1.3", after StartTls.
  std::string protocol() const;

  // Bytes on the connection (through TLS once it is started).
  bool Write(const std::vector<uint8_t>& bytes);
  bool WriteFrame(uint16_t main_type, uint16_t sub_type, const std::string& payload);
  // The next whole frame, or nothing on timeout, end or error.
  std::optional<RawFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has ended the connection (end of stream or reset),
  // reading and dropping what comes before.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while nothing arrives and the connection stays open for `timeout`.
  bool StaysOpen(std::chrono::milliseconds timeout);

  // Logs in as `user`; returns the status of the reply, -1 when none came.
  int LogIn(uint32_t user, const std::string& password);

  int fd() const { return fd_; }

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  // One read of what is there within `timeout`: >0 bytes, 0 end, -1 timeout,
  // -2 error.
  int ReadSome(uint8_t* data, size_t size, std::chrono::milliseconds timeout);

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  sockhub::FrameDecoder decoder_{1u << 20};
  std::vector<RawFrame> frames_;
};

// The bytes of a LoginData block: id, password (NUL-padded), version.
std::string LoginBlock(uint32_t user, const std::string& password, uint32_t version = 1);

}  // namespace vexa::testing

#endif  // VEXA_TESTS_E2E_RAW_CLIENT_H_
