// `vexa-server serve --config FILE` from the outside: the file's settings
// taken where the command line gives none, the command line winning where
// it does (the choice of TLS included), every kind of bad file refused with
// its file, line and key named, and the shipped sample read and served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/server_process.h"
#include "tests/e2e/unstarted_server_test.h"
#include "tests/server/raw_client.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using server::testing::LogIn;
using server::testing::RawClient;
using server::testing::TlsOptions;
using ::testing::HasSubstr;
using ::testing::Not;

class ServerConfigTest : public UnstartedServerTest {
 protected:
  // Logs ann in over TLS, trusting the server's authority, or in the clear.
  int LogInOver(uint16_t port, bool tls) {
    RawClient client;
    if (!client.Connect(port)) return -1;
    if (tls) {
      TlsOptions options;
      options.ca_file = server_->ca_file();
      if (!client.StartTls(options)) return -2;
    }
    return LogIn(client, kAnn, kPassword);
  }
};

TEST_F(ServerConfigTest, TheFileSetsWhatTheCommandLineLeavesAndTheCommandLineWins) {
  const fs::path config = cwd_.path() / "serve.toml";
  const fs::path file_db = cwd_.path() / "from-the-file.db";
  // The command line (the test's server) gives --listen, --db and TLS; the
  // file's say otherwise and lose. Its log level is taken: no info lines.
  WriteBytes(config,
             "listen = \"127.0.0.1:7701\"\n"
             "db = \"" +
                 file_db.string() +
                 "\"\n"
                 "plain = true\n"
                 "log-level = \"warn\"\n"
                 "threads = 2\n");
  ASSERT_TRUE(server_->Start({"--config", config.string()})) << server_->first_line();
  EXPECT_NE(server_->port(), 7701);
  EXPECT_EQ(LogInOver(server_->port(), true), 0) << "TLS from the command line";
  EXPECT_FALSE(fs::exists(file_db));
  EXPECT_TRUE(fs::exists(server_->db()));
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_THAT(server_->Log(), Not(HasSubstr("listening on"))) << "warn from the file";

  // Now --log-level on the command line wins over the file's.
  ASSERT_TRUE(server_->Start({"--config", config.string(), "--log-level", "info"}));
  EXPECT_EQ(LogInOver(server_->port(), true), 0);
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_THAT(server_->Log(), HasSubstr("settings read from " + config.string()));
  EXPECT_THAT(server_->Log(), HasSubstr("database " + server_->db().string() + ", TLS with"));
}

TEST_F(ServerConfigTest, AServerFromTheFileAloneListensWhereTheFileSaysInTheClear) {
  const fs::path config = cwd_.path() / "serve.toml";
  const fs::path db = cwd_.path() / "from-the-file.db";
  fs::copy_file(server_->db(), db);  // ann is in it
  WriteBytes(config,
             "# a server for the desk\n"
             "listen = \"127.0.0.1:0\"  # any free port\n"
             "db = \"" +
                 db.string() +
                 "\"\n"
                 "plain = true\n"
                 "tls-cert = \"\"  # left out by the command line below\n");
  ChildProcess serve;
  // --plain on the command line replaces the file's choice of TLS, so the
  // file's tls-cert does not clash with it.
  ASSERT_TRUE(serve.Start({VEXA_SERVER_BIN, "serve", "--config", config.string(), "--plain"}));
  std::string line;
  ASSERT_TRUE(serve.ReadLine(&line));
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const int port = std::stoi(line.substr(prefix.size()));
  EXPECT_NE(port, 7700) << "the file's port 0, not the default";
  EXPECT_EQ(LogInOver(static_cast<uint16_t>(port), false), 0) << "plain, on the file's database";
  EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

TEST_F(ServerConfigTest, ABadFileIsRefusedWithItsFileLineAndKey) {
  const fs::path config = cwd_.path() / "bad.toml";
  const std::string name = config.string();
  struct Case {
    const char* text;  // the file; null: there is none
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"listen = \"127.0.0.1:0\"\nthread = 4\n", {}, ":2: unknown key thread"},
      {"[server]\nthreads = 4\n", {}, ":1: unknown key server"},
      {"config = \"other.toml\"\n", {}, ":1: unknown key config"},
      {"\n\nthreads = \"4\"\n", {}, ":3: threads must be an integer, not a string"},
      {"plain = \"yes\"\n", {}, ":1: plain must be true or false, not a string"},
      {"db = 7\n", {}, ":1: db must be a string, not an integer"},
      {"rate-limit = 1.5\n", {}, ":1: rate-limit must be an integer, not a floating-point number"},
      {"threads = 0\n", {}, ":1: threads must be a number from 1 to 1024"},
      {"# limits\nrate-limit = -1\n", {}, ":2: rate-limit must be a number"},
      {"listen = \"nowhere\"\n", {}, ":1: listen must be HOST:PORT"},
      {"log-level = \"loud\"\n", {}, ":1: log-level must be debug, info, warn, error or off"},
      {"plain = true\ntls-cert = \"a.pem\"\ntls-key = \"a.key\"\n", {}, "exclude each other"},
      {"threads = \n", {}, ":1: not valid TOML"},
      {"threads = 1\nthreads = 2\n", {}, ":2: not valid TOML"},
      {nullptr, {}, ": cannot be read: No such file or directory"},
      // A bad value given on the command line is still named by its flag.
      {"threads = 2\n", {"--threads", "0"}, "vexa-server: --threads must be"},
  };
  for (const Case& c : cases) {
    fs::remove(config);
    if (c.text != nullptr) WriteBytes(config, c.text);
    std::vector<std::string> argv = {VEXA_SERVER_BIN,       "serve", "--config", name, "--db",
                                     server_->db().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string err;
    const int status = RunProgram(argv, "", &out, &err);
    const std::string what = c.text != nullptr ? c.text : "(no file)";
    EXPECT_EQ(status, 2) << what;
    EXPECT_THAT(err, HasSubstr(c.says)) << what;
    if (c.args.empty()) {
      EXPECT_THAT(err, HasSubstr("vexa-server: " + name + ":")) << what;
    }
    EXPECT_THAT(out, Not(HasSubstr("listening on"))) << what;
  }
}

TEST_F(ServerConfigTest, TheSampleNamesEveryOptionAndServes) {
  // Every option of serve (but --config) is in the sample, set or commented.
  std::string help;
  ASSERT_EQ(RunProgram({VEXA_SERVER_BIN, "serve", "--help"}, "", &help), 0);
  const std::string sample = ReadBytes(VEXA_SERVER_SAMPLE);
  std::set<std::string> options;
  const std::regex option("\n  --([a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert((*it)[1]);
  }
  options.erase("config");
  options.erase("help");
  EXPECT_GE(options.size(), 15u);
  for (const std::string& key : options) {
    const std::regex line("(^|\n)(# )?" + key + " = ");
    EXPECT_TRUE(std::regex_search(sample, line)) << key << " is missing from the sample";
  }

  // The sample as installed points at the host's files; the test's server
  // puts its own on the command line, and the rest of the sample is read.
  ASSERT_TRUE(server_->Start({"--config", VEXA_SERVER_SAMPLE})) << server_->first_line();
  EXPECT_EQ(LogInOver(server_->port(), true), 0);
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_THAT(server_->Log(), HasSubstr("settings read from"));
}

}  // namespace
}  // namespace vexa::testing
