// Lines read as secrets: cut where a line ends (nothing past it taken), CR LF
// and LF alike, a long line kept long enough to be refused and the rest of it
// dropped, the end of input told from an empty line, and a buffer that never
// grows; a file's first line by the same rules; and wiping.
#include "tools/secret/secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tests/support/temp_dir.h"

namespace vexa::secret {
namespace {

class SecretInputTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = (cwd_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  vexa::testing::ScopedTempCwd cwd_;
};

int OpenForReading(const std::string& path) {
#if defined(_WIN32)
  return ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY);
#endif
}

void Close(int fd) {
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
}

TEST_F(SecretInputTest, ReadsOneLineAtATimeAndTakesNothingPastIt) {
  const std::string longest(kMaxSecretBytes, 'p');
  const size_t capacity = SecretString().capacity();
  const struct {
    const char* what;
    std::string input;
    std::vector<std::optional<std::string>> lines;  // in order, the end last
  } cases[] = {
      {"lines one after another", "first\nsecond\n", {"first", "second", std::nullopt}},
      {"CR LF", "a\r\nb\r\n", {"a", "b", std::nullopt}},
      {"a CR inside a line stays", "a\rb\n", {"a\rb", std::nullopt}},
      {"an empty line is not the end", "\n\r\nx", {"", "", "x", std::nullopt}},
      {"a last line without its end", "last", {"last", std::nullopt}},
      {"nothing at all", "", {std::nullopt}},
      {"a line too long: kept in part, the rest dropped",
       longest + "overflow\nnext\n",
       {longest, "next", std::nullopt}},
      {"a CR cut off a long line's end is no line end", longest + "\r\n", {longest, std::nullopt}},
      {"a NUL is a byte like others",
       std::string("a\0b\n", 4),
       {std::string("a\0b", 3), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = OpenForReading(File("input", c.input));
    ASSERT_GE(fd, 0);
    for (const std::optional<std::string>& expected : c.lines) {
      const std::optional<std::string> line = ReadLine(fd);
      EXPECT_EQ(line, expected);
      if (line) {
        EXPECT_EQ(line->capacity(), capacity) << "the buffer grew";
      }
    }
    Close(fd);
  }
}

TEST_F(SecretInputTest, AFilesFirstLine) {
  const std::string longest(kMaxSecretBytes, 'p');
  const struct {
    const char* what;
    std::string content;
    std::string line;
  } cases[] = {
      {"the first of several", "first\r\nsecond\n", "first"},
      {"without a line end", "only", "only"},
      {"an empty first line", "\nsecond", ""},
      {"an empty file", "", ""},
      {"a line far too long, without an end", std::string(100000, 'p'), longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadFirstLineOfFile(File("password", c.content)), c.line);
  }
  EXPECT_EQ(ReadFirstLineOfFile((cwd_.path() / "missing").string()), std::nullopt);
}

TEST(WipeTest, OverwritesTheWholeBufferAndEmpties) {
  const struct {
    const char* what;
    std::string secret;
    size_t keep;  // the size it is cut to before the wipe
  } cases[] = {
      {"a short string, in its own buffer", "hunter2", 7},
      {"a secret cut short: what lies past its end too", "hunter2-and-some-more", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string secret = SecretString();
    if (c.secret.size() <= 7) secret = std::string();  // the short-string buffer
    secret.assign(c.secret);
    const char* data = secret.data();
    secret.resize(c.keep);
    Wipe(&secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(std::string(data, c.secret.size()), std::string(c.secret.size(), '\0'));
  }
}

}  // namespace
}  // namespace vexa::secret
