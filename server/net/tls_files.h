// Certificates and private keys read from PEM files, with every failure said
// in words an operator can act on ("PATH: no such file", "PATH: not a PEM
// private key", "the key does not match the certificate", "the certificate
// has expired on ...") rather than as OpenSSL's error codes. `serve`, its
// reload on SIGHUP and `tls init` read their files through these.
//
// Every function is safe to call from any thread; each leaves this thread's
// OpenSSL error queue empty.
#ifndef VEXA_SERVER_NET_TLS_FILES_H_
#define VEXA_SERVER_NET_TLS_FILES_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexa::server {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A certificate chain: the certificate itself first, then the authorities
// between it and the root that clients trust, if any.
using CertificateChain = std::vector<X509Ptr>;

// Reads a whole file. False with `error` = "PATH: REASON" (no such file,
// permission denied, a directory, empty, ...).
bool ReadSmallFile(const std::filesystem::path& path, std::string* text, std::string* error);

// The PEM certificates of `text`, in order. Empty with `error` = REASON
// when there is none (it names what the text holds instead: a private key,
// DER bytes, ...), or when a certificate in it cannot be read.
CertificateChain ParseCertificateChain(const std::string& text, std::string* error);
// The PEM private key of `text`. Null with `error` = REASON (not a PEM
// private key; a certificate instead; encrypted with a passphrase).
KeyPtr ParsePrivateKey(const std::string& text, std::string* error);

// The same from files, `error` then "PATH: REASON". A certificate that has
// expired or is not valid yet is refused: no client would accept it.
CertificateChain ReadCertificateChain(const std::filesystem::path& path, std::string* error);
KeyPtr ReadPrivateKey(const std::filesystem::path& path, std::string* error);

// Whether `key` is the private key of `certificate`.
bool KeyMatches(X509* certificate, EVP_PKEY* key);

// "" when `certificate` is valid now, else why not: "the certificate has
// expired on 2026-01-31 12:00:00 UTC" or "the certificate is not valid
// before ...".
std::string ValidityProblem(X509* certificate);

}  // namespace vexa::server

#endif  // VEXA_SERVER_NET_TLS_FILES_H_
