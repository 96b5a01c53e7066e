// Opening an account: the user directory named by the MD5 digest of the user
// id, the reset of the tables, and the loads of the version and own-profile
// files followed by the table files, in a fixed order.
#include <cstdio>
#include <cstring>

#include "port/coding.h"
#include "store/logic_manager.h"
#include "store/record_file.h"

namespace vexa::store {

void VexaLogicManager::MakeUserDir(uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The id's four bytes, least significant first, whatever the host's order.
  uint8_t id_bytes[4];
  port::EncodeFixed32(id_bytes, userId);
  uint8_t digest[16];
  port::Md5(id_bytes, sizeof(id_bytes), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

  std::string cwd;
  if (!env_->GetCurrentDir(&cwd)) {
    // Without the current directory there is no right place for the account's
    // files. The path stays empty, so every load fails (the client then asks
    // the server for the account data) and every save is refused: the files
    // of a previously opened account are never overwritten with this one's.
    user_dir_.clear();
    return;
  }
  const std::string data_dir = cwd + "/" + kDataDir;
  // Made at construction already; made again in case the current directory
  // changed since.
  env_->CreateDir(data_dir);
  user_dir_ = data_dir + "/" + hex;
  // Failures show later as files that cannot be opened.
  env_->CreateDir(user_dir_);
  env_->CreateDir(user_dir_ + "/chat");
}

void VexaLogicManager::ResetTables() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::memset(&my_info_, 0, sizeof(my_info_));
  std::memset(&version_, 0, sizeof(version_));
  groups_.clear();
  contacts_.clear();
}

bool VexaLogicManager::LoadVersionInfo(uint32_t dataVersion) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string bytes;
  if (!ReadUserFile(kVersionFile, &bytes)) return false;
  if (bytes.size() < sizeof(version_)) {
    std::memset(&version_, 0, sizeof(version_));
    return false;
  }
  std::memcpy(&version_, bytes.data(), sizeof(version_));
  return version_.dataVersion == dataVersion;
}

bool VexaLogicManager::LoadMyInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string bytes;
  if (!ReadUserFile(kMyInfoFile, &bytes)) return false;
  const size_t n = bytes.size() < sizeof(my_info_) ? bytes.size() : sizeof(my_info_);
  // The bytes of a short file stay in the profile, but the load counts as
  // incomplete.
  std::memcpy(&my_info_, bytes.data(), n);
  return n == sizeof(my_info_);
}

bool VexaLogicManager::OpenUserData(const VersionInfo* version) {
  if (version == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The caller's record may point into this store (GetVersionInfo), which the
  // reset below zeroes.
  const VersionInfo received = *version;
  MakeUserDir(received.userId);
  ResetTables();
  if (!LoadVersionInfo(received.dataVersion)) version_ = received;
  LoadGameMates();
  if (!LoadMyInfo()) return false;
  if (!LoadUserInfos()) return false;
  return LoadSubGroups();
}

}  // namespace vexa::store
