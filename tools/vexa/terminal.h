// The few things vexa asks of the terminal and the standard streams, with a
// POSIX and a Windows implementation (terminal_posix.cc, terminal_windows.cc).
#ifndef VEXA_TOOLS_VEXA_TERMINAL_H_
#define VEXA_TOOLS_VEXA_TERMINAL_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexa::cli {

// True when standard input, or standard output, is an interactive terminal.
bool StdinIsTerminal();
bool StdoutIsTerminal();

// Prepares the process for UTF-8 text on the terminal (the locale on POSIX,
// the console's code pages on Windows).
void SetUpTextEncoding();

// One line of standard input as UTF-8, without its line end; nothing at the
// end of input. Blocking; called from one thread only.
std::optional<std::string> ReadInputLine();

// Writes UTF-8 text to standard output (or standard error) and flushes it.
void WriteOut(std::string_view utf8);
void WriteErr(std::string_view utf8);

// The data directory used without --data-dir; empty when none can be found.
std::string DefaultDataDir();

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_TERMINAL_H_
