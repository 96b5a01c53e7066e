// The store object itself: construction, the three single records (own
// profile, version record, host data), the user directory and the own-profile
// and version files. The tables live in their own files.
#include "store/logic_manager.h"

#include <cstring>

#include "store/record_file.h"

namespace vexa::store {

VexaLogicManager::VexaLogicManager(port::Env* env) : env_(env) {
  std::memset(&my_info_, 0, sizeof(my_info_));
  std::memset(&version_, 0, sizeof(version_));
  std::memset(&host_data_, 0, sizeof(host_data_));
  // An existing directory is the normal case; a failure shows later as files
  // that cannot be opened.
  env_->CreateDir(kDataDir);
}

VexaLogicManager::~VexaLogicManager() = default;

std::string VexaLogicManager::UserFilePath(const char* name) const {
  std::string path;
  path.reserve(user_dir_.size() + 1 + std::strlen(name));
  path.append(user_dir_).append("/").append(name);
  return path;
}

bool VexaLogicManager::ReadUserFile(const char* name, std::string* bytes) {
  // No account open: "/<name>" would be read from the file system's root.
  if (!HasUserDir()) return false;
  return env_->ReadFile(UserFilePath(name), bytes);
}

bool VexaLogicManager::ReplaceUserFile(const char* name, const void* data, size_t n) {
  if (!HasUserDir()) return false;
  return env_->ReplaceFileContents(UserFilePath(name), data, n);
}

HostData* VexaLogicManager::GetHostData() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return &host_data_;
}

VersionInfo* VexaLogicManager::GetVersionInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return &version_;
}

ProfileInfo* VexaLogicManager::GetMyInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return &my_info_;
}

const char* VexaLogicManager::GetUserDir() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return user_dir_.empty() ? nullptr : user_dir_.c_str();
}

void VexaLogicManager::SetHostData(const HostData* data) {
  if (data == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::memcpy(&host_data_, data, sizeof(host_data_));
}

bool VexaLogicManager::SetMyInfo(const ProfileInfo* profile) {
  if (profile == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::memcpy(&my_info_, profile, sizeof(my_info_));
  // Through the interface, as the contract says: a host that wraps the store
  // sees the save.
  return static_cast<IVexaLogicManager*>(this)->SaveMyInfo();
}

bool VexaLogicManager::SaveMyInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ReplaceUserFile(kMyInfoFile, &my_info_, sizeof(my_info_));
}

void VexaLogicManager::SaveVersionInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ReplaceUserFile(kVersionFile, &version_, sizeof(version_));
}

}  // namespace vexa::store
