// The store object itself: construction, the three single records (own
// profile, version record, host data), the user directory and the own-profile
// and version files, and the guarded reads and saves every table shares. The
// tables live in their own files.
#include "store/logic_manager.h"

#include <cstring>

#include "store/record_file.h"

namespace vexa::store {

VexaLogicManager::VexaLogicManager(port::Env* env) : env_(env) {
  std::memset(user_dir_, 0, sizeof(user_dir_));
  std::memset(&my_info_, 0, sizeof(my_info_));
  std::memset(&version_, 0, sizeof(version_));
  std::memset(&host_data_, 0, sizeof(host_data_));
  // An existing directory is the normal case; a failure shows later as files
  // that cannot be opened.
  env_->CreateDir(kDataDir);
}

VexaLogicManager::~VexaLogicManager() = default;

std::string VexaLogicManager::UserFilePathLocked(const char* name) const {
  std::string path;
  path.reserve(std::strlen(user_dir_) + 1 + std::strlen(name));
  path.append(user_dir_).append("/").append(name);
  return path;
}

bool VexaLogicManager::ReadUserFileLocked(const char* name, void* buffer, size_t n, size_t* got) {
  *got = 0;
  // No account open: "/<name>" would be read from the file system's root.
  if (!HasUserDirLocked()) return false;
  const std::unique_ptr<port::ReadableFile> file = env_->OpenReadable(UserFilePathLocked(name));
  return file != nullptr && file->Read(buffer, n, got);
}

bool VexaLogicManager::ReplaceUserFileLocked(const char* name, const void* data, size_t n) {
  if (!HasUserDirLocked()) return false;
  try {
    return env_->ReplaceFileContents(UserFilePathLocked(name), data, n);
  } catch (...) {
    // Whatever the Env did by then, it left the old file or the new one.
    return false;
  }
}

template <typename Table>
bool VexaLogicManager::SaveTableLocked(const char* name, const Table& table) {
  if (!HasUserDirLocked()) return false;
  RecordImage image;
  try {
    image = MakeImage(table);
  } catch (...) {
    return false;  // no room for the image: nothing was written
  }
  return ReplaceUserFileLocked(name, image.data.get(), image.size);
}

template bool VexaLogicManager::SaveTableLocked(const char*, const ContactTable&);
template bool VexaLogicManager::SaveTableLocked(const char*, const GroupTable&);
template bool VexaLogicManager::SaveTableLocked(const char*, const MateTable&);

HostData* VexaLogicManager::GetHostData() noexcept {
  return Guarded<HostData*>(nullptr, [this]() REQUIRES(mutex_) { return &host_data_; });
}

VersionInfo* VexaLogicManager::GetVersionInfo() noexcept {
  return Guarded<VersionInfo*>(nullptr, [this]() REQUIRES(mutex_) { return &version_; });
}

ProfileInfo* VexaLogicManager::GetMyInfo() noexcept {
  return Guarded<ProfileInfo*>(nullptr, [this]() REQUIRES(mutex_) { return &my_info_; });
}

const char* VexaLogicManager::GetUserDir() noexcept {
  return Guarded<const char*>(nullptr, [this]() REQUIRES(mutex_) {
    return HasUserDirLocked() ? static_cast<const char*>(user_dir_) : nullptr;
  });
}

void VexaLogicManager::SetHostData(const HostData* data) noexcept {
  if (data == nullptr) return;
  Guarded([this, data]() REQUIRES(mutex_) { std::memcpy(&host_data_, data, sizeof(host_data_)); });
}

bool VexaLogicManager::SetMyInfo(const ProfileInfo* profile) noexcept {
  if (profile == nullptr) return false;
  return Guarded(false, [this, profile]() REQUIRES(mutex_) { return SetMyInfoLocked(*profile); });
}

bool VexaLogicManager::SetMyInfoLocked(const ProfileInfo& profile) {
  std::memcpy(&my_info_, &profile, sizeof(my_info_));
  // The copy stays even when the save fails.
  return SaveMyInfoLocked();
}

bool VexaLogicManager::SaveMyInfo() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex_) { return SaveMyInfoLocked(); });
}

bool VexaLogicManager::SaveMyInfoLocked() {
  return ReplaceUserFileLocked(kMyInfoFile, &my_info_, sizeof(my_info_));
}

void VexaLogicManager::SaveVersionInfo() noexcept {
  Guarded([this]() REQUIRES(mutex_) { SaveVersionInfoLocked(); });
}

void VexaLogicManager::SaveVersionInfoLocked() {
  ReplaceUserFileLocked(kVersionFile, &version_, sizeof(version_));
}

}  // namespace vexa::store
