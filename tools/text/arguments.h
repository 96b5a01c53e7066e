// The command line and file names as UTF-8, the tools' one form of text. On
// Windows the narrow argv holds only what the ANSI code page can (a folder
// named in Chinese arrives as "??" on a Western system), so the arguments
// come from the wide command line and paths go through their wide form;
// elsewhere both are the bytes as given.
#ifndef VEXA_TOOLS_TEXT_ARGUMENTS_H_
#define VEXA_TOOLS_TEXT_ARGUMENTS_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::text {

// The arguments after the program's name, as UTF-8 (POSIX: as given).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// A path named in UTF-8 (POSIX: by its bytes, UTF-8 or not), and a path's
// name as UTF-8 (POSIX: its bytes).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-16 and UTF-8 by the system's calls, U+FFFD for what does not convert.
std::string WideToUtf8(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);
#endif

}  // namespace vexa::text

#endif  // VEXA_TOOLS_TEXT_ARGUMENTS_H_
