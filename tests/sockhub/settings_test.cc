// The transport's settings file: what each line may say, what breaks the
// settings (and so every connection), and where the file is looked for.
#include "sockhub/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace sockhub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vexa::testing::ScopedTempCwd;
using vexa::testing::WriteBytes;

const fs::path kBase = fs::path("base") / "dir";

LoadedSettings Parse(const std::string& text) {
  return ParseSettings(text, "the.conf", kBase);
}

TEST(SettingsTest, NoTextMeansEveryDefault) {
  for (const char* text : {"", "\n\n", "# nothing here\n", "   \t\r\n"}) {
    const LoadedSettings loaded = Parse(text);
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_TRUE(loaded.settings.tls);
    EXPECT_TRUE(loaded.settings.ca_file.empty());
    EXPECT_TRUE(loaded.settings.server_name.empty());
    EXPECT_EQ(loaded.settings.connect_timeout, std::chrono::milliseconds(10000));
  }
}

TEST(SettingsTest, EveryKeyWithTheSyntaxEditorsProduce) {
  // A byte order mark, CRLF line ends, blanks around keys and values, a
  // comment line indented, a last line without its line end.
  const std::string text =
      "\xEF\xBB\xBF# transport settings\r\n"
      "tls=off\r\n"
      "\r\n"
      "   # the desk's own authority\n"
      "  ca_file \t=  /etc/vexa/ca.pem  \n"
      "server_name = chat.example.org\n"
      "connect_timeout_ms = 2500";
  const LoadedSettings loaded = Parse(text);
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_FALSE(loaded.settings.tls);
  EXPECT_EQ(loaded.settings.ca_file, fs::path("/etc/vexa/ca.pem").lexically_normal());
  EXPECT_EQ(loaded.settings.server_name, "chat.example.org");
  EXPECT_EQ(loaded.settings.connect_timeout, std::chrono::milliseconds(2500));

  EXPECT_TRUE(Parse("tls = on\n").settings.tls);
  EXPECT_EQ(Parse("server_name = 10.1.2.3").settings.server_name, "10.1.2.3");
  EXPECT_EQ(Parse("server_name = ::1").settings.server_name, "::1");
  EXPECT_EQ(Parse("connect_timeout_ms = 1").settings.connect_timeout.count(), 1);
  EXPECT_EQ(Parse("connect_timeout_ms = 3600000").settings.connect_timeout.count(), 3600000);
}

TEST(SettingsTest, RelativeCaFileIsTakenFromTheSettingsFilesFolder) {
  EXPECT_EQ(Parse("ca_file = ca.pem").settings.ca_file, (kBase / "ca.pem").lexically_normal());
  EXPECT_EQ(Parse("ca_file = ../certs/ca.pem").settings.ca_file,
            (fs::path("base") / "certs" / "ca.pem").lexically_normal());
  // UTF-8 in the file is a UTF-8 path on every system.
  EXPECT_EQ(Parse("ca_file = \xE8\xAF\x81\xE4\xB9\xA6.pem").settings.ca_file,
            (kBase / fs::path(u8"\u8bc1\u4e66.pem")).lexically_normal());
}

TEST(SettingsTest, BrokenLinesNameTheFileTheLineAndTheFault) {
  struct Case {
    const char* text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"tsl = on", 1, "unknown key \"tsl\""},
      {"# ok\nTLS = on", 2, "unknown key \"TLS\""},
      {"tls on", 1, "expected \"key = value\""},
      {"= on", 1, "a value without a key"},
      {"tls = on\ntls = off", 2, "\"tls\" is set twice"},
      {"tls = yes", 1, "tls must be on or off"},
      {"tls =", 1, "tls must be on or off"},
      // A comment is a line of its own: this value is not "on".
      {"tls = on # encrypted", 1, "tls must be on or off, not \"on # encrypted\""},
      {"ca_file =", 1, "ca_file needs a file name"},
      {"server_name = chat server", 1, "server_name must be a host name"},
      {"server_name = evil\x01name", 1, "\"evil\\x01name\""},
      {"server_name =", 1, "server_name must be a host name"},
      {"connect_timeout_ms = 0", 1, "connect_timeout_ms must be a whole number"},
      {"connect_timeout_ms = -5", 1, "connect_timeout_ms must be a whole number"},
      {"connect_timeout_ms = 3600001", 1, "connect_timeout_ms must be a whole number"},
      {"connect_timeout_ms = 99999999999999999999", 1, "connect_timeout_ms must be"},
      {"connect_timeout_ms = 1.5", 1, "connect_timeout_ms must be"},
      {"connect_timeout_ms = 10s", 1, "connect_timeout_ms must be"},
      {"tls = off\n\n\nbogus\n", 4, "expected \"key = value\""},
  };
  for (const Case& c : cases) {
    const LoadedSettings loaded = Parse(c.text);
    ASSERT_TRUE(loaded.error) << c.text;
    EXPECT_THAT(*loaded.error, HasSubstr("the.conf:" + std::to_string(c.line) + ": ")) << c.text;
    EXPECT_THAT(*loaded.error, HasSubstr(c.says)) << c.text;
    EXPECT_EQ(loaded.error->find('\n'), std::string::npos) << "one line: " << *loaded.error;
    // Broken settings never carry a half-read "tls = off".
    EXPECT_TRUE(loaded.settings.tls) << c.text;
  }
  // A NUL inside the line is refused, not cut off.
  const LoadedSettings nul = Parse(std::string("tls = off\0junk\n", 15));
  ASSERT_TRUE(nul.error);
  EXPECT_THAT(*nul.error, HasSubstr("NUL"));
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("SOCKHUB_CONF");
    if (env != nullptr) saved_ = env;
  }
  void TearDown() override { SetEnv(saved_ ? saved_->c_str() : nullptr); }

  static void SetEnv(const char* value) {
#if defined(_WIN32)
    _putenv_s("SOCKHUB_CONF", value ? value : "");
#else
    if (value) {
      setenv("SOCKHUB_CONF", value, 1);
    } else {
      unsetenv("SOCKHUB_CONF");
    }
#endif
  }

  ScopedTempCwd dir_;
  std::optional<std::string> saved_;
};

TEST_F(SettingsFileTest, MissingFileIsTheDefaultsOnlyWhereThatIsAllowed) {
  const fs::path missing = dir_.path() / "sockhub.conf";
  const LoadedSettings quiet = LoadSettingsFile(missing, true);
  EXPECT_FALSE(quiet.error);
  EXPECT_TRUE(quiet.settings.tls);

  const LoadedSettings named = LoadSettingsFile(missing, false);
  ASSERT_TRUE(named.error);
  EXPECT_THAT(*named.error, HasSubstr(missing.string()));
  EXPECT_THAT(*named.error, HasSubstr("cannot be read"));

  // Present but not a file: broken whether or not a missing one would do.
  fs::create_directory(missing);
  for (bool missing_ok : {true, false}) {
    const LoadedSettings folder = LoadSettingsFile(missing, missing_ok);
    ASSERT_TRUE(folder.error);
    EXPECT_THAT(*folder.error, HasSubstr("is a folder"));
  }
}

TEST_F(SettingsFileTest, FileIsReadWithItsFolderAsTheBaseOfCaFile) {
  const fs::path file = dir_.path() / "sockhub.conf";
  WriteBytes(file, "tls = on\nca_file = ca.pem\nconnect_timeout_ms = 700\n");
  const LoadedSettings loaded = LoadSettingsFile(file, false);
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_EQ(loaded.settings.ca_file, (dir_.path() / "ca.pem").lexically_normal());
  EXPECT_EQ(loaded.settings.connect_timeout.count(), 700);

  WriteBytes(file, "tls = on\nca-file = ca.pem\n");
  const LoadedSettings broken = LoadSettingsFile(file, true);
  ASSERT_TRUE(broken.error);
  EXPECT_THAT(*broken.error, HasSubstr(file.string() + ":2: unknown key \"ca-file\""));
}

TEST_F(SettingsFileTest, EnvironmentNamesTheFileAndWins) {
  const fs::path file = dir_.path() / "named.conf";
  WriteBytes(file, "tls = off\n");
  SetEnv(file.string().c_str());
  ASSERT_EQ(SettingsPathFromEnvironment(), file);
  const LoadedSettings loaded = LoadTransportSettings();
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_FALSE(loaded.settings.tls);

  // Named but absent is broken: the user asked for settings that are not there.
  SetEnv((dir_.path() / "absent.conf").string().c_str());
  const LoadedSettings absent = LoadTransportSettings();
  ASSERT_TRUE(absent.error);
  EXPECT_THAT(*absent.error, HasSubstr("absent.conf"));
  EXPECT_TRUE(absent.settings.tls);

  // Set to nothing is not set.
  SetEnv("");
  EXPECT_FALSE(SettingsPathFromEnvironment());
}

TEST(SettingsModuleTest, TransportLinkedIntoAProgramIsFoundAsThatProgram) {
  // This test links the transport statically, so its module is the program.
  const fs::path module = TransportModulePath();
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(module.is_absolute()) << module;
  EXPECT_TRUE(fs::is_regular_file(module)) << module;
  EXPECT_THAT(module.filename().string(), HasSubstr("sockhub_settings_test"));
}

}  // namespace
}  // namespace sockhub
