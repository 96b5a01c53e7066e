// Copies of the account's records out of the store, and how vexa shows them:
// a JSON object and a line of text each. Texts are converted from GBK here.
#ifndef VEXA_TOOLS_VEXA_ACCOUNT_VIEW_H_
#define VEXA_TOOLS_VEXA_ACCOUNT_VIEW_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/vexa/report.h"
#include "vexa/vexa.h"

namespace vexa::cli {

struct AccountView {
  ProfileInfo me;
  std::vector<UserInfo> contacts;    // ascending id
  std::vector<SubGroupInfo> groups;  // ascending id, the fixed groups always among them
  std::vector<GameMate> playmates;
};

// Presence as the server has reported it: true online, false offline; users
// it has said nothing about are absent.
using Presence = std::map<uint32_t, bool>;

// Copies every record out of the store.
AccountView ReadAccount(IVexaLogicManager* store);

// The display name of a profile (the text at the start of its body), in UTF-8.
std::string ProfileName(const ProfileInfo& profile);
// "1002 Bob", or "1002" when the name is empty.
std::string Labelled(uint32_t id, const std::string& name);

// The group's name, or "group N" for a group the store does not hold.
std::string GroupName(const std::vector<SubGroupInfo>& groups, int32_t id);

// The group's name as the store holds it now (a lookup, not an enumeration).
std::string StoreGroupName(IVexaLogicManager* store, int32_t id);

Json ContactJson(const UserInfo& contact, const std::string& group_name, const Presence& presence);
std::string ContactLine(const UserInfo& contact, const std::string& group_name,
                        const Presence& presence);

Json GroupJson(const SubGroupInfo& group, const std::vector<UserInfo>& contacts);
std::string GroupLine(const SubGroupInfo& group, const std::vector<UserInfo>& contacts);

Json PlaymateJson(const GameMate& mate);
std::string PlaymateLine(const GameMate& mate);

// "2024-05-06 07:08:09 UTC" for seconds since 1970, or the number itself when
// it lies outside years 1..9999.
std::string FormatUtc(int64_t seconds);

// The fixed groups, which vexa does not let a user rename or delete. The
// store holds them, with their names, from the first session on (the server
// lists them with the account's own).
bool IsBuiltInGroup(int32_t id);

}  // namespace vexa::cli

#endif  // VEXA_TOOLS_VEXA_ACCOUNT_VIEW_H_
