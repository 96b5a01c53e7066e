// The three programs' command lines from the outside: --version prints the
// project's version in one line, and a usage error is one line on standard
// error that names the mistake and points at the right --help (exit 2),
// not the whole help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace vexa::testing {
namespace {

using ::testing::HasSubstr;

TEST(CommandLineTest, VersionIsOneLineWithTheProjectVersion) {
  for (const char* program : {VEXA_SERVER_BIN, VEXA_BIN, VEXA_DUMP_BIN}) {
    std::string out;
    std::string err;
    ASSERT_EQ(RunProgram({program, "--version"}, "", &out, &err), 0) << program << ": " << err;
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    EXPECT_EQ(out, name + " " + VEXA_VERSION + "\n");
    EXPECT_EQ(err, "");
  }
}

TEST(CommandLineTest, AUsageErrorIsOneLineThatPointsAtTheHelp) {
  ScopedTempCwd cwd;  // `serve` and `user` would make their database here
  struct Case {
    std::vector<std::string> argv;
    const char* says;
    const char* help;
  };
  const Case cases[] = {
      {{VEXA_SERVER_BIN}, "vexa-server: no command given", "vexa-server --help"},
      {{VEXA_SERVER_BIN, "serv"}, "unknown command serv", "vexa-server --help"},
      {{VEXA_SERVER_BIN, "serve", "--plain", "--treads", "2"},
       "unknown option --treads",
       "vexa-server serve --help"},
      {{VEXA_SERVER_BIN, "serve", "--plain", "--threads", "0"},
       "--threads must be",
       "vexa-server serve --help"},
      {{VEXA_SERVER_BIN, "user"}, "user needs a verb", "vexa-server user --help"},
      {{VEXA_SERVER_BIN, "user", "add", "--id", "x", "--name", "n"},
       "--id must be a number",
       "vexa-server user add --help"},
      {{VEXA_SERVER_BIN, "message", "--to", "5"}, "give the TEXT", "vexa-server message --help"},
      {{VEXA_SERVER_BIN, "tls", "init"}, "--dir is required", "vexa-server tls --help"},
      {{VEXA_BIN, "--sever", "h:1"}, "vexa: unknown argument \"--sever\"", "vexa --help"},
      {{VEXA_BIN, "--server", "127.0.0.1:1"}, "--user ID is required", "vexa --help"},
      {{VEXA_DUMP_BIN}, "vexa-dump: give an account directory", "vexa-dump --help"},
      {{VEXA_DUMP_BIN, "--jsn"}, "unknown option --jsn", "vexa-dump --help"},
      {{VEXA_DUMP_BIN, "--data-dir"}, "--data-dir needs a directory", "vexa-dump --help"},
  };
  for (const Case& c : cases) {
    const std::string args = ::testing::PrintToString(c.argv);
    std::string out;
    std::string err;
    EXPECT_EQ(RunProgram(c.argv, "", &out, &err), 2) << args;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << args << " said:\n" << err;
    EXPECT_THAT(err, HasSubstr(c.says)) << args;
    EXPECT_THAT(err, HasSubstr(std::string("(see `") + c.help + "`)")) << args;
    EXPECT_EQ(out, "") << args;
  }
}

}  // namespace
}  // namespace vexa::testing
