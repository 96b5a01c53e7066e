// The prompt without echo on POSIX: the controlling terminal (/dev/tty), so
// that the question and the answer stay there whatever standard input and
// output are.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "tools/secret/secret_input.h"

namespace vexa::secret {

std::optional<std::string> PromptWithoutEcho(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line feed that ends the answer still shows
  ::dprintf(fd, "%s", prompt.c_str());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  std::optional<std::string> line = ReadLine(fd);
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return line;
}

}  // namespace vexa::secret
