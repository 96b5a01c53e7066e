// The store object itself: construction, the three single records (own
// profile, version record, host data), the user directory and the own-profile
// and version files. The tables live in their own files.
#include "store/logic_manager.h"

#include <cstring>

namespace vexa::store {

namespace {
constexpr char kDataDir[] = "Vexa";
constexpr char kMyInfoFile[] = "myinfo.vx";
constexpr char kVersionFile[] = "version.vx";
}  // namespace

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
  // No account open: there is no directory to write into, and "/myinfo.vx"
  // would land in the file system's root.
  if (!HasUserDir()) return false;
  return env_->ReplaceFileContents(UserFilePath(kMyInfoFile), &my_info_, sizeof(my_info_));
}

void VexaLogicManager::SaveVersionInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!HasUserDir()) return;
  env_->ReplaceFileContents(UserFilePath(kVersionFile), &version_, sizeof(version_));
}

}  // namespace vexa::store
