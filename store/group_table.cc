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

SubGroupInfo* VexaLogicManager::FindSubGroup(int32_t groupId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = groups_.find(groupId);
  return it == groups_.end() ? nullptr : &it->second;
}

uint32_t VexaLogicManager::EnumSubGroups(SubGroupInfo* groups) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (groups != nullptr) {
    SubGroupInfo* out = groups;
    for (const auto& entry : groups_) std::memcpy(out++, &entry.second, sizeof(SubGroupInfo));
  }
  return static_cast<uint32_t>(groups_.size());
}

bool VexaLogicManager::SubGroupNameExists(const char* name) {
  if (name == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& entry : groups_) {
    if (SameName(entry.second, name)) return true;
  }
  return false;
}

SubGroupInfo* VexaLogicManager::AddSubGroup(SubGroupInfo group) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = groups_.insert_or_assign(group.groupId, group).first;
  return &it->second;
}

void VexaLogicManager::RenameSubGroup(int32_t groupId, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SubGroupInfo* group = FindSubGroup(groupId);
  if (group == nullptr) return;
  CopyText(group->name, sizeof(group->name), kNameCopyLimit, name);
  SaveSubGroups();
}

void VexaLogicManager::RemoveSubGroup(int32_t groupId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (groups_.erase(groupId) == 0) return;
  SaveSubGroups();
}

bool VexaLogicManager::SubGroupIsEmpty(int32_t groupId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& entry : contacts_) {
    if (entry.second.record.groupId == groupId) return false;
  }
  return true;
}

bool VexaLogicManager::SaveSubGroups() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!HasUserDir()) return false;
  const RecordImage image = MakeImage(groups_);
  return ReplaceUserFile(kSubGroupFile, image.data.get(), image.size);
}

bool VexaLogicManager::LoadSubGroups() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string bytes;
  // A file that cannot be read gets no default groups either: the caller then
  // fetches the account's groups from the server.
  if (!ReadUserFile(kSubGroupFile, &bytes)) return false;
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
