// Opening an account: the user directory named by the MD5 digest of the user
// id, the reset of the tables, and the loads of the version and own-profile
// files followed by the table files, in a fixed order.
#include <cstring>

#include "port/coding.h"
#include "store/logic_manager.h"
#include "store/record_file.h"

namespace vexa::store {

void VexaLogicManager::MakeUserDir(uint32_t userId) noexcept {
  Guarded([this, userId]() REQUIRES(mutex_) { MakeUserDirLocked(userId); });
}

void VexaLogicManager::MakeUserDirLocked(uint32_t userId) {
  // Until a whole path stands in the field, no account is open: were any
  // step below to fail, every load fails (the client then asks the server for
  // the account data) and every save is refused, so the files of a previously
  // opened account are never overwritten with this one's.
  user_dir_[0] = '\0';

  // The id's four bytes, least significant first, whatever the host's order.
  uint8_t id_bytes[4];
  port::EncodeFixed32(id_bytes, userId);
  uint8_t digest[16];
  // Without a digest every account would share one directory.
  if (!env_->Md5(id_bytes, sizeof(id_bytes), digest)) return;
  // Two lowercase hex digits a byte, as "%02x" writes them.
  static constexpr char kHexDigits[] = "0123456789abcdef";
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0xF];
  }
  hex[32] = '\0';

  std::string cwd;
  // Without the current directory there is no right place for the files.
  if (!env_->GetCurrentDir(&cwd)) return;
  const std::string data_dir = cwd + "/" + kDataDir;
  const std::string user_dir = data_dir + "/" + hex;
  // A path the field cannot hold is refused whole: a cut one would name
  // another directory.
  if (user_dir.size() >= sizeof(user_dir_)) return;

  // The chat directory lies in the user directory, which lies in the data
  // directory: where it stands already, as at every login after the first,
  // so do the others. Otherwise each is made in turn, the data directory too
  // (made at construction, but the current directory may have changed
  // since). Failures show later as files that cannot be opened.
  const std::string chat_dir = user_dir + "/chat";
  if (!env_->CreateDir(chat_dir)) {
    env_->CreateDir(data_dir);
    env_->CreateDir(user_dir);
    env_->CreateDir(chat_dir);
  }
  std::memcpy(user_dir_, user_dir.c_str(), user_dir.size() + 1);
}

void VexaLogicManager::ResetTables() noexcept {
  Guarded([this]() REQUIRES(mutex_) { ResetTablesLocked(); });
}

void VexaLogicManager::ResetTablesLocked() {
  std::memset(&my_info_, 0, sizeof(my_info_));
  std::memset(&version_, 0, sizeof(version_));
  groups_.Clear();
  contacts_.Clear();
}

bool VexaLogicManager::LoadVersionInfoLocked(uint32_t dataVersion) {
  // Straight into the record; the bytes after it are not read.
  size_t got = 0;
  if (!ReadUserFileLocked(kVersionFile, &version_, sizeof(version_), &got) ||
      got < sizeof(version_)) {
    std::memset(&version_, 0, sizeof(version_));
    return false;
  }
  return version_.dataVersion == dataVersion;
}

bool VexaLogicManager::LoadMyInfoLocked() {
  size_t got = 0;
  if (!ReadUserFileLocked(kMyInfoFile, &my_info_, sizeof(my_info_), &got)) {
    // A read that failed part-way leaves the profile as a missing file does.
    std::memset(&my_info_, 0, sizeof(my_info_));
    return false;
  }
  // The bytes of a short file stay in the profile, but the load counts as
  // incomplete.
  return got == sizeof(my_info_);
}

bool VexaLogicManager::OpenUserData(const VersionInfo* version) noexcept {
  if (version == nullptr) return false;
  // The caller's record may point into this store (GetVersionInfo), which the
  // reset below zeroes.
  const VersionInfo received = *version;
  return Guarded(false,
                 [this, &received]() REQUIRES(mutex_) { return OpenUserDataLocked(received); });
}

bool VexaLogicManager::OpenUserDataLocked(const VersionInfo& version) {
  const VersionInfo received = version;
  try {
    MakeUserDirLocked(received.userId);
    ResetTablesLocked();
    if (!LoadVersionInfoLocked(received.dataVersion)) version_ = received;
    LoadGameMatesLocked();
    if (!LoadMyInfoLocked()) return false;
    if (!LoadUserInfosLocked()) return false;
    return LoadSubGroupsLocked();
  } catch (...) {
    // A load cut short would leave part of a table, which a later save would
    // write over the whole file: open no account instead, as when the
    // directory cannot be named. Nothing here allocates.
    user_dir_[0] = '\0';
    ResetTablesLocked();
    game_mates_.Clear();
    version_ = received;
    return false;
  }
}

}  // namespace vexa::store
