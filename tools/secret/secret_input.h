// Secrets that a person gives a program: a password typed at the terminal
// without echo, the first line of a password file, a line of standard input.
// vexa and vexa-server both read their passwords through these. Each is read
// into a string whose buffer never grows (SecretString), so that no copy is
// left behind in memory given back, and every buffer of our own that a secret
// passed through is wiped before it goes. The caller wipes what it is given
// (Wipe) once it is done with it.
#ifndef VEXA_TOOLS_SECRET_SECRET_INPUT_H_
#define VEXA_TOOLS_SECRET_SECRET_INPUT_H_

#include <cstddef>
#include <optional>
#include <string>

namespace vexa::secret {

// The most bytes of a line that are kept: more than any password may have, so
// that a longer line is kept long enough to be refused as too long. The rest
// of such a line is read and dropped.
inline constexpr size_t kMaxSecretBytes = 127;

// An empty string whose buffer holds kMaxSecretBytes without growing. The
// buffer is on the heap from the start, so that a move hands it over whole
// rather than copying the bytes out of a short-string buffer.
std::string SecretString();

// Overwrites a secret's whole buffer (also what a move or a shortening left
// behind), then empties it.
void Wipe(std::string* secret);

// One line from a descriptor without its line end (LF or CR LF), read a byte
// at a time so that nothing past the line is taken from the descriptor.
// Nothing when the input ends before its first byte or cannot be read.
// Blocking.
std::optional<std::string> ReadLine(int fd);

// The first line of a file without its line end (empty for an empty file);
// nothing when the file cannot be opened or read.
std::optional<std::string> ReadFirstLineOfFile(const std::string& path);

// Asks at the controlling terminal (the console on Windows) with echo off:
// writes the prompt there, reads one line and ends it on the screen with a
// line feed, as echo would have. Nothing when there is no terminal to ask or
// its input ends first. Platform part: secret_prompt_posix.cc,
// secret_prompt_windows.cc.
std::optional<std::string> PromptWithoutEcho(const std::string& prompt);

}  // namespace vexa::secret

#endif  // VEXA_TOOLS_SECRET_SECRET_INPUT_H_
