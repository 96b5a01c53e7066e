// VexaLogicManager: the account's local store. It keeps the contact, group and
// playmate tables, the own profile, the version record and the host's data
// block, reads and writes the account's files below "Vexa", and appends to the
// chat history files.
//
// Locking: the store owns the one lock of the library, a plain mutex (see
// port/mutex.h). Every public operation takes it exactly once and does its
// work in the operation's ...Locked form, which requires it held; the Locked
// forms call only Locked forms, never a public operation. The client takes the
// same lock (mutex()) for a whole request or received message and calls the
// Locked forms from there. Clang's thread-safety analysis checks all of this.
//
// Failures: no operation throws. A failed allocation inside a load, a save or
// a history append counts as that step's failure (the load or save returns
// false, the entry is lost); anywhere else it makes the operation return its
// refusal (false, null, 0) with every record whole: a table may lack records
// that the operation was adding, never hold a half-built one.
#ifndef VEXA_STORE_LOGIC_MANAGER_H_
#define VEXA_STORE_LOGIC_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "port/env.h"
#include "port/mutex.h"
#include "port/thread_annotations.h"
#include "store/record_table.h"
#include "vexa/logic_manager.h"
#include "vexa/records.h"

namespace vexa::store {

// The size of the user directory field, terminator included: a path of 259
// bytes at most. A longer one opens no account.
inline constexpr size_t kUserDirSize = 260;

// The three tables, each keyed by the id inside its records.
using ContactTable = RecordTable<uint32_t, UserInfo, offsetof(UserInfo, record.profile.userId)>;
using GroupTable = RecordTable<int32_t, SubGroupInfo, offsetof(SubGroupInfo, groupId)>;
using MateTable = RecordTable<uint32_t, GameMate, offsetof(GameMate, userId)>;

class VexaLogicManager final : public IVexaLogicManager {
 public:
  // env must outlive the store. Creates the directory "Vexa" in the current
  // directory.
  explicit VexaLogicManager(port::Env* env);
  ~VexaLogicManager();

  VexaLogicManager(const VexaLogicManager&) = delete;
  VexaLogicManager& operator=(const VexaLogicManager&) = delete;

  // The library's lock (see the top of this file).
  port::Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }
  port::Env* env() { return env_; }

  // IVexaLogicManager, in slot order. Each takes the lock once.
  HostData* GetHostData() noexcept override EXCLUDES(mutex_);
  VersionInfo* GetVersionInfo() noexcept override EXCLUDES(mutex_);
  ProfileInfo* GetMyInfo() noexcept override EXCLUDES(mutex_);
  SubGroupInfo* FindSubGroup(int32_t groupId) noexcept override EXCLUDES(mutex_);
  uint32_t EnumSubGroups(SubGroupInfo* groups) noexcept override EXCLUDES(mutex_);
  uint32_t EnumUserIds(uint32_t* userIds) noexcept override EXCLUDES(mutex_);
  UserInfo* FindUserInfo(uint32_t userId) noexcept override EXCLUDES(mutex_);
  GameMate* FindGameMate(uint32_t userId) noexcept override EXCLUDES(mutex_);
  uint32_t EnumGameMateIds(uint32_t* userIds) noexcept override EXCLUDES(mutex_);
  const char* GetChatLogPath(uint32_t peerId) noexcept override EXCLUDES(mutex_);
  const char* GetUserDir() noexcept override EXCLUDES(mutex_);
  void SetHostData(const HostData* data) noexcept override EXCLUDES(mutex_);
  bool OpenUserData(const VersionInfo* version) noexcept override EXCLUDES(mutex_);
  bool SetMyInfo(const ProfileInfo* profile) noexcept override EXCLUDES(mutex_);
  ProfileInfo* FindUserProfile(uint32_t userId) noexcept override EXCLUDES(mutex_);
  UserInfo* UpdateUserInfo(UserRecord record) noexcept override EXCLUDES(mutex_);
  void RemoveUser(uint32_t userId) noexcept override EXCLUDES(mutex_);
  void SetUserRemark(uint32_t userId, const char* remark) noexcept override EXCLUDES(mutex_);
  bool SubGroupNameExists(const char* name) noexcept override EXCLUDES(mutex_);
  SubGroupInfo* AddSubGroup(SubGroupInfo group) noexcept override EXCLUDES(mutex_);
  void SetUserGroup(int32_t groupId, uint32_t userId) noexcept override EXCLUDES(mutex_);
  void RenameSubGroup(int32_t groupId, const char* name) noexcept override EXCLUDES(mutex_);
  uint8_t* FindUserExtra(uint32_t userId) noexcept override EXCLUDES(mutex_);
  bool SaveUserInfos() noexcept override EXCLUDES(mutex_);
  bool SaveMyInfo() noexcept override EXCLUDES(mutex_);
  bool SaveSubGroups() noexcept override EXCLUDES(mutex_);
  void SaveVersionInfo() noexcept override EXCLUDES(mutex_);
  void AddGameMate(uint32_t userId, const char* text1, const char* text2,
                   uint32_t value) noexcept override EXCLUDES(mutex_);
  void RemoveGameMate(uint32_t userId) noexcept override EXCLUDES(mutex_);

  // Store operations outside the interface, for tests and tools. Each takes
  // the lock once.
  void MakeUserDir(uint32_t userId) noexcept EXCLUDES(mutex_);
  void ResetTables() noexcept EXCLUDES(mutex_);
  bool LoadUserInfos() noexcept EXCLUDES(mutex_);
  bool LoadSubGroups() noexcept EXCLUDES(mutex_);
  void RemoveSubGroup(int32_t groupId) noexcept EXCLUDES(mutex_);
  bool SubGroupIsEmpty(int32_t groupId) noexcept EXCLUDES(mutex_);
  void LoadGameMates() noexcept EXCLUDES(mutex_);
  void SaveGameMates() noexcept EXCLUDES(mutex_);
  void AppendChatLog(uint32_t peerId, const char* name, const char* text) noexcept EXCLUDES(mutex_);
  void MergeUserRecords(const uint8_t* bytes, size_t count) noexcept EXCLUDES(mutex_);

  // ---- The Locked forms: the caller holds the lock. ----
  //
  // Each does what the operation of the same name does. They may throw
  // (std::bad_alloc) where the public form returns its refusal, except those
  // that say otherwise; the caller's own guard then answers for them.

  VersionInfo* GetVersionInfoLocked() REQUIRES(mutex_) { return &version_; }
  ProfileInfo* GetMyInfoLocked() REQUIRES(mutex_) { return &my_info_; }
  SubGroupInfo* FindSubGroupLocked(int32_t groupId) REQUIRES(mutex_);
  UserInfo* FindUserInfoLocked(uint32_t userId) REQUIRES(mutex_);
  // Never throws: any failure inside is a failed open (below).
  bool OpenUserDataLocked(const VersionInfo& version) REQUIRES(mutex_);
  // Never throws: a save that throws is a failed save.
  bool SetMyInfoLocked(const ProfileInfo& profile) REQUIRES(mutex_);
  UserInfo* UpdateUserInfoLocked(const UserRecord& record) REQUIRES(mutex_);
  void RemoveUserLocked(uint32_t userId) REQUIRES(mutex_);
  void SetUserRemarkLocked(uint32_t userId, const char* remark) REQUIRES(mutex_);
  bool SubGroupNameExistsLocked(const char* name) REQUIRES(mutex_);
  SubGroupInfo* AddSubGroupLocked(const SubGroupInfo& group) REQUIRES(mutex_);
  void SetUserGroupLocked(int32_t groupId, uint32_t userId) REQUIRES(mutex_);
  void RenameSubGroupLocked(int32_t groupId, const char* name) REQUIRES(mutex_);
  // The saves never throw: a save that throws is a failed save.
  bool SaveUserInfosLocked() REQUIRES(mutex_);
  bool SaveMyInfoLocked() REQUIRES(mutex_);
  bool SaveSubGroupsLocked() REQUIRES(mutex_);
  void SaveVersionInfoLocked() REQUIRES(mutex_);
  void SaveGameMatesLocked() REQUIRES(mutex_);
  void AddGameMateLocked(uint32_t userId, const char* text1, const char* text2, uint32_t value)
      REQUIRES(mutex_);
  void RemoveGameMateLocked(uint32_t userId) REQUIRES(mutex_);
  void RemoveSubGroupLocked(int32_t groupId) REQUIRES(mutex_);
  bool SubGroupIsEmptyLocked(int32_t groupId) REQUIRES(mutex_);
  // Never throws: an append that throws is a lost entry, as a failed write is.
  // The history file is opened, written with one write and closed before it
  // returns, so no file stays open past the operation that appends.
  void AppendChatLogLocked(uint32_t peerId, const char* name, const char* text) REQUIRES(mutex_);
  // UpdateUserInfo for each of count UserRecords lying back to back at bytes
  // (no alignment needed), in order: a contact batch from the server is
  // merged this way, the known contacts written in place and the new ones
  // added in one pass. A failed allocation leaves every known contact of the
  // batch merged and none of the new ones added.
  void MergeUserRecordsLocked(const uint8_t* bytes, size_t count) REQUIRES(mutex_);

  // True once an account has been opened (the user directory is set).
  bool HasUserDirLocked() const REQUIRES(mutex_) { return user_dir_[0] != '\0'; }

 private:
  // Runs fn with the lock held; an exception becomes `refusal`, the
  // operation's answer for "could not".
  template <typename R, typename Fn>
  R Guarded(R refusal, Fn&& fn) noexcept EXCLUDES(mutex_) {
    try {
      port::MutexLock lock(&mutex_);
      return fn();
    } catch (...) {
      return refusal;
    }
  }
  template <typename Fn>
  void Guarded(Fn&& fn) noexcept EXCLUDES(mutex_) {
    try {
      port::MutexLock lock(&mutex_);
      fn();
    } catch (...) {
    }
  }

  // The steps of an account open (OpenUserDataLocked), each of which may
  // throw.
  void MakeUserDirLocked(uint32_t userId) REQUIRES(mutex_);
  void ResetTablesLocked() REQUIRES(mutex_);
  bool LoadVersionInfoLocked(uint32_t dataVersion) REQUIRES(mutex_);
  bool LoadMyInfoLocked() REQUIRES(mutex_);
  bool LoadUserInfosLocked() REQUIRES(mutex_);
  bool LoadSubGroupsLocked() REQUIRES(mutex_);
  void LoadGameMatesLocked() REQUIRES(mutex_);

  // "<user dir>/<name>".
  std::string UserFilePathLocked(const char* name) const REQUIRES(mutex_);
  // Reads up to n bytes from the start of a file of the user directory into
  // buffer; *got says how many came. False while no account is open, or when
  // the file cannot be opened or read.
  bool ReadUserFileLocked(const char* name, void* buffer, size_t n, size_t* got) REQUIRES(mutex_);
  // Replaces a file of the user directory as a whole and durably (see Env),
  // so a crash or a full disk leaves the old file. False while no account is
  // open or when the new content did not reach the disk whole. Never throws.
  bool ReplaceUserFileLocked(const char* name, const void* data, size_t n) REQUIRES(mutex_);
  // The same with the file image of a table. Never throws.
  template <typename Table>
  bool SaveTableLocked(const char* name, const Table& table) REQUIRES(mutex_);

  port::Env* const env_;
  port::Mutex mutex_;

  // The user directory: a NUL-terminated path, empty while no account is
  // open. A field of the store, so the pointer GetUserDir hands out stays
  // valid as long as the store; every open overwrites it in place.
  char user_dir_[kUserDirSize] GUARDED_BY(mutex_);
  ContactTable contacts_ GUARDED_BY(mutex_);
  MateTable game_mates_ GUARDED_BY(mutex_);
  ProfileInfo my_info_ GUARDED_BY(mutex_);
  VersionInfo version_ GUARDED_BY(mutex_);
  HostData host_data_ GUARDED_BY(mutex_);
  GroupTable groups_ GUARDED_BY(mutex_);
  // The history entry under construction and its file's path; kept to spare
  // allocations per message.
  std::string chat_entry_ GUARDED_BY(mutex_);
  std::string chat_path_ GUARDED_BY(mutex_);
};

}  // namespace vexa::store

#endif  // VEXA_STORE_LOGIC_MANAGER_H_
