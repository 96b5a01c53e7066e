// VexaLogicManager: the account's local store. It keeps the contact, group and
// playmate tables, the own profile, the version record and the host's data
// block, reads and writes the account's files below "Vexa", and appends to the
// chat history files.
//
// Locking: the store owns the one lock of the library. Every operation takes it
// (it is recursive, so operations may call each other and the client may hold
// it around a whole request). The client releases it before calling the host.
#ifndef VEXA_STORE_LOGIC_MANAGER_H_
#define VEXA_STORE_LOGIC_MANAGER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "port/env.h"
#include "vexa/logic_manager.h"
#include "vexa/records.h"

namespace vexa::store {

class VexaLogicManager final : public IVexaLogicManager {
 public:
  // env must outlive the store. Creates the directory "Vexa" in the current
  // directory.
  explicit VexaLogicManager(port::Env* env);
  ~VexaLogicManager();

  VexaLogicManager(const VexaLogicManager&) = delete;
  VexaLogicManager& operator=(const VexaLogicManager&) = delete;

  // The library's lock (see the top of this file).
  std::recursive_mutex& mutex() { return mutex_; }
  port::Env* env() { return env_; }

  // IVexaLogicManager, in slot order.
  HostData* GetHostData() override;
  VersionInfo* GetVersionInfo() override;
  ProfileInfo* GetMyInfo() override;
  SubGroupInfo* FindSubGroup(int32_t groupId) override;
  uint32_t EnumSubGroups(SubGroupInfo* groups) override;
  uint32_t EnumUserIds(uint32_t* userIds) override;
  UserInfo* FindUserInfo(uint32_t userId) override;
  GameMate* FindGameMate(uint32_t userId) override;
  uint32_t EnumGameMateIds(uint32_t* userIds) override;
  const char* GetChatLogPath(uint32_t peerId) override;
  const char* GetUserDir() override;
  void SetHostData(const HostData* data) override;
  bool OpenUserData(const VersionInfo* version) override;
  bool SetMyInfo(const ProfileInfo* profile) override;
  ProfileInfo* FindUserProfile(uint32_t userId) override;
  UserInfo* UpdateUserInfo(UserRecord record) override;
  void RemoveUser(uint32_t userId) override;
  void SetUserRemark(uint32_t userId, const char* remark) override;
  bool SubGroupNameExists(const char* name) override;
  SubGroupInfo* AddSubGroup(SubGroupInfo group) override;
  void SetUserGroup(int32_t groupId, uint32_t userId) override;
  void RenameSubGroup(int32_t groupId, const char* name) override;
  uint8_t* FindUserExtra(uint32_t userId) override;
  bool SaveUserInfos() override;
  bool SaveMyInfo() override;
  bool SaveSubGroups() override;
  void SaveVersionInfo() override;
  void AddGameMate(uint32_t userId, const char* text1, const char* text2, uint32_t value) override;
  void RemoveGameMate(uint32_t userId) override;

  // Store operations outside the interface.
  void MakeUserDir(uint32_t userId);
  void ResetTables();
  bool LoadVersionInfo(uint32_t dataVersion);
  bool LoadMyInfo();
  bool LoadUserInfos();
  bool LoadSubGroups();
  void RemoveSubGroup(int32_t groupId);
  bool SubGroupIsEmpty(int32_t groupId);
  void LoadGameMates();
  void SaveGameMates();
  void AppendChatLog(uint32_t peerId, const char* name, const char* text);
  // UpdateUserInfo for each of count UserRecords lying back to back at bytes
  // (no alignment needed), in order, under one hold of the lock: a contact
  // batch from the server is merged this way.
  void MergeUserRecords(const uint8_t* bytes, size_t count);

  // True once an account has been opened (the user directory is set).
  bool HasUserDir() const { return !user_dir_.empty(); }

 private:
  // "<user dir>/<name>".
  std::string UserFilePath(const char* name) const;
  // The whole content of a file of the user directory. False while no account
  // is open, or when the file cannot be opened or read.
  bool ReadUserFile(const char* name, std::string* bytes);
  // Replaces a file of the user directory as a whole (see Env), so a crash or a
  // full disk leaves the old file. False while no account is open or when the
  // new content did not reach the disk whole.
  bool ReplaceUserFile(const char* name, const void* data, size_t n);

  // The merge rule of UpdateUserInfo, for a caller that holds the lock.
  UserInfo* MergeLocked(const UserRecord& record);

  port::Env* const env_;
  std::recursive_mutex mutex_;

  std::string user_dir_;
  std::map<uint32_t, UserInfo> contacts_;
  std::map<uint32_t, GameMate> game_mates_;
  ProfileInfo my_info_;
  VersionInfo version_;
  HostData host_data_;
  std::map<int32_t, SubGroupInfo> groups_;
  // The history entry under construction; kept to spare an allocation per
  // message.
  std::string chat_entry_;
};

}  // namespace vexa::store

#endif  // VEXA_STORE_LOGIC_MANAGER_H_
