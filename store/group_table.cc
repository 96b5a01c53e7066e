// The contact groups: lookups, names, adding, renaming and removing, the three
// default groups and the file "subgroupinfo.vx".
#include <cstddef>
#include <cstring>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

namespace {

// The library's own group names, GB2312: "friends", "online administrators",
// "recent playmates".
struct DefaultGroup {
  int32_t id;
  const char* name;
};
constexpr DefaultGroup kDefaultGroups[] = {
    {kVexaGroupFriends, "\xBA\xC3\xD3\xD1"},
    {kVexaGroupOnlineAdmins, "\xD4\xDA\xCF\xDF\xB9\xDC\xC0\xED\xD4\xB1"},
    {kVexaGroupRecentPlaymates, "\xD7\xEE\xBD\xFC\xB5\xC4\xCD\xE6\xB0\xE9"},
};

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
  auto it = groups_.find(groupId);
  return it == groups_.end() ? nullptr : &it->second;
}

uint32_t VexaLogicManager::EnumSubGroups(SubGroupInfo* groups) noexcept {
  return Guarded(0u, [this, groups]() REQUIRES(mutex_) {
    if (groups != nullptr) {
      SubGroupInfo* out = groups;
      for (const auto& entry : groups_) std::memcpy(out++, &entry.second, sizeof(SubGroupInfo));
    }
    return static_cast<uint32_t>(groups_.size());
  });
}

bool VexaLogicManager::SubGroupNameExists(const char* name) noexcept {
  if (name == nullptr) return false;
  return Guarded(false, [this, name]() REQUIRES(mutex_) { return SubGroupNameExistsLocked(name); });
}

bool VexaLogicManager::SubGroupNameExistsLocked(const char* name) {
  for (const auto& entry : groups_) {
    if (SameName(entry.second, name)) return true;
  }
  return false;
}

SubGroupInfo* VexaLogicManager::AddSubGroup(SubGroupInfo group) noexcept {
  return Guarded<SubGroupInfo*>(
      nullptr, [this, &group]() REQUIRES(mutex_) { return AddSubGroupLocked(group); });
}

SubGroupInfo* VexaLogicManager::AddSubGroupLocked(const SubGroupInfo& group) {
  auto it = groups_.insert_or_assign(group.groupId, group).first;
  return &it->second;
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
  if (groups_.erase(groupId) == 0) return;
  SaveSubGroupsLocked();
}

bool VexaLogicManager::SubGroupIsEmpty(int32_t groupId) noexcept {
  return Guarded(false,
                 [this, groupId]() REQUIRES(mutex_) { return SubGroupIsEmptyLocked(groupId); });
}

bool VexaLogicManager::SubGroupIsEmptyLocked(int32_t groupId) {
  for (const auto& entry : contacts_) {
    if (entry.second.record.groupId == groupId) return false;
  }
  return true;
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
  std::string bytes;
  // A file that cannot be read gets no default groups either: the caller then
  // fetches the account's groups from the server.
  if (!ReadUserFileLocked(kSubGroupFile, &bytes)) return false;
  LoadRecords(bytes, &groups_, offsetof(SubGroupInfo, groupId));
  for (const DefaultGroup& fixed : kDefaultGroups) {
    SubGroupInfo group;
    group.groupId = fixed.id;
    CopyText(group.name, sizeof(group.name), kNameCopyLimit, fixed.name);
    groups_.insert_or_assign(fixed.id, group);
  }
  return true;
}

}  // namespace vexa::store
