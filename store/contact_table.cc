// The contact table: lookups, the merge of server records, the locally set
// remark and group, removal, and the file "userinfo.vx".
#include <cstddef>
#include <cstring>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

uint32_t VexaLogicManager::EnumUserIds(uint32_t* userIds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (userIds != nullptr) {
    uint32_t* out = userIds;
    for (const auto& entry : contacts_) *out++ = entry.first;
  }
  return static_cast<uint32_t>(contacts_.size());
}

UserInfo* VexaLogicManager::FindUserInfo(uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = contacts_.find(userId);
  return it == contacts_.end() ? nullptr : &it->second;
}

ProfileInfo* VexaLogicManager::FindUserProfile(uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  UserInfo* info = FindUserInfo(userId);
  return info == nullptr ? nullptr : &info->record.profile;
}

uint8_t* VexaLogicManager::FindUserExtra(uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  UserInfo* info = FindUserInfo(userId);
  return info == nullptr ? nullptr : info->extra;
}

UserInfo* VexaLogicManager::UpdateUserInfo(UserRecord record) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return MergeLocked(record);
}

void VexaLogicManager::MergeUserRecords(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (size_t i = 0; i < count; ++i, bytes += sizeof(UserRecord)) {
    UserRecord record;
    std::memcpy(&record, bytes, sizeof(record));
    MergeLocked(record);
  }
}

UserInfo* VexaLogicManager::MergeLocked(const UserRecord& record) {
  const uint32_t key = record.profile.userId;
  auto it = contacts_.lower_bound(key);
  if (it != contacts_.end() && it->first == key) {
    // The server owns the head and the profile; extra belongs to the host and
    // exists nowhere else, so it survives every server update.
    std::memcpy(&it->second.record, &record, sizeof(record));
    return &it->second;
  }
  UserInfo info;
  std::memcpy(&info.record, &record, sizeof(record));
  std::memset(info.extra, 0, sizeof(info.extra));
  it = contacts_.emplace_hint(it, key, info);
  return &it->second;
}

void VexaLogicManager::RemoveUser(uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (contacts_.erase(userId) == 0) return;
  SaveUserInfos();
}

void VexaLogicManager::SetUserRemark(uint32_t userId, const char* remark) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  UserInfo* info = FindUserInfo(userId);
  if (info == nullptr) return;
  // The whole field: at most 31 bytes of text and the terminator.
  CopyText(info->record.remark, sizeof(info->record.remark), sizeof(info->record.remark), remark);
  SaveUserInfos();
}

void VexaLogicManager::SetUserGroup(int32_t groupId, uint32_t userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  UserInfo* info = FindUserInfo(userId);
  if (info == nullptr) return;
  info->record.groupId = groupId;
  SaveUserInfos();
}

bool VexaLogicManager::SaveUserInfos() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!HasUserDir()) return false;
  const RecordImage image = MakeImage(contacts_);
  return ReplaceUserFile(kUserInfoFile, image.data.get(), image.size);
}

bool VexaLogicManager::LoadUserInfos() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string bytes;
  if (!ReadUserFile(kUserInfoFile, &bytes)) return false;
  // The key is the contact's own id, profile.userId.
  LoadRecords(bytes, &contacts_, offsetof(UserInfo, record.profile.userId));
  return true;
}

}  // namespace vexa::store
