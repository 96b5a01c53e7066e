// Certificates for a desk or a test: a local authority and the server
// certificates it issues, made with OpenSSL's API (EC P-256 keys, SHA-256
// signatures whose r and s are always at full length, which every verifier,
// Wine's too, accepts), as PEM text. `vexa-server tls init` writes one authority and
// one certificate for the names operators serve (127.0.0.1 and localhost by
// default); tests issue the odd ones too (expired, for another name, from
// another authority).
#ifndef VEXA_SERVER_ADMIN_CERTIFICATES_H_
#define VEXA_SERVER_ADMIN_CERTIFICATES_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexa::server {

// A certificate and its private key, both PEM.
struct Credential {
  std::string certificate_pem;
  std::string key_pem;
};

struct CertificateRequest {
  std::string common_name;
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries (IPv4 or IPv6 text)
  // Validity, relative to now: from now + not_before to now + not_after.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{std::chrono::hours(24) * 825};
};

// A self-signed authority that may sign server certificates (CA:TRUE,
// keyCertSign). Empty with `error` set on failure.
std::optional<Credential> MakeAuthority(const std::string& common_name,
                                        std::chrono::seconds lifetime, std::string* error);

// A server certificate (CA:FALSE, digitalSignature, serverAuth) signed by
// `authority`, for the names of `request`.
std::optional<Credential> IssueServerCertificate(const Credential& authority,
                                                 const CertificateRequest& request,
                                                 std::string* error);

// Writes `text` to a new file `path` with the permission bits `mode` (given
// at its creation, so a key is never readable by others for a moment) and
// flushes it to the disk. Refuses to replace an existing file.
bool WriteNewFile(const std::filesystem::path& path, const std::string& text, unsigned mode,
                  std::string* error);

// The files `vexa-server tls init` writes into its folder.
struct LocalAuthorityFiles {
  std::filesystem::path ca_certificate;      // ca.pem: what clients trust (ca_file)
  std::filesystem::path ca_key;              // ca.key
  std::filesystem::path server_certificate;  // server.pem: --tls-cert
  std::filesystem::path server_key;          // server.key: --tls-key
};
LocalAuthorityFiles LocalAuthorityPaths(const std::filesystem::path& dir);

// The names a server certificate of `tls init` is for: its subjectAltName
// DNS and IP entries. By default those of this machine.
struct ServerNames {
  std::vector<std::string> hosts = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
};

// Whether `name` may be a --host of `tls init`: a DNS name of letters,
// digits and hyphens in dot-separated labels, optionally "*." first (a
// wildcard). False with `error` saying why (an IP address is said to go
// with --ip).
bool ValidHostName(const std::string& name, std::string* error);
// Whether `text` is an IPv4 or IPv6 address.
bool ValidIpAddress(const std::string& text);

// Makes `dir` if needed (0700) and writes into it a server certificate for
// `names` (the first name its common name), with its key, signed by the
// folder's local authority: the one there already (ca.pem and ca.key, read
// and checked, so that clients that trust it go on trusting), or else a new
// one. Keys 0600, certificates 0644. Refuses to replace a server certificate
// or key already there, so that the one a server uses is never pulled from
// under it; *made_authority says whether a new authority was written.
bool InitLocalAuthority(const std::filesystem::path& dir, const ServerNames& names,
                        bool* made_authority, std::string* error);

}  // namespace vexa::server

#endif  // VEXA_SERVER_ADMIN_CERTIFICATES_H_
