// The certificates of the local authority: every signature verifies with its
// issuer's key, and carries r and s at the full length of the key's field,
// the form that Wine's certificate verifier (the Windows build under Wine)
// also accepts. About one ECDSA signature in 128 comes out shorter, so the
// test makes enough of them that a signer that let one through would fail it
// all but certainly.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/admin/certificates.h"

namespace vexa::server {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Cert ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  Cert cert(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  return cert;
}

// The byte lengths of the signature's r and s, or {0, 0} when it is no ECDSA
// signature.
std::pair<int, int> SignatureLengths(const X509* cert) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, cert);
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  if (sig == nullptr) return {0, 0};
  const std::pair<int, int> lengths{BN_num_bytes(ECDSA_SIG_get0_r(sig)),
                                    BN_num_bytes(ECDSA_SIG_get0_s(sig))};
  ECDSA_SIG_free(sig);
  return lengths;
}

TEST(CertificatesTest, EverySignatureVerifiesAtFullLength) {
  // 2 x 600 signatures: one shorter in 128 lets all through with a chance of
  // about 1e-4.
  constexpr int kRounds = 600;
  constexpr int kP256Field = 32;
  CertificateRequest request;
  request.common_name = "certificates test server";
  request.dns_names = {"localhost"};
  request.ip_addresses = {"127.0.0.1"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    const auto authority = MakeAuthority("certificates test", std::chrono::hours(1), &error);
    ASSERT_TRUE(authority) << error;
    const auto server = IssueServerCertificate(*authority, request, &error);
    ASSERT_TRUE(server) << error;

    const Cert ca = ReadCert(authority->certificate_pem);
    const Cert leaf = ReadCert(server->certificate_pem);
    ASSERT_TRUE(ca && leaf);
    const Key ca_key(X509_get_pubkey(ca.get()));
    ASSERT_TRUE(ca_key);
    EXPECT_EQ(X509_verify(ca.get(), ca_key.get()), 1);
    EXPECT_EQ(X509_verify(leaf.get(), ca_key.get()), 1);
    EXPECT_EQ(SignatureLengths(ca.get()), std::make_pair(kP256Field, kP256Field));
    EXPECT_EQ(SignatureLengths(leaf.get()), std::make_pair(kP256Field, kP256Field));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vexa::server
