// vexa's command line, its password sources and its server address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/vexa/endpoint.h"
#include "tools/vexa/options.h"
#include "tools/vexa/password.h"

namespace vexa::cli {
namespace {

std::optional<Options> Parse(std::vector<std::string_view> args, std::string* error) {
  return ParseOptions(args, error);
}

TEST(OptionsTest, TakesEveryOptionInBothSpellings) {
  std::string error;
  const auto o = Parse({"--server", "127.0.0.1:7700", "--user=1001", "--data-dir", "d",
                        "--password-file=p", "--json", "--library", "lib.so"},
                       &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 7700);
  EXPECT_EQ(o->user_id, 1001u);
  EXPECT_EQ(o->data_dir, "d");
  EXPECT_EQ(o->password_file, "p");
  EXPECT_EQ(o->library, "lib.so");
  EXPECT_TRUE(o->json);
  EXPECT_FALSE(o->help);

  const auto names = Parse({"--server=chat.example:1", "--user", "4294967295"}, &error);
  ASSERT_TRUE(names) << error;
  EXPECT_EQ(names->host, "chat.example");
  EXPECT_EQ(names->port, 1);
  EXPECT_EQ(names->user_id, 4294967295u);
  EXPECT_FALSE(names->json);

  // A host alone: the documented default port.
  const auto bare = Parse({"--server", "chat.example", "--user", "5", "--no-color"}, &error);
  ASSERT_TRUE(bare) << error;
  EXPECT_EQ(bare->host, "chat.example");
  EXPECT_EQ(bare->port, kDefaultPort);
  EXPECT_TRUE(bare->no_color);
  EXPECT_EQ(kDefaultPort, 7700);

  const auto help = Parse({"--help"}, &error);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_NE(Usage().find("--password-file"), std::string::npos);
  // Where the connection's settings come from.
  EXPECT_NE(Usage().find("SOCKHUB_CONF"), std::string::npos);
  EXPECT_NE(Usage().find("sockhub.conf"), std::string::npos);
}

TEST(OptionsTest, RefusesMistakesWithASentence) {
  const struct {
    std::vector<std::string_view> args;
    const char* says;
  } cases[] = {
      {{}, "--server HOST:PORT is required"},
      {{"--server", "127.0.0.1:7700"}, "--user ID is required"},
      {{"--user", "5"}, "--server HOST:PORT is required"},
      {{"--server", ":7700", "--user", "5"}, "HOST:PORT or HOST"},
      {{"--server", ":7700", "--user", "5"}, "HOST:PORT"},
      {{"--server", "127.0.0.1:0", "--user", "5"}, "1 to 65535"},
      {{"--server", "127.0.0.1:65536", "--user", "5"}, "1 to 65535"},
      {{"--server", "127.0.0.1:x", "--user", "5"}, "1 to 65535"},
      {{"--server", "[::1]:7700", "--user", "5"}, "IPv4"},
      {{"--server", "h:1", "--user", "0"}, "user id"},
      {{"--server", "h:1", "--user", "-5"}, "user id"},
      {{"--server", "h:1", "--user", "4294967296"}, "user id"},
      {{"--server", "h:1", "--user", " 5"}, "user id"},
      {{"--server", "h:1", "--user", "5x"}, "user id"},
      {{"--server", "h:1", "--user"}, "--user needs a value"},
      {{"--server", "h:1", "--user", "5", "--data-dir="}, "non-empty"},
      {{"--server", "h:1", "--user", "5", "--json=yes"}, "takes no value"},
      {{"--server", "h:1", "--user", "5", "--verbose"}, "unknown argument \"--verbose\""},
      {{"--server", "h:1", "--user", "5", "extra"}, "unknown argument \"extra\""},
      {{"--server", "h:1", "--user", "5", "--password", "secret"}, "never taken from the command"},
      {{"--server", "h:1", "--user", "5", "--password=secret"}, "never taken from the command"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(OptionsTest, NumbersAreStrictDecimal) {
  EXPECT_EQ(ParseU32("0"), 0u);
  EXPECT_EQ(ParseU32("007"), 7u);
  EXPECT_EQ(ParseU32("4294967295"), 4294967295u);
  EXPECT_FALSE(ParseU32("4294967296"));
  EXPECT_FALSE(ParseU32("+1"));
  EXPECT_FALSE(ParseU32("0x10"));
  EXPECT_FALSE(ParseU32(""));
  EXPECT_EQ(ParseGroupId("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseGroupId("2147483647"), INT32_MAX);
  EXPECT_FALSE(ParseGroupId("2147483648"));
  EXPECT_FALSE(ParseGroupId("-"));
  EXPECT_FALSE(ParseGroupId("--1"));
  EXPECT_FALSE(ParseUserId("0"));
}

TEST(EndpointTest, DottedAddressesInHostOrder) {
  EXPECT_EQ(ParseDottedIpv4("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(ParseDottedIpv4("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedIpv4("10.1.2.3"), 0x0A010203u);
  for (const char* bad :
       {"127.0.0", "127.0.0.1.5", "256.0.0.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseDottedIpv4(bad)) << bad;
  }
  EXPECT_EQ(FormatIpv4(0x7F000001), "127.0.0.1");
  std::string error;
  EXPECT_EQ(ResolveIpv4("127.0.0.1", &error), 0x7F000001u);
  EXPECT_EQ(ResolveIpv4("localhost", &error), 0x7F000001u) << error;
  EXPECT_FALSE(ResolveIpv4("no-such-host.invalid", &error));
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos);
}

// Password sources with a test environment and a test prompt.
class PasswordTest : public ::testing::Test {
 protected:
  PasswordSources Sources() {
    PasswordSources s;
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.prompt = [this](const std::string& text) -> std::optional<std::string> {
      prompts_.push_back(text);
      return typed_;
    };
    return s;
  }
  std::string File(const std::string& bytes) {
    const std::string path = (cwd_.path() / "password").string();
    vexa::testing::WriteBytes(path, bytes);
    return path;
  }

  vexa::testing::ScopedTempCwd cwd_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> typed_;
  std::vector<std::string> prompts_;
};

TEST_F(PasswordTest, FileThenEnvironmentThenPrompt) {
  std::string error;
  env_["VEXA_PASSWORD"] = "from-env";
  typed_ = "typed";
  EXPECT_EQ(ObtainPassword(File("from-file\r\nsecond line\n"), 7, Sources(), &error), "from-file");
  EXPECT_EQ(ObtainPassword(File("no line end"), 7, Sources(), &error), "no line end");
  EXPECT_EQ(ObtainPassword("", 7, Sources(), &error), "from-env");
  EXPECT_TRUE(prompts_.empty());
  env_.clear();
  EXPECT_EQ(ObtainPassword("", 7, Sources(), &error), "typed");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0], "password for 7: ");
}

TEST_F(PasswordTest, RefusesWhatDoesNotFitTheLoginBlock) {
  const std::string longest(63, 'p');
  std::string error;
  EXPECT_EQ(ObtainPassword(File(longest + "\n"), 7, Sources(), &error), longest);
  const struct {
    const char* what;
    std::string file;  // empty: no file, the environment instead
    std::optional<std::string> env;
    const char* says;
  } cases[] = {
      {"64 bytes", std::string(64, 'p'), std::nullopt, "longer than 63 bytes"},
      {"an empty first line", "\nsecond", std::nullopt, "is empty"},
      {"an empty file", "", std::nullopt, "is empty"},
      {"a NUL in the file", std::string("a\0b", 3), std::nullopt, "NUL"},
      {"an empty variable", "-", "", "VEXA_PASSWORD is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.clear();
    if (c.env) env_["VEXA_PASSWORD"] = *c.env;
    const std::string file = c.file == "-" ? "" : File(c.file);
    EXPECT_FALSE(ObtainPassword(file, 7, Sources(), &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(PasswordTest, SaysWhatToDoWhenThereIsNoSource) {
  std::string error;
  typed_.reset();  // no terminal
  EXPECT_FALSE(ObtainPassword("", 7, Sources(), &error));
  EXPECT_NE(error.find("--password-file"), std::string::npos) << error;
  EXPECT_FALSE(ObtainPassword((cwd_.path() / "missing").string(), 7, Sources(), &error));
  EXPECT_NE(error.find("cannot read the password file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vexa::cli
