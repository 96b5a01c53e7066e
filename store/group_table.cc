// The contact groups: lookups, names, adding, renaming and removing, the three
// default groups and the file "subgroupinfo.vx".
#include <cstddef>
#include <cstring>

#include "store/default_groups.h"
#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

namespace {

// The library's writers put at most 30 bytes of text into a group name.
constexpr size_t kNameCopyLimit = 31;

// A stored name is compared up to its terminator, and never past its field:
// a received name may fill the field without one.
bool SameName(const SubGroupInfo& group, const char* name) {
  const void* end = std::memchr(group.name, '\0', sizeof(group.name));
  const size_t n = end == nullptr ? sizeof(group.name)
                                  : static_cast<size_t>(static_cast<const char*>(end) - group.name);
  return std::strncmp(group.name, name, n) == 0 && name[n] == '\0';
}

}  // namespace

SubGroupInfo* VexaLogicManager::FindSubGroup(int32_t groupId) noexcept {
  return Guarded<SubGroupInfo*>(
      nullptr, [this, groupId]() REQUIRES(mutex_) { return FindSubGroupLocked(groupId); });
}

SubGroupInfo* VexaLogicManager::FindSubGroupLocked(int32_t groupId) {
  return groups_.Find(groupId);
}

uint32_t VexaLogicManager::EnumSubGroups(SubGroupInfo* groups) noexcept {
  return Guarded(0u, [this, groups]() REQUIRES(mutex_) {
    if (groups != nullptr) {
      SubGroupInfo* out = groups;
      groups_.ForEach([&out](int32_t, const SubGroupInfo& group) {
        std::memcpy(out++, &group, sizeof(SubGroupInfo));
      });
    }
    return static_cast<uint32_t>(groups_.size());
  });
}

bool VexaLogicManager::SubGroupNameExists(const char* name) noexcept {
  if (name == nullptr) return false;
  return Guarded(false, [this, name]() REQUIRES(mutex_) { return SubGroupNameExistsLocked(name); });
}

bool VexaLogicManager::SubGroupNameExistsLocked(const char* name) {
  return groups_.AnyOf([name](const SubGroupInfo& group) { return SameName(group, name); });
}

SubGroupInfo* VexaLogicManager::AddSubGroup(SubGroupInfo group) noexcept {
  return Guarded<SubGroupInfo*>(
      nullptr, [this, &group]() REQUIRES(mutex_) { return AddSubGroupLocked(group); });
}

SubGroupInfo* VexaLogicManager::AddSubGroupLocked(const SubGroupInfo& group) {
  return groups_.Assign(group);
}

void VexaLogicManager::RenameSubGroup(int32_t groupId, const char* name) noexcept {
  Guarded([this, groupId, name]() REQUIRES(mutex_) { RenameSubGroupLocked(groupId, name); });
}

void VexaLogicManager::RenameSubGroupLocked(int32_t groupId, const char* name) {
  SubGroupInfo* group = FindSubGroupLocked(groupId);
  if (group == nullptr) return;
  CopyText(group->name, sizeof(group->name), kNameCopyLimit, name);
  SaveSubGroupsLocked();
}

void VexaLogicManager::RemoveSubGroup(int32_t groupId) noexcept {
  Guarded([this, groupId]() REQUIRES(mutex_) { RemoveSubGroupLocked(groupId); });
}

void VexaLogicManager::RemoveSubGroupLocked(int32_t groupId) {
  if (!groups_.Erase(groupId)) return;
  SaveSubGroupsLocked();
}

bool VexaLogicManager::SubGroupIsEmpty(int32_t groupId) noexcept {
  return Guarded(false,
                 [this, groupId]() REQUIRES(mutex_) { return SubGroupIsEmptyLocked(groupId); });
}

bool VexaLogicManager::SubGroupIsEmptyLocked(int32_t groupId) {
  return !contacts_.AnyOf(
      [groupId](const UserInfo& info) { return info.record.groupId == groupId; });
}

bool VexaLogicManager::SaveSubGroups() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex_) { return SaveSubGroupsLocked(); });
}

bool VexaLogicManager::SaveSubGroupsLocked() {
  return SaveTableLocked(kSubGroupFile, groups_);
}

bool VexaLogicManager::LoadSubGroups() noexcept {
  return Guarded(false, [this]() REQUIRES(mutex_) { return LoadSubGroupsLocked(); });
}

bool VexaLogicManager::LoadSubGroupsLocked() {
  // A file that cannot be read gets no default groups either: the caller then
  // fetches the account's groups from the server.
  if (!HasUserDirLocked() ||
      !LoadTableFile(env_, UserFilePathLocked(kSubGroupFile), &groups_, KeepAll())) {
    return false;
  }
  for (const DefaultGroup& fixed : kDefaultGroups) {
    SubGroupInfo group;
    group.groupId = fixed.id;
    CopyText(group.name, sizeof(group.name), kNameCopyLimit, fixed.name);
    groups_.Assign(group);
  }
  return true;
}

}  // namespace vexa::store
