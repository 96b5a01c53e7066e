// Reading certificates and keys, and naming what is wrong with a file that
// holds neither: the PEM blocks it has are looked at before OpenSSL parses
// it, so that a key given for the certificate (or DER bytes, or an encrypted
// key) is said as such.
#include "server/net/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "server/base/errno_words.h"

namespace vexa::server {
namespace {

// Far more than any chain of certificates; a larger file is something else.
constexpr size_t kMaxFileSize = size_t(1) << 20;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The labels of the PEM blocks in `text` ("CERTIFICATE", "PRIVATE KEY", ...).
std::vector<std::string> PemLabels(const std::string& text) {
  static constexpr char kBegin[] = "-----BEGIN ";
  std::vector<std::string> labels;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    const size_t from = at + sizeof kBegin - 1;
    const size_t end = text.find("-----", from);
    if (end == std::string::npos) break;
    labels.push_back(text.substr(from, end - from));
  }
  return labels;
}

bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool HoldsKey(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label.find("PRIVATE KEY") != std::string::npos) return true;
  }
  return false;
}

bool HoldsCertificate(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label == "CERTIFICATE") return true;
  }
  return false;
}

// What the text is when it has no block of the kind wanted.
std::string WhatItHolds(const std::string& text, const std::vector<std::string>& labels) {
  if (Blank(text)) return "the file is empty";
  if (labels.empty()) {
    // DER: a SEQUENCE whose length follows in the long form.
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0x30 &&
        static_cast<unsigned char>(text[1]) >= 0x81) {
      return "it looks like DER (binary); convert it to PEM with openssl";
    }
    return "it has no -----BEGIN line";
  }
  return "it holds a PEM " + labels.front();
}

// Asks for no passphrase: a server that starts unattended has no one to type it.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

std::string FormatTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

bool ReadSmallFile(const std::filesystem::path& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path.string() + ": " + ErrnoWords(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path.string() + (S_ISDIR(st.st_mode) ? ": a folder, not a file" : ": not a file");
    ::close(fd);
    return false;
  }
  if (size_t(st.st_size) > kMaxFileSize) {
    *error = path.string() + ": too large (" + std::to_string(st.st_size) +
             " bytes) to be a certificate or a key";
    ::close(fd);
    return false;
  }
  text->assign(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const int saved = errno;
  ::close(fd);
  if (done != text->size()) {
    *error = path.string() + ": " +
             (done < text->size() && saved != 0 ? ErrnoWords(saved) : "changed while read");
    return false;
  }
  return true;
}

CertificateChain ParseCertificateChain(const std::string& text, std::string* error) {
  ERR_clear_error();
  CertificateChain chain;
  const std::vector<std::string> labels = PemLabels(text);
  if (!HoldsCertificate(labels)) {
    *error = "not a PEM certificate: " + WhatItHolds(text, labels);
    return {};
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    chain.emplace_back(cert);
  }
  // The end of the text leaves a "no start line" behind.
  ERR_clear_error();
  size_t certificates = 0;
  for (const std::string& label : labels) certificates += label == "CERTIFICATE";
  if (chain.empty() || chain.size() < certificates) {
    *error = "not a PEM certificate: its CERTIFICATE block " + std::to_string(chain.size() + 1) +
             " is damaged";
    return {};
  }
  return chain;
}

KeyPtr ParsePrivateKey(const std::string& text, std::string* error) {
  ERR_clear_error();
  const std::vector<std::string> labels = PemLabels(text);
  if (!HoldsKey(labels)) {
    *error = "not a PEM private key: " + WhatItHolds(text, labels);
    return nullptr;
  }
  bool encrypted = text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  for (const std::string& label : labels) encrypted = encrypted || label == "ENCRYPTED PRIVATE KEY";
  if (encrypted) {
    *error =
        "the private key is encrypted with a passphrase, which a server that starts by itself "
        "cannot type: store it unencrypted (openssl pkey -in KEY -out PLAIN), readable by the "
        "server's user only";
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) {
    *error = "not a PEM private key: its PRIVATE KEY block is damaged";
    return nullptr;
  }
  return key;
}

CertificateChain ReadCertificateChain(const std::filesystem::path& path, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return {};
  CertificateChain chain = ParseCertificateChain(text, error);
  if (chain.empty()) {
    *error = path.string() + ": " + *error;
    return {};
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string problem = ValidityProblem(chain[i].get());
    if (problem.empty()) continue;
    *error = path.string() + ": " +
             (i == 0 ? problem
                     : "the authority's certificate " + std::to_string(i + 1) +
                           " in the chain: " + problem.substr(sizeof "the certificate " - 1));
    return {};
  }
  return chain;
}

KeyPtr ReadPrivateKey(const std::filesystem::path& path, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return nullptr;
  KeyPtr key = ParsePrivateKey(text, error);
  // The text held the key: leave no copy of it behind.
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) *error = path.string() + ": " + *error;
  return key;
}

bool KeyMatches(X509* certificate, EVP_PKEY* key) {
  const bool match = X509_check_private_key(certificate, key) == 1;
  ERR_clear_error();
  return match;
}

std::string ValidityProblem(X509* certificate) {
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
  if (X509_cmp_current_time(not_after) < 0) {
    return "the certificate has expired on " + FormatTime(not_after);
  }
  if (X509_cmp_current_time(not_before) > 0) {
    return "the certificate is not valid before " + FormatTime(not_before);
  }
  return "";
}

}  // namespace vexa::server
