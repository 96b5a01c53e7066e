// A client of raw frames over a POSIX socket, plain or TLS (OpenSSL), for
// tests that talk to the server below the library: pipelined or split
// frames, garbage, a client that never reads, handshakes that go wrong.
// Every wait is bounded.
#ifndef VEXA_TESTS_SERVER_RAW_CLIENT_H_
#define VEXA_TESTS_SERVER_RAW_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sockhub/frame_codec.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vexa::server::testing {

struct RawFrame {
  uint16_t main = 0;
  uint16_t sub = 0;
  std::string payload;
};

std::vector<uint8_t> FrameBytes(uint16_t main, uint16_t sub, const std::string& payload);

// How a client's TLS handshake goes: whom it trusts, the name it checks.
struct TlsOptions {
  std::string ca_pem;              // the authority to trust, as PEM text, or
  std::filesystem::path ca_file;   // as a file; neither: none (every check fails)
  std::string name = "127.0.0.1";  // an IP address or a DNS name
  int min_version = 0;             // e.g. TLS1_2_VERSION; 0: OpenSSL's default
  int max_version = 0;             // e.g. TLS1_1_VERSION, to offer old protocols only
};

class RawClient;

// The bytes of a LoginData block: id, password (NUL-padded), version 1.
std::string LoginBlock(uint32_t user, const std::string& password);
// Logs in on `client`; the status of the reply, or -1 when none came.
int LogIn(RawClient& client, uint32_t user, const std::string& password);

class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1:port from `from` (another loopback address, such
  // as "127.0.0.2", plays another host); a receive buffer of
  // `receive_buffer` bytes when not 0 (a small one makes a client that does
  // not read fill up fast).
  bool Connect(uint16_t port, int receive_buffer = 0, const char* from = nullptr);
  // A TLS handshake on the connection (bounded in time); every read and
  // write after it goes through TLS. False with `error` set when it fails.
  bool StartTls(const TlsOptions& options, std::string* error = nullptr);
  // The protocol agreed on, e.g. "TLSv1.3"; empty without TLS.
  std::string protocol() const;
  bool Write(const std::vector<uint8_t>& bytes);
  bool Send(uint16_t main, uint16_t sub, const std::string& payload = {}) {
    return Write(FrameBytes(main, sub, payload));
  }
  // Each piece a write of its own.
  bool WriteInPieces(const std::vector<uint8_t>& bytes, size_t piece);

  // The next frame, or nothing on timeout, end of stream or a bad frame.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next frame of the pair, skipping others.
  std::optional<RawFrame> ReadPair(uint16_t main, uint16_t sub,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection (end or reset), reading
  // and dropping whatever comes before.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when nothing comes and the connection stays open for `timeout`.
  bool StaysOpen(std::chrono::milliseconds timeout);
  // Ends the connection with a reset, as a client that crashed, returning
  // first the whole frames that had arrived and were not yet read: those
  // decoded, and on a plain connection those in the kernel's buffer (looked
  // at without taking them, so that no more arrives). Over TLS the kernel's
  // bytes cannot be decoded without taking them; they are lost with it.
  std::vector<RawFrame> ResetTakingWhatArrived();
  void Close();

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  sockhub::FrameDecoder decoder_{1u << 20};
  std::deque<RawFrame> frames_;
  bool ended_ = false;
};

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_RAW_CLIENT_H_
