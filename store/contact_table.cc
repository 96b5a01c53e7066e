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
      contacts_.ForEach([&out](uint32_t key, const UserInfo&) { *out++ = key; });
    }
    return static_cast<uint32_t>(contacts_.size());
  });
}

UserInfo* VexaLogicManager::FindUserInfo(uint32_t userId) noexcept {
  return Guarded<UserInfo*>(
      nullptr, [this, userId]() REQUIRES(mutex_) { return FindUserInfoLocked(userId); });
}

UserInfo* VexaLogicManager::FindUserInfoLocked(uint32_t userId) {
  return contacts_.Find(userId);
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
  // UpdateUserInfo's rule: a UserRecord is the first part of a UserInfo.
  static_assert(offsetof(UserInfo, record) == 0);
  contacts_.MergePrefixes<sizeof(UserRecord)>(bytes, count);
}

UserInfo* VexaLogicManager::UpdateUserInfoLocked(const UserRecord& record) {
  const uint32_t key = record.profile.userId;
  if (UserInfo* held = contacts_.Find(key)) {
    // The server owns the head and the profile; extra belongs to the host and
    // exists nowhere else, so it survives every server update.
    std::memcpy(&held->record, &record, sizeof(record));
    return held;
  }
  // Built whole before it goes in: a failed insertion leaves no half record.
  return contacts_.InsertNew(key, [&record](UserInfo* info) {
    std::memcpy(&info->record, &record, sizeof(record));
    std::memset(info->extra, 0, sizeof(info->extra));
  });
}

void VexaLogicManager::RemoveUser(uint32_t userId) noexcept {
  Guarded([this, userId]() REQUIRES(mutex_) { RemoveUserLocked(userId); });
}

void VexaLogicManager::RemoveUserLocked(uint32_t userId) {
  if (!contacts_.Erase(userId)) return;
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
  // No account open: "/<name>" would be read from the file system's root.
  if (!HasUserDirLocked()) return false;
  return LoadTableFile(env_, UserFilePathLocked(kUserInfoFile), &contacts_, KeepAll());
}

}  // namespace vexa::store
