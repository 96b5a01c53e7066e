// The contact table: lookups, the merge of server records, the locally set
// remark and group, removal, and the file "userinfo.vx".
#include <cstddef>
#include <cstring>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

uint32_t VexaLogicManager::EnumUserIds(uint32_t* userIds) noexcept {
  return Guarded(0u, [this, userIds]() REQUIRES(mutex_) {
    if (userIds != nullptr) {
      uint32_t* out = userIds;
      for (const auto& entry : contacts_) *out++ = entry.first;
    }
    return static_cast<uint32_t>(contacts_.size());
  });
}

UserInfo* VexaLogicManager::FindUserInfo(uint32_t userId) noexcept {
  return Guarded<UserInfo*>(
      nullptr, [this, userId]() REQUIRES(mutex_) { return FindUserInfoLocked(userId); });
}

UserInfo* VexaLogicManager::FindUserInfoLocked(uint32_t userId) {
  auto it = contacts_.find(userId);
  return it == contacts_.end() ? nullptr : &it->second;
}

ProfileInfo* VexaLogicManager::FindUserProfile(uint32_t userId) noexcept {
  return Guarded<ProfileInfo*>(nullptr, [this, userId]() REQUIRES(mutex_) {
    UserInfo* info = FindUserInfoLocked(userId);
    return info == nullptr ? nullptr : &info->record.profile;
  });
}

uint8_t* VexaLogicManager::FindUserExtra(uint32_t userId) noexcept {
  return Guarded<uint8_t*>(nullptr, [this, userId]() REQUIRES(mutex_) {
    UserInfo* info = FindUserInfoLocked(userId);
    return info == nullptr ? nullptr : info->extra;
  });
}

UserInfo* VexaLogicManager::UpdateUserInfo(UserRecord record) noexcept {
  return Guarded<UserInfo*>(
      nullptr, [this, &record]() REQUIRES(mutex_) { return UpdateUserInfoLocked(record); });
}

void VexaLogicManager::MergeUserRecords(const uint8_t* bytes, size_t count) noexcept {
  Guarded([this, bytes, count]() REQUIRES(mutex_) { MergeUserRecordsLocked(bytes, count); });
}

void VexaLogicManager::MergeUserRecordsLocked(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i, bytes += sizeof(UserRecord)) {
    UserRecord record;
    std::memcpy(&record, bytes, sizeof(record));
    UpdateUserInfoLocked(record);
  }
}

UserInfo* VexaLogicManager::UpdateUserInfoLocked(const UserRecord& record) {
  const uint32_t key = record.profile.userId;
  auto it = contacts_.lower_bound(key);
  if (it != contacts_.end() && it->first == key) {
    // The server owns the head and the profile; extra belongs to the host and
    // exists nowhere else, so it survives every server update.
    std::memcpy(&it->second.record, &record, sizeof(record));
    return &it->second;
  }
  // Built whole before it goes in: a failed insertion leaves no half record.
  UserInfo info;
  std::memcpy(&info.record, &record, sizeof(record));
  std::memset(info.extra, 0, sizeof(info.extra));
  it = contacts_.emplace_hint(it, key, info);
  return &it->second;
}

void VexaLogicManager::RemoveUser(uint32_t userId) noexcept {
  Guarded([this, userId]() REQUIRES(mutex_) { RemoveUserLocked(userId); });
}

void VexaLogicManager::RemoveUserLocked(uint32_t userId) {
  if (contacts_.erase(userId) == 0) return;
  SaveUserInfosLocked();
}

void VexaLogicManager::SetUserRemark(uint32_t userId, const char* remark) noexcept {
  Guarded([this, userId, remark]() REQUIRES(mutex_) { SetUserRemarkLocked(userId, remark); });
}

void VexaLogicManager::SetUserRemarkLocked(uint32_t userId, const char* remark) {
  UserInfo* info = FindUserInfoLocked(userId);
  if (info == nullptr) return;
  // The whole field: at most 31 bytes of text and the terminator.
  CopyText(info->record.remark, sizeof(info->record.remark), sizeof(info->record.remark), remark);
  SaveUserInfosLocked();
}

void VexaLogicManager::SetUserGroup(int32_t groupId, uint32_t userId) noexcept {
  Guarded([this, groupId, userId]() REQUIRES(mutex_) { SetUserGroupLocked(groupId, userId); });
}

void VexaLogicManager::SetUserGroupLocked(int32_t groupId, uint32_t userId) {
  UserInfo* info = FindUserInfoLocked(userId);
  if (info == nullptr) return;
  info->record.groupId = groupId;
  SaveUserInfosLocked();
}

bool VexaLogicManager::SaveUserInfos() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex_) { return SaveUserInfosLocked(); });
}

bool VexaLogicManager::SaveUserInfosLocked() {
  return SaveTableLocked(kUserInfoFile, contacts_);
}

bool VexaLogicManager::LoadUserInfos() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex_) { return LoadUserInfosLocked(); });
}

bool VexaLogicManager::LoadUserInfosLocked() {
  std::string bytes;
  if (!ReadUserFileLocked(kUserInfoFile, &bytes)) return false;
  // The key is the contact's own id, profile.userId.
  LoadRecords(bytes, &contacts_, offsetof(UserInfo, record.profile.userId));
  return true;
}

}  // namespace vexa::store
