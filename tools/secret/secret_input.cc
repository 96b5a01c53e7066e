// Reading a secret line from a descriptor or a file into a buffer that never
// grows, a byte at a time.
#include "tools/secret/secret_input.h"

#include <fcntl.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "port/secure_wipe.h"

namespace vexa::secret {

namespace {

enum class Outcome { kLine, kEnd, kFailed };

// Reads into *line up to a line feed, the end of input, a failure, or `limit`
// bytes read, keeping at most kMaxSecretBytes; *read counts what was read.
Outcome ReadInto(int fd, size_t limit, std::string* line, size_t* read) {
  char c = 0;
  Outcome outcome = Outcome::kEnd;
  bool cut = false;
  *read = 0;
  while (*read < limit) {
#if defined(_WIN32)
    const int n = ::_read(fd, &c, 1);
#else
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) {
      outcome = Outcome::kFailed;
      break;
    }
    if (n == 0) break;
    ++*read;
    if (c == '\n') {
      outcome = Outcome::kLine;
      break;
    }
    if (line->size() < kMaxSecretBytes) {
      line->push_back(c);
    } else {
      cut = true;
    }
  }
  port::SecureWipe(&c, sizeof(c));
  // A CR LF line end (in a line that was cut, the CR is not at its end).
  if (!cut && !line->empty() && line->back() == '\r') line->pop_back();
  return outcome;
}

}  // namespace

std::string SecretString() {
  std::string secret;
  secret.reserve(kMaxSecretBytes + 1);
  return secret;
}

void Wipe(std::string* secret) {
  port::SecureWipe(secret);
}

std::optional<std::string> ReadLine(int fd) {
  std::string line = SecretString();
  size_t read = 0;
  const Outcome outcome = ReadInto(fd, static_cast<size_t>(-1), &line, &read);
  if (outcome == Outcome::kFailed || (outcome == Outcome::kEnd && read == 0)) {
    Wipe(&line);
    return std::nullopt;
  }
  return line;
}

std::optional<std::string> ReadFirstLineOfFile(const std::string& path) {
#if defined(_WIN32)
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) return std::nullopt;
  std::string line = SecretString();
  size_t read = 0;
  // A file need not end its line: enough is read to tell a line too long.
  const Outcome outcome = ReadInto(fd, kMaxSecretBytes + 2, &line, &read);
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
  if (outcome == Outcome::kFailed) {
    Wipe(&line);
    return std::nullopt;
  }
  return line;
}

}  // namespace vexa::secret
