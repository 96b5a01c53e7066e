// Reading the store's records and turning them into JSON and text.
#include "tools/vexa/account_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tools/text/gbk_text.h"

namespace vexa::cli {

using text::FieldText;
using text::GbkToUtf8;

namespace {

// The enumeration slots take no capacity: room for the count just read plus
// what may be added by the transport's thread in between (one contact or
// group per notice; the host never enumerates while the account data is
// being fetched).
constexpr uint32_t kEnumerationSlack = 256;

template <typename T, typename Enum>
std::vector<T> Enumerate(Enum enumerate) {
  const uint32_t count = enumerate(nullptr);
  std::vector<T> items(count + kEnumerationSlack);
  const uint32_t filled = enumerate(items.data());
  items.resize(filled < items.size() ? filled : items.size());
  return items;
}

std::string Text(std::string_view gbk) {
  return GbkToUtf8(gbk);
}

}  // namespace

AccountView ReadAccount(IVexaLogicManager* store) {
  AccountView view;
  std::memcpy(&view.me, store->GetMyInfo(), sizeof(view.me));
  for (uint32_t id : Enumerate<uint32_t>([&](uint32_t* ids) { return store->EnumUserIds(ids); })) {
    if (const UserInfo* found = store->FindUserInfo(id)) {
      view.contacts.push_back(*found);
    }
  }
  view.groups =
      Enumerate<SubGroupInfo>([&](SubGroupInfo* groups) { return store->EnumSubGroups(groups); });
  for (uint32_t id :
       Enumerate<uint32_t>([&](uint32_t* ids) { return store->EnumGameMateIds(ids); })) {
    if (const GameMate* found = store->FindGameMate(id)) view.playmates.push_back(*found);
  }
  return view;
}

std::string ProfileName(const ProfileInfo& profile) {
  return Text(FieldText(profile.body));
}

std::string Labelled(uint32_t id, const std::string& name) {
  return name.empty() ? std::to_string(id) : std::to_string(id) + " " + name;
}

std::string GroupName(const std::vector<SubGroupInfo>& groups, int32_t id) {
  for (const SubGroupInfo& g : groups) {
    if (g.groupId == id) return Text(FieldText(g.name));
  }
  return "group " + std::to_string(id);
}

std::string StoreGroupName(IVexaLogicManager* store, int32_t id) {
  const SubGroupInfo* found = store->FindSubGroup(id);
  if (found == nullptr) return GroupName({}, id);
  SubGroupInfo copy;
  std::memcpy(&copy, found, sizeof(copy));
  return Text(FieldText(copy.name));
}

Json ContactJson(const UserInfo& contact, const std::string& group_name, const Presence& presence) {
  const uint32_t id = contact.record.profile.userId;
  Json j;
  j["id"] = id;
  j["name"] = ProfileName(contact.record.profile);
  j["remark"] = Text(FieldText(contact.record.remark));
  j["group"] = contact.record.groupId;
  j["group_name"] = group_name;
  const auto seen = presence.find(id);
  j["online"] = seen == presence.end() ? Json(nullptr) : Json(seen->second);
  return j;
}

std::string ContactLine(const UserInfo& contact, const std::string& group_name,
                        const Presence& presence) {
  const uint32_t id = contact.record.profile.userId;
  std::string line = Labelled(id, ProfileName(contact.record.profile));
  const std::string remark = Text(FieldText(contact.record.remark));
  if (!remark.empty()) line += " (" + remark + ")";
  line += " in " + group_name;
  const auto seen = presence.find(id);
  if (seen != presence.end()) line += seen->second ? ", online" : ", offline";
  return line;
}

Json GroupJson(const SubGroupInfo& group, const std::vector<UserInfo>& contacts) {
  uint32_t members = 0;
  for (const UserInfo& c : contacts) members += c.record.groupId == group.groupId ? 1 : 0;
  Json j;
  j["id"] = group.groupId;
  j["name"] = Text(FieldText(group.name));
  j["members"] = members;
  return j;
}

std::string GroupLine(const SubGroupInfo& group, const std::vector<UserInfo>& contacts) {
  const Json j = GroupJson(group, contacts);
  const uint32_t members = j["members"];
  return std::to_string(group.groupId) + " " + j["name"].get<std::string>() + ": " +
         std::to_string(members) + (members == 1 ? " contact" : " contacts");
}

Json PlaymateJson(const GameMate& mate) {
  Json j;
  j["id"] = mate.userId;
  j["name"] = Text(FieldText(mate.text1));
  j["note"] = Text(FieldText(mate.text2));
  j["value"] = mate.value;
  j["added"] = FormatUtc(mate.addedTime);
  return j;
}

std::string PlaymateLine(const GameMate& mate) {
  std::string line = Labelled(mate.userId, Text(FieldText(mate.text1)));
  const std::string note = Text(FieldText(mate.text2));
  if (!note.empty()) line += " (" + note + ")";
  return line + ", added " + FormatUtc(mate.addedTime);
}

std::string FormatUtc(int64_t value) {
  namespace chrono = std::chrono;
  // Years 1..9999 only; beyond them the calendar types overflow.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (value < kFirst || value > kLast) return std::to_string(value);
  const chrono::sys_seconds point{chrono::seconds(value)};
  const chrono::sys_days day = chrono::floor<chrono::days>(point);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::seconds> time{point - day};
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buffer;
}

bool IsBuiltInGroup(int32_t id) {
  return id == kVexaGroupFriends || id == kVexaGroupOnlineAdmins || id == kVexaGroupRecentPlaymates;
}

}  // namespace vexa::cli
