// A local authority and its server certificates through OpenSSL's X509 API,
// and the files `vexa-server tls init` writes.
#include "server/admin/certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/net/tls_files.h"

namespace vexa::server {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

constexpr std::chrono::seconds kAuthorityBackdate{3600};

bool Fail(std::string* error, const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    *error = what;
  } else {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    *error = what + ": " + text;
  }
  return false;
}

Key NewKey() {
  return Key(EVP_EC_gen("P-256"));
}

// Whether the ECDSA signature of `cert` has r and s each as long as the
// signing key's field (32 bytes for P-256). About one signature in 128 has a
// shorter r or s, which DER encodes shorter still; that is valid, but Wine's
// certificate verifier (the Windows build's Schannel under Wine) reads the
// two at their encoded length and rejects such a signature as not verifying,
// so a client there could never connect with that certificate.
bool FullLengthSignature(const X509* cert, const EVP_PKEY* signer) {
  if (EVP_PKEY_get_base_id(signer) != EVP_PKEY_EC) return true;
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, cert);
  if (bits == nullptr) return false;
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  if (sig == nullptr) return false;
  const int field = (EVP_PKEY_get_bits(signer) + 7) / 8;
  const bool full =
      BN_num_bytes(ECDSA_SIG_get0_r(sig)) == field && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == field;
  ECDSA_SIG_free(sig);
  return full;
}

// Signs `cert` with SHA-256, again until every verifier reads the signature
// (FullLengthSignature). Each signing takes a fresh random nonce, so a short
// one is followed by a full one almost always at the next try.
bool Sign(X509* cert, EVP_PKEY* key) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) return false;
    if (FullLengthSignature(cert, key)) return true;
  }
  ERR_clear_error();
  return false;
}

// Every value goes into an extension through OpenSSL's configuration syntax,
// so a name may not carry the characters that syntax gives meaning to.
bool PlainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == ',' || c == ':' || c == '\\' || c == '@' || static_cast<unsigned char>(c) < 0x21) {
      return false;
    }
  }
  return true;
}

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The parts every certificate has: version 3, a random 127-bit serial, the
// validity, the subject, the key.
Cert NewCertificate(const std::string& common_name, std::chrono::seconds not_before,
                    std::chrono::seconds not_after, EVP_PKEY* key) {
  Cert cert(X509_new());
  Bignum serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(not_before.count())) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(not_after.count())) == nullptr ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  return cert;
}

std::optional<Credential> ToPem(X509* cert, EVP_PKEY* key, std::string* error) {
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail(error, "cannot write PEM");
    return std::nullopt;
  }
  Credential out;
  char* data = nullptr;
  long size = BIO_get_mem_data(cert_bio.get(), &data);
  out.certificate_pem.assign(data, size_t(size));
  size = BIO_get_mem_data(key_bio.get(), &data);
  out.key_pem.assign(data, size_t(size));
  return out;
}

}  // namespace

std::optional<Credential> MakeAuthority(const std::string& common_name,
                                        std::chrono::seconds lifetime, std::string* error) {
  Key key = NewKey();
  if (!key) {
    Fail(error, "cannot make a key");
    return std::nullopt;
  }
  Cert cert = NewCertificate(common_name, -kAuthorityBackdate, lifetime, key.get());
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    Fail(error, "cannot make the authority's certificate");
    return std::nullopt;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") ||
      !Sign(cert.get(), key.get())) {
    Fail(error, "cannot sign the authority's certificate");
    return std::nullopt;
  }
  return ToPem(cert.get(), key.get(), error);
}

std::optional<Credential> IssueServerCertificate(const Credential& authority,
                                                 const CertificateRequest& request,
                                                 std::string* error) {
  Bio cert_in(
      BIO_new_mem_buf(authority.certificate_pem.data(), int(authority.certificate_pem.size())));
  Bio key_in(BIO_new_mem_buf(authority.key_pem.data(), int(authority.key_pem.size())));
  Cert ca_cert(cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr);
  Key ca_key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert || !ca_key || X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
    Fail(error, "the authority's certificate and key cannot be read");
    return std::nullopt;
  }
  std::string names;
  for (const std::string& dns : request.dns_names) {
    if (!PlainName(dns)) {
      *error = "not a DNS name: " + dns;
      return std::nullopt;
    }
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : request.ip_addresses) {
    // IPv6 text has colons, which the syntax allows after "IP:".
    for (const char c : ip) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) {
        *error = "not an IP address: " + ip;
        return std::nullopt;
      }
    }
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  if (names.empty()) {
    *error = "a server certificate needs at least one name";
    return std::nullopt;
  }
  Key key = NewKey();
  Cert cert =
      key ? NewCertificate(request.common_name, request.not_before, request.not_after, key.get())
          : nullptr;
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1) {
    Fail(error, "cannot make the server's certificate");
    return std::nullopt;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") ||
      !AddExtension(cert.get(), &ctx, NID_subject_alt_name, names)) {
    Fail(error, "cannot name the server's certificate (" + names + ")");
    return std::nullopt;
  }
  if (!Sign(cert.get(), ca_key.get())) {
    Fail(error, "cannot sign the server's certificate");
    return std::nullopt;
  }
  return ToPem(cert.get(), key.get(), error);
}

bool WriteNewFile(const std::filesystem::path& path, const std::string& text, unsigned mode,
                  std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  // The process's umask may have taken bits away; it cannot have added any.
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0 && ok) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= size_t(n);
    }
  }
  if (ok) ok = ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (!ok) {
    *error = path.string() + ": " + std::strerror(saved != 0 ? saved : errno);
    ::unlink(path.c_str());
  }
  return ok;
}

LocalAuthorityFiles LocalAuthorityPaths(const std::filesystem::path& dir) {
  return {dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
}

bool ValidHostName(const std::string& name, std::string* error) {
  if (ValidIpAddress(name)) {
    *error = name + " is an IP address: give it with --ip";
    return false;
  }
  std::string rest = name;
  if (rest.rfind("*.", 0) == 0) rest = rest.substr(2);
  bool ok = !rest.empty() && rest.size() <= 253;
  size_t label = 0;
  for (size_t i = 0; ok && i <= rest.size(); ++i) {
    const char c = i < rest.size() ? rest[i] : '.';
    if (c == '.') {
      // Labels of 1 to 63 characters, no hyphen at either end.
      ok = label > 0 && label <= 63 && rest[i - 1] != '-' && rest[i - label] != '-';
      label = 0;
    } else {
      ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-';
      ++label;
    }
  }
  if (!ok) {
    *error = "not a DNS name: \"" + name +
             "\" (letters, digits and '-' in labels between dots, \"*.\" first for a wildcard)";
  }
  return ok;
}

bool ValidIpAddress(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

namespace {

// The folder's authority, read and checked, for issuing another certificate.
std::optional<Credential> ReadAuthority(const LocalAuthorityFiles& files, std::string* error) {
  Credential authority;
  if (!ReadSmallFile(files.ca_certificate, &authority.certificate_pem, error)) return std::nullopt;
  if (!ReadSmallFile(files.ca_key, &authority.key_pem, error)) return std::nullopt;
  const CertificateChain chain = ParseCertificateChain(authority.certificate_pem, error);
  if (chain.empty()) {
    *error = files.ca_certificate.string() + ": " + *error;
    return std::nullopt;
  }
  if (const std::string problem = ValidityProblem(chain.front().get()); !problem.empty()) {
    *error = files.ca_certificate.string() + ": " + problem;
    return std::nullopt;
  }
  const KeyPtr key = ParsePrivateKey(authority.key_pem, error);
  if (!key) {
    *error = files.ca_key.string() + ": " + *error;
    return std::nullopt;
  }
  if (!KeyMatches(chain.front().get(), key.get())) {
    *error = files.ca_key.string() + ": the key does not match the certificate " +
             files.ca_certificate.string();
    return std::nullopt;
  }
  return authority;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

bool InitLocalAuthority(const std::filesystem::path& dir, const ServerNames& names,
                        bool* made_authority, std::string* error) {
  *made_authority = false;
  if (names.hosts.empty() && names.ips.empty()) {
    *error = "a server certificate needs at least one --host or --ip";
    return false;
  }
  for (const std::string& host : names.hosts) {
    if (!ValidHostName(host, error)) return false;
  }
  for (const std::string& ip : names.ips) {
    if (!ValidIpAddress(ip)) {
      *error = "not an IPv4 or IPv6 address: \"" + ip + "\"";
      return false;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = dir.string() + ": " + std::strerror(errno);
    return false;
  }
  const LocalAuthorityFiles files = LocalAuthorityPaths(dir);
  for (const auto* path : {&files.server_certificate, &files.server_key}) {
    if (Exists(*path)) {
      *error = path->string() + " exists already; remove the old files first";
      return false;
    }
  }
  const bool has_ca = Exists(files.ca_certificate);
  const bool has_ca_key = Exists(files.ca_key);
  if (has_ca != has_ca_key) {
    *error = (has_ca ? files.ca_key : files.ca_certificate).string() + " is missing beside " +
             (has_ca ? files.ca_certificate : files.ca_key).string() +
             ": a new certificate needs both, or neither for a new authority";
    return false;
  }
  std::optional<Credential> authority =
      has_ca ? ReadAuthority(files, error)
             : MakeAuthority("vexa-server local authority", std::chrono::hours(24) * 3650, error);
  if (!authority) return false;
  CertificateRequest request;
  request.common_name = names.hosts.empty() ? names.ips.front() : names.hosts.front();
  request.dns_names = names.hosts;
  request.ip_addresses = names.ips;
  const auto server = IssueServerCertificate(*authority, request, error);
  if (!server) return false;
  // Keys first: a folder left with a certificate but no key is of no use.
  struct Write {
    const std::filesystem::path* path;
    const std::string* text;
    unsigned mode;
  };
  std::vector<Write> writes;
  if (!has_ca) writes.push_back({&files.ca_key, &authority->key_pem, 0600});
  writes.push_back({&files.server_key, &server->key_pem, 0600});
  if (!has_ca) writes.push_back({&files.ca_certificate, &authority->certificate_pem, 0644});
  writes.push_back({&files.server_certificate, &server->certificate_pem, 0644});
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!WriteNewFile(*writes[i].path, *writes[i].text, writes[i].mode, error)) {
      for (size_t j = 0; j < i; ++j) ::unlink(writes[j].path->c_str());
      return false;
    }
  }
  *made_authority = !has_ca;
  return true;
}

}  // namespace vexa::server
