// IVexaLogicManager: the account's local store as the host sees it, through
// the pointer from IVexaClient::GetLogicManager.
//
// What a host may keep: pointers returned here point into the store.
// - GetHostData, GetVersionInfo, GetMyInfo and GetUserDir: for the life of the
//   store (the process). The user directory text is rewritten in place by
//   every OpenUserData; it reads empty while no account is open.
// - FindUserInfo, FindUserProfile, FindUserExtra, UpdateUserInfo, FindGameMate,
//   FindSubGroup, AddSubGroup: until that entry is removed or an account is
//   opened. The host may write through them; the change reaches the disk at
//   the table's next save.
// - GetChatLogPath: one buffer, fixed in place, overwritten by every call of
//   any thread: copy the text before the next call.
//
// Threads: every slot may be called from any thread, and from inside any
// IVexaClientSink callback. The host reads through the pointers above without
// the library's lock; it must not do so while another of its threads changes
// the same entry through the library.
//
// Failures: no slot throws. A file that cannot be read or written makes a
// load or save return false; running out of memory makes a slot return its
// refusal (false, null or 0). No account is open, and every save is refused,
// while the user directory cannot be named: before the first OpenUserData,
// and when the current directory, the digest of the id or a path that fits
// the 260-byte field cannot be had.
//
// The slot order is the binary contract with the host: never reorder.
#ifndef VEXA_LOGIC_MANAGER_H_
#define VEXA_LOGIC_MANAGER_H_

#include "vexa/records.h"

class IVexaLogicManager {
 public:
  // The host's 72-byte block: never saved, sent or read by the library.
  /*  0 */ virtual HostData* GetHostData() = 0;
  // The version record: the server's login answer, or the account's file
  // when that holds the same data version. Saved by SaveVersionInfo.
  /*  1 */ virtual VersionInfo* GetVersionInfo() = 0;
  // The account's own profile. Saved by SaveMyInfo.
  /*  2 */ virtual ProfileInfo* GetMyInfo() = 0;
  /*  3 */ virtual SubGroupInfo* FindSubGroup(int32_t groupId) = 0;
  // Enumerations: given null, return the count only; given an array of at
  // least that many entries, fill it in ascending key order and return the
  // count. Group ids order as signed, user ids as unsigned numbers.
  /*  4 */ virtual uint32_t EnumSubGroups(SubGroupInfo* groups) = 0;
  /*  5 */ virtual uint32_t EnumUserIds(uint32_t* userIds) = 0;
  /*  6 */ virtual UserInfo* FindUserInfo(uint32_t userId) = 0;
  /*  7 */ virtual GameMate* FindGameMate(uint32_t userId) = 0;
  /*  8 */ virtual uint32_t EnumGameMateIds(uint32_t* userIds) = 0;
  // The peer's history file, or null when it does not exist (see above for
  // the buffer).
  /*  9 */ virtual const char* GetChatLogPath(uint32_t peerId) = 0;
  // The open account's directory, or null while none is open.
  /* 10 */ virtual const char* GetUserDir() = 0;
  // Copies 72 bytes from data; null is ignored.
  /* 11 */ virtual void SetHostData(const HostData* data) = 0;
  // Opens the account of version->userId: empties the tables and loads its
  // files. True only when the own profile, the contacts and the groups all
  // loaded; false asks for the account data from the server. Writes no file.
  // version may point into this store.
  /* 12 */ virtual bool OpenUserData(const VersionInfo* version) = 0;
  // Copies the profile into the store (the copy stays when the save fails)
  // and returns SaveMyInfo's result.
  /* 13 */ virtual bool SetMyInfo(const ProfileInfo* profile) = 0;
  /* 14 */ virtual ProfileInfo* FindUserProfile(uint32_t userId) = 0;
  // Merges a server record under record.profile.userId: a known contact
  // takes the record's head (remark and group included) and profile and
  // keeps its extra block; a new one gets a zero extra block. Does not save:
  // the caller calls SaveUserInfos when it wants the file written.
  /* 15 */ virtual UserInfo* UpdateUserInfo(UserRecord record) = 0;
  // RemoveUser, SetUserRemark and SetUserGroup save the contact file when
  // they find the contact, and do nothing at all otherwise.
  /* 16 */ virtual void RemoveUser(uint32_t userId) = 0;
  // Keeps at most 31 bytes of remark, cut at a character boundary.
  /* 17 */ virtual void SetUserRemark(uint32_t userId, const char* remark) = 0;
  // Compares names as exact bytes; null is no name.
  /* 18 */ virtual bool SubGroupNameExists(const char* name) = 0;
  // Stores the group whole under group.groupId, replacing any there. Does
  // not save: see SaveSubGroups.
  /* 19 */ virtual SubGroupInfo* AddSubGroup(SubGroupInfo group) = 0;
  // Note the order: the group id comes first, then the user id. The group is
  // not looked up.
  /* 20 */ virtual void SetUserGroup(int32_t groupId, uint32_t userId) = 0;
  // Keeps at most 30 bytes of name; saves the group file when it finds the
  // group.
  /* 21 */ virtual void RenameSubGroup(int32_t groupId, const char* name) = 0;
  // The contact's 88-byte block that belongs to the host.
  /* 22 */ virtual uint8_t* FindUserExtra(uint32_t userId) = 0;
  // The saves replace their file whole and durably: true once the new
  // content would survive a power cut, false with the old file left whole
  // (or while no account is open).
  /* 23 */ virtual bool SaveUserInfos() = 0;
  /* 24 */ virtual bool SaveMyInfo() = 0;
  /* 25 */ virtual bool SaveSubGroups() = 0;
  /* 26 */ virtual void SaveVersionInfo() = 0;
  // Adds a playmate with the time of adding; a known one changes nothing.
  // Saves the playmate file when it adds. Texts keep at most 30 and 62 bytes.
  /* 27 */ virtual void AddGameMate(uint32_t userId, const char* text1, const char* text2,
                                    uint32_t value) = 0;
  // Saves the playmate file when it finds the playmate.
  /* 28 */ virtual void RemoveGameMate(uint32_t userId) = 0;

 protected:
  // Not virtual: the store lives until the process ends and is never deleted
  // through this interface.
  ~IVexaLogicManager() {}
};

#endif  // VEXA_LOGIC_MANAGER_H_
