// TLS servers for the transport's tests: listeners on 127.0.0.1 that speak
// TLS (OpenSSL) with a chosen certificate and pass what they decrypt to a
// plain listener of the test's (a LoopbackPeer) and back, so that every test
// of the plain socket can run over TLS as well.
//
// Natively they run in the test's own process, on a thread of their own. A
// Windows test program (under Wine) has no OpenSSL: it starts the native
// program sockhub_tls_fronts, which serves the same listeners, and talks to
// it over a loopback connection that ends the program when it closes.
//
// The certificates are made when the fronts start (never stored in the
// tree): an authority, and certificates it issued for 127.0.0.1 and
// localhost (good, expired, or for another name), and one from another
// authority.
#ifndef VEXA_TESTS_SOCKHUB_TLS_FRONTS_H_
#define VEXA_TESTS_SOCKHUB_TLS_FRONTS_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace sockhub::testing {

enum class FrontCertificate {
  kGood,            // for 127.0.0.1 and localhost, from the authority
  kExpired,         // the same names, expired an hour ago
  kOtherName,       // for 10.9.8.7 and other.example
  kOtherAuthority,  // for 127.0.0.1 and localhost, from an authority nobody trusts
};

// The certificate's name in the fronts program's commands and in messages.
inline const char* Name(FrontCertificate certificate) {
  switch (certificate) {
    case FrontCertificate::kGood:
      return "good";
    case FrontCertificate::kExpired:
      return "expired";
    case FrontCertificate::kOtherName:
      return "other-name";
    case FrontCertificate::kOtherAuthority:
      return "other-authority";
  }
  return "?";
}

class TlsFronts {
 public:
  // The process's fronts, started on first use; they live until it ends.
  // Aborts the test program if they cannot start.
  static TlsFronts& Get();

  // The authority of kGood, kExpired and kOtherName, as PEM.
  virtual const std::string& authority_pem() = 0;
  // A new listener with `certificate` that relays each connection, once its
  // handshake is done, to 127.0.0.1:inner_port. Returns its port, 0 on failure.
  virtual uint16_t Open(FrontCertificate certificate, uint16_t inner_port) = 0;
  // Stops the listener and ends the connections it relays.
  virtual void Close(uint16_t port) = 0;

  // The authority in a file of its own (for ca_file), written on first use.
  const std::filesystem::path& authority_file();

 protected:
  ~TlsFronts() = default;

 private:
  std::filesystem::path authority_file_;
};

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_TLS_FRONTS_H_
