// What a failed file operation's errno means, in the lower-case words the
// server's messages use ("no such file", "permission denied"), for errors
// that name a file an operator gave.
#ifndef VEXA_SERVER_BASE_ERRNO_WORDS_H_
#define VEXA_SERVER_BASE_ERRNO_WORDS_H_

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace vexa::server {

inline std::string ErrnoWords(int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOTDIR:
      return "a folder on its path is a file";
    case ELOOP:
      return "too many symbolic links";
    default: {
      std::string text = std::strerror(error);
      if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

}  // namespace vexa::server

#endif  // VEXA_SERVER_BASE_ERRNO_WORDS_H_
