// The server's TLS from the outside: `tls init` and what it writes, for this
// machine or for the names given (checked by the shipped transport with its
// server_name), `serve` refusing to start without a certificate unless told
// --plain, broken certificate and key files named with what is wrong with
// them, a login over TLS, and clients that open badly (plain frames,
// garbage, old protocols, a handshake the client abandons, one that stalls)
// dropped while the others are served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/admin/certificates.h"
#include "tests/e2e/library_host.h"
#include "tests/e2e/server_process.h"
#include "tests/server/raw_client.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using server::testing::LogIn;
using server::testing::LoginBlock;
using server::testing::RawClient;
using server::testing::TlsOptions;

constexpr uint32_t kAnn = 1001;
constexpr char kPassword[] = "pw-ann";

// A connection to 127.0.0.1:port, or null.
std::unique_ptr<RawClient> Open(uint16_t port) {
  auto client = std::make_unique<RawClient>();
  if (!client->Connect(port)) return nullptr;
  return client;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// Verifies `leaf` against the authority `ca` for `ip` or `host`, as a client would.
bool Verifies(const fs::path& ca, const fs::path& leaf, const std::string& ip,
              const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, ca.c_str());
  FILE* f = std::fopen(leaf.c_str(), "r");
  X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = cert != nullptr && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

TEST(ServerTlsInitTest, WritesAnAuthorityAndACertificateForThisMachineAndNeverReplacesThem) {
  ScopedTempCwd cwd;
  const fs::path dir = cwd.path() / "pki";
  std::string out;
  std::string err;
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", dir.string()}, "", &out, &err), 0)
      << err;
  const server::LocalAuthorityFiles files = server::LocalAuthorityPaths(dir);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(files.ca_key), 0600u);
  EXPECT_EQ(Mode(files.server_key), 0600u);
  EXPECT_EQ(Mode(files.ca_certificate) & 0600u, 0600u);
  EXPECT_EQ(Mode(files.ca_certificate) & 0022u, 0u) << "nobody else may change what is trusted";
  EXPECT_THAT(out, HasSubstr(files.ca_certificate.string()));

  EXPECT_TRUE(Verifies(files.ca_certificate, files.server_certificate, "127.0.0.1", ""));
  EXPECT_TRUE(Verifies(files.ca_certificate, files.server_certificate, "", "localhost"));
  EXPECT_FALSE(Verifies(files.ca_certificate, files.server_certificate, "127.0.0.2", ""));
  EXPECT_FALSE(Verifies(files.ca_certificate, files.server_certificate, "", "example.org"));
  // The authority signs servers; it is not one.
  EXPECT_FALSE(Verifies(files.ca_certificate, files.ca_certificate, "127.0.0.1", ""));

  const std::string ca_before = Read(files.ca_certificate);
  const std::string key_before = Read(files.server_key);
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", dir.string()}, "", &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("exists already"));
  EXPECT_EQ(Read(files.ca_certificate), ca_before);
  EXPECT_EQ(Read(files.server_key), key_before);

  // A second folder gets an authority of its own.
  const fs::path other = cwd.path() / "other";
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", other.string()}), 0);
  EXPECT_FALSE(Verifies(files.ca_certificate, server::LocalAuthorityPaths(other).server_certificate,
                        "127.0.0.1", ""));
}

TEST(ServerTlsCommandLineTest, ServeRefusesToStartWithoutAUsableCertificateUnlessPlain) {
  ScopedTempCwd cwd;
  const fs::path dir = cwd.path() / "pki";
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", dir.string()}), 0);
  const server::LocalAuthorityFiles files = server::LocalAuthorityPaths(dir);
  const std::string cert = files.server_certificate.string();
  const std::string key = files.server_key.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{}, 2, "--tls-cert FILE and --tls-key FILE"},
      {{}, 2, "--plain"},
      {{"--tls-cert", cert}, 2, "both --tls-cert FILE and --tls-key FILE"},
      {{"--tls-key", key}, 2, "both --tls-cert FILE and --tls-key FILE"},
      {{"--plain", "--tls-cert", cert, "--tls-key", key}, 2, "exclude each other"},
      {{"--tls-cert", cert, "--tls-key", files.ca_key.string()}, 1, "--tls-key"},
      {{"--tls-cert", (dir / "absent.pem").string(), "--tls-key", key}, 1, "--tls-cert"},
      {{"--tls-cert", key, "--tls-key", key}, 1, "--tls-cert"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VEXA_SERVER_BIN, "serve", "--listen",
                                     "127.0.0.1:0",   "--db",  (cwd.path() / "db").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string err;
    EXPECT_EQ(RunProgram(argv, "", &out, &err), c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(err, HasSubstr(c.says)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(out, Not(HasSubstr("listening on"))) << ::testing::PrintToString(c.args);
  }
}

// The PEM text of `pem`'s certificate as DER bytes.
std::string ToDer(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int size = cert != nullptr ? i2d_X509(cert, &der) : 0;
  std::string out(reinterpret_cast<const char*>(der), size_t(size > 0 ? size : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The PEM private key `pem` encrypted with a passphrase (PKCS#8).
std::string Encrypted(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  static char passphrase[] = "secret";
  std::string text;
  if (key != nullptr &&
      PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase,
                                    int(std::strlen(passphrase)), nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    text.assign(data, size_t(size));
  }
  BIO_free(out);
  EVP_PKEY_free(key);
  return text;
}

// A certificate and key pair of a new authority, valid from `from` to `to`
// (relative to now), written as NAME.pem and NAME.key in `dir`.
server::Credential WritePair(const fs::path& dir, const std::string& name,
                             std::chrono::seconds from = std::chrono::seconds(-60),
                             std::chrono::seconds to = std::chrono::hours(1)) {
  std::string error;
  const auto authority = server::MakeAuthority("test authority", std::chrono::hours(2), &error);
  EXPECT_TRUE(authority) << error;
  server::CertificateRequest request;
  request.common_name = name;
  request.ip_addresses = {"127.0.0.1"};
  request.not_before = from;
  request.not_after = to;
  const auto pair = server::IssueServerCertificate(*authority, request, &error);
  EXPECT_TRUE(pair) << error;
  WriteBytes(dir / (name + ".pem"), pair->certificate_pem);
  WriteBytes(dir / (name + ".key"), pair->key_pem);
  return *pair;
}

// The command line of a program that file permissions apply to: root reads
// every file whatever its mode, so as root (as CI runs) the program runs
// without the two capabilities that let it.
std::vector<std::string> UnderFilePermissions(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--inh-caps=-all",
                                  "--bounding-set=-dac_override,-dac_read_search", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST(ServerTlsFilesTest, ServeNamesTheBrokenFileAndWhatIsWrongWithIt) {
  ScopedTempCwd cwd;
  const fs::path dir = cwd.path();
  const server::Credential good = WritePair(dir, "good");
  WritePair(dir, "other");
  WritePair(dir, "expired", -std::chrono::hours(48), -std::chrono::hours(24));
  WritePair(dir, "future", std::chrono::hours(24), std::chrono::hours(48));
  WriteBytes(dir / "empty.pem", "");
  WriteBytes(dir / "der.crt", ToDer(good.certificate_pem));
  std::string damaged = good.certificate_pem;
  damaged.replace(damaged.size() / 2, 40, std::string(40, '!'));
  WriteBytes(dir / "damaged.pem", damaged);
  WriteBytes(dir / "encrypted.key", Encrypted(good.key_pem));
  WriteBytes(dir / "locked.pem", good.certificate_pem);
  ASSERT_EQ(::chmod((dir / "locked.pem").c_str(), 0), 0);
  fs::create_directory(dir / "folder.pem");

  const std::string cert = (dir / "good.pem").string();
  const std::string key = (dir / "good.key").string();
  const auto at = [&](const std::string& name) { return (dir / name).string(); };
  const struct Case {
    const char* what;
    std::string cert_file;
    std::string key_file;
    std::string says;
  } cases[] = {
      {"no certificate file", at("absent.pem"), key,
       "--tls-cert " + at("absent.pem") + ": no such file"},
      {"no key file", cert, at("absent.key"), "--tls-key " + at("absent.key") + ": no such file"},
      {"a certificate the server may not read", at("locked.pem"), key,
       "--tls-cert " + at("locked.pem") + ": permission denied"},
      {"a folder", at("folder.pem"), key, at("folder.pem") + ": a folder, not a file"},
      {"an empty file", at("empty.pem"), key,
       at("empty.pem") + ": not a PEM certificate: the file is empty"},
      {"the key given as the certificate", key, key,
       "--tls-cert " + key + ": not a PEM certificate: it holds a PEM PRIVATE KEY"},
      {"a DER certificate", at("der.crt"), key,
       at("der.crt") + ": not a PEM certificate: it looks like DER"},
      {"a damaged certificate", at("damaged.pem"), key,
       at("damaged.pem") + ": not a PEM certificate: its CERTIFICATE block 1 is damaged"},
      {"the certificate given as the key", cert, cert,
       "--tls-key " + cert + ": not a PEM private key: it holds a PEM CERTIFICATE"},
      {"a key encrypted with a passphrase", cert, at("encrypted.key"),
       at("encrypted.key") + ": the private key is encrypted with a passphrase"},
      {"the key of another certificate", cert, at("other.key"),
       "--tls-key " + at("other.key") + ": the key does not match the certificate " + cert},
      {"an expired certificate", at("expired.pem"), at("expired.key"),
       at("expired.pem") + ": the certificate has expired on 20"},
      {"a certificate not valid yet", at("future.pem"), at("future.key"),
       at("future.pem") + ": the certificate is not valid before 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    std::string err;
    EXPECT_EQ(RunProgram(UnderFilePermissions({VEXA_SERVER_BIN, "serve", "--listen", "127.0.0.1:0",
                                               "--db", at("db"), "--tls-cert", c.cert_file,
                                               "--tls-key", c.key_file}),
                         "", &out, &err),
              1);
    EXPECT_THAT(err, HasSubstr(c.says));
    // Words, not OpenSSL's codes ("error:0480006C:PEM routines::no start line").
    EXPECT_THAT(err, Not(HasSubstr("routines")));
    EXPECT_THAT(err, Not(HasSubstr("no start line")));
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
  }
  // And the pair that is right starts, run the same way.
  KillChildrenOnFatalSignal();
  ChildProcess server;
  ASSERT_TRUE(
      server.Start(UnderFilePermissions({VEXA_SERVER_BIN, "serve", "--listen", "127.0.0.1:0",
                                         "--db", at("db"), "--tls-cert", cert, "--tls-key", key})));
  std::string line;
  EXPECT_TRUE(server.ReadLine(&line, std::chrono::seconds(30)));
  EXPECT_THAT(line, HasSubstr("listening on 127.0.0.1:"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerTlsInitTest, TheNamesGivenAreTheCertificatesAndTheTransportChecksThem) {
  KillChildrenOnFatalSignal();
  ScopedTempCwd cwd;
  const fs::path dir = cwd.path() / "server";
  fs::create_directory(dir);
  const fs::path pki = dir / "pki";
  std::string out;
  std::string err;
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", pki.string(), "--host",
                        "chat.example.test", "--ip", "10.1.2.3", "--host", "*.chat.example.test"},
                       "", &out, &err),
            0)
      << err;
  EXPECT_THAT(out, HasSubstr("chat.example.test, *.chat.example.test, 10.1.2.3"));
  const server::LocalAuthorityFiles files = server::LocalAuthorityPaths(pki);
  const struct {
    const char* ip;
    const char* host;
    bool verifies;
  } names[] = {
      {"", "chat.example.test", true}, {"10.1.2.3", "", true},   {"", "eu.chat.example.test", true},
      {"", "example.test", false},     {"", "localhost", false}, {"127.0.0.1", "", false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(Verifies(files.ca_certificate, files.server_certificate, n.ip, n.host), n.verifies)
        << n.ip << n.host;
  }

  // The server serves that certificate (the driver keeps the folder's
  // certificate) on 127.0.0.1; the shipped library connects through the
  // transport with sockhub.conf naming the authority and server_name.
  ServerProcess server(dir);
  ASSERT_TRUE(server.AddUser(kAnn, "ann", kPassword));
  ASSERT_TRUE(server.InitTls());
  ASSERT_TRUE(server.Start()) << server.first_line() << "\n" << server.Log();
  struct Unset {
    ~Unset() { ::unsetenv("SOCKHUB_CONF"); }
  } unset;
  const struct {
    const char* server_name;  // "": none, the address connected to is checked
    bool connects;
  } cases[] = {
      {"chat.example.test", true},    {"10.1.2.3", true},
      {"eu.chat.example.test", true}, {"", false},
      {"wrong.example.test", false},  {"10.1.2.4", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("server_name = ") + c.server_name);
    const fs::path conf = dir / ("client-" + std::to_string(++n) + ".conf");
    WriteBytes(conf,
               std::string("ca_file = pki/ca.pem\n") +
                   (*c.server_name != '\0' ? std::string("server_name = ") + c.server_name + "\n"
                                           : std::string()));
    ::setenv("SOCKHUB_CONF", conf.c_str(), 1);
    LibraryHost* host = LibraryHost::Connect(server.port());
    EXPECT_EQ(host != nullptr, c.connects);
    if (host != nullptr) {
      EXPECT_TRUE(host->LogInAndWait(kAnn, kPassword));
    }
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();

  // Again for more names: with the old certificate removed, the authority
  // stays, and clients that trust it trust the new certificate.
  const std::string ca_before = Read(files.ca_certificate);
  fs::remove(files.server_certificate);
  fs::remove(files.server_key);
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", pki.string(), "--host",
                        "chat2.example.test"},
                       "", &out, &err),
            0)
      << err;
  EXPECT_THAT(out, HasSubstr("signed by the authority already there"));
  EXPECT_EQ(Read(files.ca_certificate), ca_before);
  EXPECT_TRUE(Verifies(files.ca_certificate, files.server_certificate, "", "chat2.example.test"));
  EXPECT_FALSE(Verifies(files.ca_certificate, files.server_certificate, "", "chat.example.test"));
}

TEST(ServerTlsInitTest, RefusesNamesAndAuthoritiesItCannotUseSayingWhy) {
  ScopedTempCwd cwd;
  const fs::path dir = cwd.path();
  const server::Credential other = WritePair(dir, "other");
  const auto pki_with = [&](const std::string& name, const std::string& ca,
                            const std::string& key) {
    const fs::path pki = dir / name;
    fs::create_directory(pki);
    if (!ca.empty()) WriteBytes(pki / "ca.pem", ca);
    if (!key.empty()) WriteBytes(pki / "ca.key", key);
    return pki.string();
  };
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", (dir / "made").string()}), 0);
  const std::string ca = Read(dir / "made" / "ca.pem");
  const std::string ca_key = Read(dir / "made" / "ca.key");
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"an IP address as a host",
       {"--host", "10.1.2.3"},
       2,
       "10.1.2.3 is an IP address: give it with --ip"},
      {"a host name with a space",
       {"--host", "chat example"},
       2,
       "not a DNS name: \"chat example\""},
      {"a host name with a comma", {"--host", "a.test,IP:1.2.3.4"}, 2, "not a DNS name"},
      {"an empty label", {"--host", "chat..test"}, 2, "not a DNS name"},
      {"a bad IP address", {"--ip", "10.1.2"}, 2, "--ip: not an IPv4 or IPv6 address: 10.1.2"},
      {"an authority whose key is of another",
       {"--dir", pki_with("mismatched", ca, other.key_pem)},
       1,
       "ca.key: the key does not match the certificate"},
      {"an authority that is not PEM",
       {"--dir", pki_with("broken", "junk\n", ca_key)},
       1,
       "ca.pem: not a PEM certificate: it has no -----BEGIN line"},
      {"an authority without its key",
       {"--dir", pki_with("keyless", ca, "")},
       1,
       "ca.key is missing beside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {VEXA_SERVER_BIN, "tls", "init"};
    if (std::find(c.args.begin(), c.args.end(), "--dir") == c.args.end()) {
      argv.insert(argv.end(), {"--dir", (dir / "unused").string()});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string err;
    EXPECT_EQ(RunProgram(argv, "", &out, &err), c.status);
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(dir / "unused" / "server.pem"));
  }
  // IPv6 is an address too.
  EXPECT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", (dir / "v6").string(), "--ip",
                        "::1", "--ip", "fd00::7"}),
            0);
  EXPECT_TRUE(Verifies(dir / "v6" / "ca.pem", dir / "v6" / "server.pem", "fd00::7", ""));
}

class ServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KillChildrenOnFatalSignal();  // no server left running if this process aborts
    const fs::path dir = cwd_.path() / "server";
    fs::create_directory(dir);
    server_ = std::make_unique<ServerProcess>(dir);
    ASSERT_TRUE(server_->AddUser(kAnn, "ann", kPassword));
    ASSERT_TRUE(server_->InitTls());
    ASSERT_TRUE(server_->Start()) << server_->first_line() << "\n" << server_->Log();
  }

  void TearDown() override {
    if (server_->running()) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
    }
    if (HasFailure()) std::cerr << "server log:\n" << server_->Log();
  }

  TlsOptions Trusting() const {
    TlsOptions options;
    options.ca_file = server_->ca_file();
    return options;
  }

  // A client that trusts the server's authority, logged in.
  void ExpectALoginOverTls() {
    auto client = Open(server_->port());
    ASSERT_NE(client, nullptr);
    std::string error;
    ASSERT_TRUE(client->StartTls(Trusting(), &error)) << error;
    EXPECT_EQ(LogIn(*client, kAnn, kPassword), 0);
  }

  ScopedTempCwd cwd_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerTlsTest, LogsInOverTlsVerifiedByTheLocalAuthority) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    auto client = Open(server_->port());
    ASSERT_NE(client, nullptr);
    TlsOptions options = Trusting();
    options.name = name;
    std::string error;
    ASSERT_TRUE(client->StartTls(options, &error)) << name << ": " << error;
    EXPECT_THAT(client->protocol(), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
    EXPECT_EQ(LogIn(*client, kAnn, kPassword), 0) << name;
    // A wrong password is refused and closed, over TLS as in the clear.
    auto wrong = Open(server_->port());
    ASSERT_NE(wrong, nullptr);
    ASSERT_TRUE(wrong->StartTls(options, &error)) << error;
    EXPECT_EQ(LogIn(*wrong, kAnn, "not-it"), 1);
    EXPECT_TRUE(wrong->WaitForClose());
  }
  EXPECT_THAT(server_->Log(), HasSubstr("TLS with"));
}

TEST_F(ServerTlsTest, SighupReadsTheCertificateAgainForNewConnections) {
  // Another user's session, open across the reloads.
  ASSERT_TRUE(server_->AddUser(1002, "bob", "pw-bob"));
  auto before = Open(server_->port());
  ASSERT_NE(before, nullptr);
  std::string error;
  ASSERT_TRUE(before->StartTls(Trusting(), &error)) << error;
  ASSERT_EQ(LogIn(*before, 1002, "pw-bob"), 0);

  // A new authority and certificate, copied over the files the server uses.
  const fs::path rotated = cwd_.path() / "rotated";
  std::string out, err;
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", rotated.string()}, "", &out, &err),
            0)
      << err;
  TlsOptions trusting_rotated;
  trusting_rotated.ca_file = rotated / "ca.pem";
  const fs::path pki = server_->ca_file().parent_path();
  const auto trusted_by = [&](const TlsOptions& options) {
    auto client = Open(server_->port());
    std::string why;
    return client != nullptr && client->StartTls(options, &why) &&
           LogIn(*client, kAnn, kPassword) == 0;
  };
  const auto reload = [&](const std::string& said) {
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      logged = server_->Log().find(said) != std::string::npos;
    }
    ASSERT_TRUE(logged) << said << "\n" << server_->Log();
  };
  for (const char* file : {"server.pem", "server.key"}) {
    fs::copy_file(rotated / file, pki / file, fs::copy_options::overwrite_existing);
  }
  EXPECT_FALSE(trusted_by(trusting_rotated)) << "read at start only, until told";
  reload("and its key read again");
  EXPECT_TRUE(trusted_by(trusting_rotated)) << "new connections get the new certificate";
  EXPECT_FALSE(trusted_by(Trusting())) << "and not the old one";
  ASSERT_TRUE(before->Send(MainType::Session, 0));  // the account data
  EXPECT_TRUE(before->ReadPair(MainType::Account, 7).has_value()) << "an open connection goes on";

  // A key that cannot be used leaves the certificate in place.
  std::ofstream(pki / "server.key", std::ios::trunc) << "not a key\n";
  reload("the certificate stays as it was: --tls-key " + (pki / "server.key").string() +
         ": not a PEM private key");
  EXPECT_TRUE(trusted_by(trusting_rotated));
  EXPECT_TRUE(server_->running());
}

TEST_F(ServerTlsTest, ClientsThatOpenBadlyAreDroppedWhileOthersAreServed) {
  // The other authority: a client trusting it rejects our server midway.
  const fs::path other = cwd_.path() / "other";
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "tls", "init", "--dir", other.string()}), 0);

  struct Case {
    const char* what;
    // Opens the connection badly; true when the opening went as planned.
    std::function<bool(RawClient&)> open;
  };
  const Case cases[] = {
      {"plain frames", [](RawClient& c) { return c.Send(0, 1, LoginBlock(kAnn, kPassword)); }},
      {"garbage",
       [](RawClient& c) {
         std::vector<uint8_t> junk(300);
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
         return c.Write(junk);
       }},
      {"a TLS record of garbage",
       [](RawClient& c) {
         // A handshake record's header, then 64 bytes that are no message.
         std::vector<uint8_t> record(5 + 0x40, 0xEE);
         const uint8_t header[] = {0x16, 0x03, 0x01, 0x00, 0x40};
         std::copy(std::begin(header), std::end(header), record.begin());
         return c.Write(record);
       }},
      {"TLS 1.1 at most",
       [](RawClient& c) {
         TlsOptions options;
         options.max_version = TLS1_1_VERSION;
         std::string error;
         return !c.StartTls(options, &error);
       }},
      {"a client that does not trust the certificate",
       [&other](RawClient& c) {
         TlsOptions options;
         options.ca_file = server::LocalAuthorityPaths(other).ca_certificate;
         std::string error;
         return !c.StartTls(options, &error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = Open(server_->port());
    ASSERT_NE(bad, nullptr);
    ASSERT_TRUE(c.open(*bad));
    EXPECT_TRUE(bad->WaitForClose()) << "the server keeps a client that opened with " << c.what;
    ExpectALoginOverTls();
  }
  EXPECT_TRUE(server_->running());
  EXPECT_THAT(server_->Log(), HasSubstr("failed"));
}

TEST_F(ServerTlsTest, AHandshakeThatStallsHoldsNobodyUpAndEndsAtItsTimeLimit) {
  // The server's default limit. Its timer starts once it has accepted the
  // connection, after `opened`: the time from `opened` to the close cannot
  // be shorter, however slow the machine, and the logins in between only
  // make it longer.
  constexpr auto kHandshakeLimit = std::chrono::seconds(10);
  const auto opened = std::chrono::steady_clock::now();
  auto stalled = Open(server_->port());
  ASSERT_NE(stalled, nullptr);
  // A ClientHello record that announces 512 bytes and brings 9.
  ASSERT_TRUE(stalled->Write(
      {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(stalled->StaysOpen(std::chrono::milliseconds(300)));
  // Meanwhile the server serves.
  for (int i = 0; i < 3; ++i) ExpectALoginOverTls();
  // The wait allows for a loaded machine.
  ASSERT_TRUE(stalled->WaitForClose(std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kHandshakeLimit);
  EXPECT_THAT(server_->Log(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace vexa::testing
