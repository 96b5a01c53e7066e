// IVexaLogicManager: the account's local store as the host sees it, through
// the pointer from IVexaClient::GetLogicManager.
//
// Pointers returned here point into the store. Those from lookups stay valid
// until that entry is removed or an account is opened; those from
// GetHostData, GetVersionInfo and GetMyInfo for the life of the store.
//
// The slot order is the binary contract with the host: never reorder.
#ifndef VEXA_LOGIC_MANAGER_H_
#define VEXA_LOGIC_MANAGER_H_

#include "vexa/records.h"

class IVexaLogicManager {
 public:
  /*  0 */ virtual HostData* GetHostData() = 0;
  /*  1 */ virtual VersionInfo* GetVersionInfo() = 0;
  /*  2 */ virtual ProfileInfo* GetMyInfo() = 0;
  /*  3 */ virtual SubGroupInfo* FindSubGroup(int32_t groupId) = 0;
  // Enumerations: given null, return the count only; given an array of at
  // least that many entries, fill it in ascending key order and return the count.
  /*  4 */ virtual uint32_t EnumSubGroups(SubGroupInfo* groups) = 0;
  /*  5 */ virtual uint32_t EnumUserIds(uint32_t* userIds) = 0;
  /*  6 */ virtual UserInfo* FindUserInfo(uint32_t userId) = 0;
  /*  7 */ virtual GameMate* FindGameMate(uint32_t userId) = 0;
  /*  8 */ virtual uint32_t EnumGameMateIds(uint32_t* userIds) = 0;
  // The peer's history file, or null when it does not exist. The text lives in
  // one buffer shared by every call: copy it before the next call.
  /*  9 */ virtual const char* GetChatLogPath(uint32_t peerId) = 0;
  /* 10 */ virtual const char* GetUserDir() = 0;
  /* 11 */ virtual void SetHostData(const HostData* data) = 0;
  /* 12 */ virtual bool OpenUserData(const VersionInfo* version) = 0;
  /* 13 */ virtual bool SetMyInfo(const ProfileInfo* profile) = 0;
  /* 14 */ virtual ProfileInfo* FindUserProfile(uint32_t userId) = 0;
  /* 15 */ virtual UserInfo* UpdateUserInfo(UserRecord record) = 0;
  /* 16 */ virtual void RemoveUser(uint32_t userId) = 0;
  /* 17 */ virtual void SetUserRemark(uint32_t userId, const char* remark) = 0;
  /* 18 */ virtual bool SubGroupNameExists(const char* name) = 0;
  /* 19 */ virtual SubGroupInfo* AddSubGroup(SubGroupInfo group) = 0;
  /* 20 */ virtual void SetUserGroup(int32_t groupId, uint32_t userId) = 0;
  /* 21 */ virtual void RenameSubGroup(int32_t groupId, const char* name) = 0;
  /* 22 */ virtual uint8_t* FindUserExtra(uint32_t userId) = 0;
  /* 23 */ virtual bool SaveUserInfos() = 0;
  /* 24 */ virtual bool SaveMyInfo() = 0;
  /* 25 */ virtual bool SaveSubGroups() = 0;
  /* 26 */ virtual void SaveVersionInfo() = 0;
  /* 27 */ virtual void AddGameMate(uint32_t userId, const char* text1, const char* text2,
                                    uint32_t value) = 0;
  /* 28 */ virtual void RemoveGameMate(uint32_t userId) = 0;

 protected:
  // Not virtual: the store lives until the process ends and is never deleted
  // through this interface.
  ~IVexaLogicManager() {}
};

#endif  // VEXA_LOGIC_MANAGER_H_
