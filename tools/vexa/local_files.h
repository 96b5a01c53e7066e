// Whether an account's local files are complete, looked at before the login:
// the library opens them and asks the server for nothing when the own-profile
// file holds a whole record and the contact and group files exist. Looking
// before the login lets vexa say afterwards where the account data came from.
#ifndef VEXA_TOOLS_VEXA_LOCAL_FILES_H_
#define VEXA_TOOLS_VEXA_LOCAL_FILES_H_

#include <cstdint>
#include <map>
#include <string>

namespace vexa::cli {

// The names of the user directories below "Vexa" (in the current directory)
// whose files are complete, with the data version of each one's version file
// (0 when it has none).
std::map<std::string, uint32_t> CompleteAccountDirs();

// The last part of a user directory path as the store gives it.
std::string DirName(const std::string& user_dir);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_LOCAL_FILES_H_
