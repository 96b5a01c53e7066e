// The Windows TLS backend's session: credentials limited to TLS 1.2 and later, the
// handshake driven by InitializeSecurityContext, records through
// EncryptMessage and DecryptMessage, and the server's chain checked by
// CryptoAPI (CertGetCertificateChain, then the SSL policy for the name).
//
// Schannel is asked to leave validation to us (manual validation), so that a
// ca_file can be trusted without touching the system's stores: the chain is
// built with those authorities as an extra store and must end at one of them.
#include "sockhub/tls_schannel.h"

// In this order: Winsock before windows.h, which comes before the crypto
// and security headers that build on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "port/secure_wipe.h"

namespace sockhub {

namespace {

// Defined by the WinINet and WinHTTP headers, which we do not otherwise need.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// A handshake message, or a certificate chain, larger than this is an attack.
constexpr size_t kMaxInput = size_t(256) << 10;
// Room offered for each read: a whole record with its overhead.
constexpr size_t kReadRoom = 16 * 1024 + 2048;

std::string Hex(long status) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(unsigned long)status >> shift & 15];
  return out;
}

std::wstring Widen(const std::string& s) {
  return std::wstring(s.begin(), s.end());  // names are ASCII (checked by the settings)
}

// Frees what Schannel allocated for an output buffer (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBuffer {
  SecBuffer buffer{0, SECBUFFER_EMPTY, nullptr};
  ~ContextBuffer() {
    if (buffer.pvBuffer != nullptr) FreeContextBuffer(buffer.pvBuffer);
  }
  void AppendTo(std::vector<uint8_t>& out) const {
    if (buffer.pvBuffer == nullptr || buffer.cbBuffer == 0) return;
    const auto* p = static_cast<const uint8_t*>(buffer.pvBuffer);
    out.insert(out.end(), p, p + buffer.cbBuffer);
  }
};

struct CertContext {
  PCCERT_CONTEXT context = nullptr;
  ~CertContext() {
    if (context != nullptr) CertFreeCertificateContext(context);
  }
};

struct ChainContext {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ~ChainContext() {
    if (chain != nullptr) CertFreeCertificateChain(chain);
  }
};

struct Store {
  HCERTSTORE store = nullptr;
  ~Store() {
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

// True while the bytes could be TLS records: a known content type, major
// version 3, a length within the largest record. Schannel itself may wait
// for the rest of a "record" whose length it read from bytes that were never
// TLS; this lets such a server fail at once.
bool LooksLikeRecords(const uint8_t* data, size_t size) {
  constexpr size_t kMaxRecord = 16384 + 2048;
  size_t at = 0;
  while (at < size) {
    const uint8_t type = data[at];
    if (type < 20 || type > 23) return false;
    if (at + 1 < size && data[at + 1] != 3) return false;
    if (at + 5 > size) return true;
    const size_t length = size_t(data[at + 3]) << 8 | data[at + 4];
    if (length > kMaxRecord) return false;
    at += 5 + length;
  }
  return true;
}

std::string DescribeTrust(DWORD status) {
  struct Bit {
    DWORD bit;
    const char* text;
  };
  static const Bit kBits[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate is expired or not yet valid"},
      {CERT_TRUST_IS_REVOKED, "a certificate is revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature does not verify"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the certificate is not for TLS servers"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain ends at an authority that is not trusted"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "the chain does not reach a trusted authority"},
      {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
      {CERT_TRUST_INVALID_EXTENSION, "a certificate has an invalid extension"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "an issuer is not an authority"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "a name constraint is broken"},
  };
  std::string out;
  for (const Bit& b : kBits) {
    if ((status & b.bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += b.text;
  }
  return out.empty() ? "the chain is not trusted (" + Hex(long(status)) + ")" : out;
}

class TlsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sockhub.tls"; }
  std::string message(int value) const override {
    return value == int(TlsError::kHandshakeFailed) ? "the TLS handshake failed"
                                                    : "a TLS record failed";
  }
};

}  // namespace

const std::error_category& TlsCategory() {
  static const TlsErrorCategory category;
  return category;
}

struct SchannelCredentials::Impl {
  CredHandle handle{};
  bool has_handle = false;
  // The authorities of ca_file, or null for the system's store.
  HCERTSTORE authorities = nullptr;

  ~Impl() {
    if (has_handle) FreeCredentialsHandle(&handle);
    if (authorities != nullptr) CertCloseStore(authorities, 0);
  }
};

SchannelCredentials::SchannelCredentials(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SchannelCredentials::~SchannelCredentials() = default;

std::unique_ptr<SchannelCredentials> SchannelCredentials::Create(
    const std::filesystem::path& ca_file, std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (!ca_file.empty()) {
    std::ifstream in(ca_file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      *error = "ca_file " + ca_file.string() + " cannot be read";
      return nullptr;
    }
    impl->authorities = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (impl->authorities == nullptr) {
      *error = "no certificate store (" + Hex(long(GetLastError())) + ")";
      return nullptr;
    }
    // Every PEM certificate in the bundle; anything else in it is ignored.
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    const std::string pem = text.str();
    int count = 0;
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
      const size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      const std::string block = pem.substr(at, end + kEnd.size() - at);
      at = end + kEnd.size();
      DWORD size = 0;
      if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &size, nullptr, nullptr)) {
        continue;
      }
      std::vector<BYTE> der(size);
      if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                                der.data(), &size, nullptr, nullptr) ||
          !CertAddEncodedCertificateToStore(impl->authorities, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        continue;
      }
      ++count;
    }
    if (count == 0) {
      *error = "ca_file " + ca_file.string() + " holds no PEM certificate";
      return nullptr;
    }
  }

  // The newer credentials structure is the one that allows TLS 1.3 where the
  // system has it; older systems know only the older one, with TLS 1.2.
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                 SCH_CRED_NO_SERVERNAME_CHECK | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry;
  SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
  for (DWORD protocols : {kProtocols, DWORD(SP_PROT_TLS1_2_CLIENT)}) {
    cred.grbitEnabledProtocols = protocols;
    status = AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                       SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                       &impl->handle, &expiry);
    if (status == SEC_E_OK) break;
  }
  if (status != SEC_E_OK) {
    *error = "Schannel refuses TLS 1.2 credentials (" + Hex(status) + ")";
    return nullptr;
  }
  impl->has_handle = true;
  return std::unique_ptr<SchannelCredentials>(new SchannelCredentials(std::move(impl)));
}

struct SchannelSession::Impl {
  CtxtHandle context{};
  bool has_context = false;
  bool established = false;
  bool tls13 = false;
  SecPkgContext_StreamSizes sizes{};
  std::wstring dns_name;  // empty for an IP literal
  std::vector<BYTE> ip;   // 4 or 16 bytes for an IP literal
  std::wstring target;    // the name Schannel is given (SNI); empty for an IP
};

SchannelSession::SchannelSession(const SchannelCredentials& credentials, const std::string& name)
    : credentials_(credentials), impl_(std::make_unique<Impl>()) {
  in_.resize(kReadRoom);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto* p = reinterpret_cast<const BYTE*>(&v4);
    impl_->ip.assign(p, p + 4);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    const auto* p = reinterpret_cast<const BYTE*>(&v6);
    impl_->ip.assign(p, p + 16);
  } else {
    impl_->dns_name = Widen(name);
    impl_->target = impl_->dns_name;
  }
}

SchannelSession::~SchannelSession() {
  if (impl_->has_context) DeleteSecurityContext(&impl_->context);
}

uint8_t* SchannelSession::InputSpace(size_t* size) {
  if (in_.size() - in_size_ < kReadRoom) in_.resize(in_size_ + kReadRoom);
  *size = in_.size() - in_size_;
  return in_.data() + in_size_;
}

void SchannelSession::CommitInput(size_t size) {
  in_size_ += std::min(size, in_.size() - in_size_);
}

SchannelSession::Result SchannelSession::Fail(const std::string& what, long status,
                                              uint32_t reason) {
  if (error_.empty()) {
    error_ = status != 0 ? what + " (" + Hex(status) + ")" : what;
    reason_ = reason;
  }
  return Result::kFailed;
}

SchannelSession::Result SchannelSession::Handshake(std::vector<uint8_t>& out) {
  if (!error_.empty()) return Result::kFailed;
  if (impl_->established) return Result::kDone;
  auto& cred = const_cast<CredHandle&>(credentials_.impl().handle);
  SEC_WCHAR* target = impl_->target.empty() ? nullptr : impl_->target.data();
  ULONG attributes = 0;
  if (!impl_->has_context) {
    ContextBuffer token;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &token.buffer};
    token.buffer.BufferType = SECBUFFER_TOKEN;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&cred, nullptr, target, kContextFlags, 0, 0, nullptr, 0,
                                   &impl_->context, &out_desc, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) return Fail("the handshake cannot start", status);
    impl_->has_context = true;
    token.AppendTo(out);
    return Result::kWantRead;
  }
  // Each round consumes what it can of the input; what is left over (EXTRA)
  // is the start of the next message.
  for (int round = 0; round < 64; ++round) {
    if (in_size_ == 0) return Result::kWantRead;
    if (!LooksLikeRecords(in_.data(), in_size_))
      return Fail("the server does not speak TLS", 0, kSockhubServerSpeaksPlain);
    SecBuffer in_buffers[2] = {{ULONG(in_size_), SECBUFFER_TOKEN, in_.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
    ContextBuffer token;
    ContextBuffer alert;
    token.buffer.BufferType = SECBUFFER_TOKEN;
    alert.buffer.BufferType = SECBUFFER_ALERT;
    SecBuffer out_buffers[2] = {token.buffer, alert.buffer};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out_buffers};
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&cred, &impl_->context, target, kContextFlags, 0, 0, &in_desc, 0,
                                   nullptr, &out_desc, &attributes, nullptr);
    token.buffer = out_buffers[0];
    alert.buffer = out_buffers[1];
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (in_size_ >= kMaxInput) return Fail("the server's handshake is too large", 0);
      return Result::kWantRead;
    }
    token.AppendTo(out);
    if (FAILED(status)) {
      alert.AppendTo(out);
      return Fail("the TLS handshake failed", status);
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a client certificate; we have none and go on.
      continue;
    }
    const size_t extra = in_buffers[1].BufferType == SECBUFFER_EXTRA ? in_buffers[1].cbBuffer : 0;
    std::memmove(in_.data(), in_.data() + in_size_ - extra, extra);
    in_size_ = extra;
    if (status == SEC_E_OK) return Verify();
    if (status != SEC_I_CONTINUE_NEEDED) return Fail("unexpected handshake state", status);
  }
  return Fail("the handshake does not progress", 0);
}

SchannelSession::Result SchannelSession::Verify() {
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status =
      QueryContextAttributesW(&impl_->context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) return Fail("the protocol version is unknown", status);
  if ((info.dwProtocol & kProtocols) == 0) return Fail("the server offers only TLS before 1.2", 0);
  impl_->tls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
  status = QueryContextAttributesW(&impl_->context, SECPKG_ATTR_STREAM_SIZES, &impl_->sizes);
  if (status != SEC_E_OK) return Fail("the record sizes are unknown", status);

  CertContext server;
  status =
      QueryContextAttributesW(&impl_->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server.context);
  if (status != SEC_E_OK || server.context == nullptr) {
    return Fail("the server sent no certificate", status);
  }

  // The server's intermediates, and our authorities if any, for building.
  Store extra;
  extra.store = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra.store == nullptr) return Fail("no certificate store", long(GetLastError()));
  if (server.context->hCertStore != nullptr) {
    CertAddStoreToCollection(extra.store, server.context->hCertStore, 0, 0);
  }
  const HCERTSTORE authorities = credentials_.impl().authorities;
  if (authorities != nullptr) CertAddStoreToCollection(extra.store, authorities, 0, 0);

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  ChainContext chain;
  if (!CertGetCertificateChain(nullptr, server.context, nullptr, extra.store, &para, 0, nullptr,
                               &chain.chain)) {
    return Fail("the certificate chain cannot be built", long(GetLastError()));
  }
  DWORD trust = chain.chain->TrustStatus.dwErrorStatus;
  if (authorities != nullptr) {
    // Our authorities are not in the system's root store, so the chain ends
    // at an "untrusted" root: acceptable exactly when that root is ours.
    const CERT_SIMPLE_CHAIN* simple = chain.chain->cChain > 0 ? chain.chain->rgpChain[0] : nullptr;
    if (simple == nullptr || simple->cElement == 0) return Fail("the chain is empty", 0);
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    CertContext ours;
    ours.context = CertFindCertificateInStore(authorities, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                              root, nullptr);
    if (ours.context == nullptr) {
      return Fail("the chain ends at an authority that ca_file does not hold", 0,
                  kSockhubUntrusted);
    }
    trust &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  if (trust != CERT_TRUST_NO_ERROR) {
    const uint32_t reason =
        (trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0 ? kSockhubExpired
        : (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0
            ? kSockhubUntrusted
            : kSockhubTlsFailed;
    return Fail(DescribeTrust(trust), 0, reason);
  }

  // The name: DNS names by the SSL policy, IP addresses by the entries.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = authorities != nullptr ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = impl_->dns_name.empty() ? nullptr : impl_->dns_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = authorities != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.chain, &policy, &result)) {
    return Fail("the SSL policy cannot be checked", long(GetLastError()));
  }
  if (result.dwError != 0) {
    const bool name = result.dwError == DWORD(CERT_E_CN_NO_MATCH);
    return Fail(name ? "the certificate is not for this server's name"
                     : "the certificate fails the SSL policy",
                long(result.dwError), name ? kSockhubNameMismatch : kSockhubTlsFailed);
  }
  if (!impl_->ip.empty()) {
    const CERT_INFO* cert = server.context->pCertInfo;
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->cExtension, cert->rgExtension);
    bool match = false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (ext != nullptr &&
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
      for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        match = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == impl_->ip.size() &&
                std::memcmp(entry.IPAddress.pbData, impl_->ip.data(), impl_->ip.size()) == 0;
      }
      LocalFree(names);
    }
    if (!match) {
      return Fail("the certificate is not for this server's address", 0, kSockhubNameMismatch);
    }
  }
  impl_->established = true;
  return Result::kDone;
}

SchannelSession::Result SchannelSession::Decrypt(std::vector<uint8_t>& out) {
  if (!error_.empty()) return Result::kFailed;
  if (!impl_->established) return Fail("no session", 0);
  const size_t plain_before = plaintext_size();
  if (plain_at_ == plain_.size()) {
    plain_.clear();
    plain_at_ = 0;
  }
  while (in_size_ > 0) {
    if (!LooksLikeRecords(in_.data(), in_size_)) return Fail("a record is malformed", 0);
    SecBuffer buffers[4] = {{ULONG(in_size_), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&impl_->context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (in_size_ >= kMaxInput) return Fail("a record is too large", 0);
      break;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) return Result::kClosed;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      return Fail("a record cannot be decrypted", status);
    }
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        const auto* p = static_cast<const uint8_t*>(b.pvBuffer);
        plain_.insert(plain_.end(), p, p + b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
        extra = &b;
      }
    }
    // Decryption is in place: the records that follow sit at the end.
    const size_t left = extra != nullptr ? extra->cbBuffer : 0;
    std::memmove(in_.data(), in_.data() + in_size_ - left, left);
    in_size_ = left;
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 brings tickets and key updates this way; Schannel reads them
      // through the handshake call. A TLS 1.2 renegotiation is refused: the
      // server has nothing to renegotiate with this client.
      if (!impl_->tls13) return Fail("the server asks for a renegotiation", 0);
      auto& cred = const_cast<CredHandle&>(credentials_.impl().handle);
      SEC_WCHAR* target = impl_->target.empty() ? nullptr : impl_->target.data();
      SecBuffer in_buffers[2] = {{ULONG(in_size_), SECBUFFER_TOKEN, in_.data()},
                                 {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
      ContextBuffer token;
      token.buffer.BufferType = SECBUFFER_TOKEN;
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &token.buffer};
      ULONG attributes = 0;
      const SECURITY_STATUS post = InitializeSecurityContextW(
          &cred, &impl_->context, target, kContextFlags, 0, 0, in_size_ > 0 ? &in_desc : nullptr, 0,
          nullptr, &out_desc, &attributes, nullptr);
      token.AppendTo(out);
      if (post != SEC_E_OK) return Fail("a message after the handshake is refused", post);
      const size_t rest = in_buffers[1].BufferType == SECBUFFER_EXTRA ? in_buffers[1].cbBuffer : 0;
      if (in_size_ > 0) {
        std::memmove(in_.data(), in_.data() + in_size_ - rest, rest);
        in_size_ = rest;
      }
    }
  }
  return plaintext_size() > plain_before ? Result::kDone : Result::kWantRead;
}

size_t SchannelSession::ReadPlaintext(uint8_t* data, size_t size) {
  const size_t n = std::min(size, plaintext_size());
  std::memcpy(data, plain_.data() + plain_at_, n);
  plain_at_ += n;
  return n;
}

bool SchannelSession::Encrypt(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  if (!error_.empty() || !impl_->established) return false;
  const SecPkgContext_StreamSizes& sizes = impl_->sizes;
  while (size > 0) {
    const size_t chunk = std::min<size_t>(size, sizes.cbMaximumMessage);
    const size_t at = out.size();
    out.resize(at + sizes.cbHeader + chunk + sizes.cbTrailer);
    uint8_t* record = out.data() + at;
    std::memcpy(record + sizes.cbHeader, data, chunk);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {ULONG(chunk), SECBUFFER_DATA, record + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&impl_->context, 0, &desc, 0);
    if (status != SEC_E_OK) {
      // The record may still hold the plaintext copied in (a login among
      // it); on success it was encrypted in place.
      vexa::port::SecureWipe(record, out.size() - at);
      out.resize(at);
      Fail("a record cannot be encrypted", status);
      return false;
    }
    // The header has its fixed size; the trailer may come out shorter.
    out.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    data += chunk;
    size -= chunk;
  }
  return true;
}

void SchannelSession::Shutdown(std::vector<uint8_t>& out) {
  if (!impl_->established || !error_.empty()) return;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&impl_->context, &control_desc) != SEC_E_OK) return;
  auto& cred = const_cast<CredHandle&>(credentials_.impl().handle);
  SEC_WCHAR* target = impl_->target.empty() ? nullptr : impl_->target.data();
  ContextBuffer token;
  token.buffer.BufferType = SECBUFFER_TOKEN;
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &token.buffer};
  ULONG attributes = 0;
  const SECURITY_STATUS status =
      InitializeSecurityContextW(&cred, &impl_->context, target, kContextFlags, 0, 0, nullptr, 0,
                                 nullptr, &out_desc, &attributes, nullptr);
  if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) token.AppendTo(out);
  impl_->established = false;
}

}  // namespace sockhub
