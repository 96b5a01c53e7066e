// Placeholder bodies for the store operations whose files are not written yet.
// Each does nothing and returns null, 0 or false. This file shrinks as the
// table, account and history files take their operations over.
#include "store/logic_manager.h"

namespace vexa::store {

// Answers each store operation with a fixed result, without taking the lock or touching a table, a
// file or an argument: lookups find nothing, counts are 0, loads and saves report failure, and the
// void operations drop their request without a sign to the caller.
SubGroupInfo* VexaLogicManager::FindSubGroup(int32_t) { return nullptr; }
// The caller's array stays unwritten, which agrees with the count of 0: a caller that reads only
// that many entries reads none.
uint32_t VexaLogicManager::EnumSubGroups(SubGroupInfo*) { return 0; }
uint32_t VexaLogicManager::EnumUserIds(uint32_t*) { return 0; }
UserInfo* VexaLogicManager::FindUserInfo(uint32_t) { return nullptr; }
GameMate* VexaLogicManager::FindGameMate(uint32_t) { return nullptr; }
uint32_t VexaLogicManager::EnumGameMateIds(uint32_t*) { return 0; }
const char* VexaLogicManager::GetChatLogPath(uint32_t) { return nullptr; }
// A refused open: user_dir_ keeps the empty string set by the constructor, so GetUserDir returns
// null and SetMyInfo updates the record in memory but returns false, having no directory to save
// into.
bool VexaLogicManager::OpenUserData(const VersionInfo*) { return false; }
ProfileInfo* VexaLogicManager::FindUserProfile(uint32_t) { return nullptr; }
UserInfo* VexaLogicManager::UpdateUserInfo(UserRecord) { return nullptr; }
void VexaLogicManager::RemoveUser(uint32_t) {}
void VexaLogicManager::SetUserRemark(uint32_t, const char*) {}
bool VexaLogicManager::SubGroupNameExists(const char*) { return false; }
SubGroupInfo* VexaLogicManager::AddSubGroup(SubGroupInfo) { return nullptr; }
void VexaLogicManager::SetUserGroup(int32_t, uint32_t) {}
void VexaLogicManager::RenameSubGroup(int32_t, const char*) {}
uint8_t* VexaLogicManager::FindUserExtra(uint32_t) { return nullptr; }
bool VexaLogicManager::SaveUserInfos() { return false; }
bool VexaLogicManager::SaveSubGroups() { return false; }
void VexaLogicManager::AddGameMate(uint32_t, const char*, const char*, uint32_t) {}
void VexaLogicManager::RemoveGameMate(uint32_t) {}

void VexaLogicManager::MakeUserDir(uint32_t) {}
void VexaLogicManager::ResetTables() {}
bool VexaLogicManager::LoadVersionInfo(uint32_t) { return false; }
bool VexaLogicManager::LoadMyInfo() { return false; }
bool VexaLogicManager::LoadUserInfos() { return false; }
bool VexaLogicManager::LoadSubGroups() { return false; }
void VexaLogicManager::RemoveSubGroup(int32_t) {}
// The one bool here that answers true: with no contact stored, none can carry the group's id, so
// any group counts as empty.
bool VexaLogicManager::SubGroupIsEmpty(int32_t) { return true; }
void VexaLogicManager::LoadGameMates() {}
void VexaLogicManager::SaveGameMates() {}
void VexaLogicManager::AppendChatLog(uint32_t, const char*, const char*) {}

}  // namespace vexa::store
