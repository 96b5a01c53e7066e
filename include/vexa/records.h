// The account records: one byte layout each, shared by the wire, the store's
// memory, the IVexaLogicManager interface and the account's data files.
//
// Every record is packed and little-endian. Text fields hold NUL-terminated
// GB2312 byte strings; the bytes after a terminator carry no meaning.
#ifndef VEXA_RECORDS_H_
#define VEXA_RECORDS_H_

#include "vexa/platform.h"

#pragma pack(push, 1)

// The server's login answer for an account, and the store's version record
// ("version.vx").
struct VersionInfo {
  uint32_t status;        // 0: the login was accepted
  uint32_t userId;        // the account; its MD5 digest names the user directory
  uint32_t dataVersion;   // version of the account's data
  uint32_t serverValue1;  // carried unchanged
  uint32_t serverValue2;  // carried unchanged
};

// One user's profile. The body begins with the display name, a NUL-terminated
// text; the rest of the body is carried unchanged.
struct ProfileInfo {
  uint32_t userId;
  char body[116];
};

// One contact as the server sends it. Bytes 0..43 are the head, which a server
// record replaces as a whole.
struct UserRecord {
  uint32_t serverValue1;
  uint32_t serverValue2;
  char remark[32];
  int32_t groupId;
  ProfileInfo profile;  // profile.userId is the contact's id
};

// One contact as the store keeps it: the server's record plus a block that
// belongs to the host and that no server record changes.
struct UserInfo {
  UserRecord record;
  uint8_t extra[88];
};

// One contact group.
struct SubGroupInfo {
  int32_t groupId;  // signed: the group table orders ids as signed
  char name[32];
};

// One recent playmate. Never on the wire.
struct GameMate {
  uint32_t userId;
  char text1[32];
  char text2[64];
  uint32_t value;
  int64_t addedTime;  // seconds since 1970-01-01 00:00:00 UTC
};

// A block the store keeps for the host. Never on the wire or on disk.
struct HostData {
  uint8_t bytes[72];
};

#pragma pack(pop)

// The fixed group ids.
enum {
  kVexaGroupFriends = 0,
  kVexaGroupOnlineAdmins = 0x6FFFFFF0,
  kVexaGroupRecentPlaymates = 0x6FFFFFFF
};

VEXA_STATIC_ASSERT(sizeof(VersionInfo) == 20, "VersionInfo size");
VEXA_STATIC_ASSERT(offsetof(VersionInfo, status) == 0, "VersionInfo.status");
VEXA_STATIC_ASSERT(offsetof(VersionInfo, userId) == 4, "VersionInfo.userId");
VEXA_STATIC_ASSERT(offsetof(VersionInfo, dataVersion) == 8, "VersionInfo.dataVersion");
VEXA_STATIC_ASSERT(offsetof(VersionInfo, serverValue1) == 12, "VersionInfo.serverValue1");
VEXA_STATIC_ASSERT(offsetof(VersionInfo, serverValue2) == 16, "VersionInfo.serverValue2");

VEXA_STATIC_ASSERT(sizeof(ProfileInfo) == 120, "ProfileInfo size");
VEXA_STATIC_ASSERT(offsetof(ProfileInfo, userId) == 0, "ProfileInfo.userId");
VEXA_STATIC_ASSERT(offsetof(ProfileInfo, body) == 4, "ProfileInfo.body");

VEXA_STATIC_ASSERT(sizeof(UserRecord) == 164, "UserRecord size");
VEXA_STATIC_ASSERT(offsetof(UserRecord, serverValue1) == 0, "UserRecord.serverValue1");
VEXA_STATIC_ASSERT(offsetof(UserRecord, serverValue2) == 4, "UserRecord.serverValue2");
VEXA_STATIC_ASSERT(offsetof(UserRecord, remark) == 8, "UserRecord.remark");
VEXA_STATIC_ASSERT(offsetof(UserRecord, groupId) == 40, "UserRecord.groupId");
VEXA_STATIC_ASSERT(offsetof(UserRecord, profile) == 44, "UserRecord.profile");

VEXA_STATIC_ASSERT(sizeof(UserInfo) == 252, "UserInfo size");
VEXA_STATIC_ASSERT(offsetof(UserInfo, record) == 0, "UserInfo.record");
VEXA_STATIC_ASSERT(offsetof(UserInfo, extra) == 164, "UserInfo.extra");

VEXA_STATIC_ASSERT(sizeof(SubGroupInfo) == 36, "SubGroupInfo size");
VEXA_STATIC_ASSERT(offsetof(SubGroupInfo, groupId) == 0, "SubGroupInfo.groupId");
VEXA_STATIC_ASSERT(offsetof(SubGroupInfo, name) == 4, "SubGroupInfo.name");

VEXA_STATIC_ASSERT(sizeof(GameMate) == 112, "GameMate size");
VEXA_STATIC_ASSERT(offsetof(GameMate, userId) == 0, "GameMate.userId");
VEXA_STATIC_ASSERT(offsetof(GameMate, text1) == 4, "GameMate.text1");
VEXA_STATIC_ASSERT(offsetof(GameMate, text2) == 36, "GameMate.text2");
VEXA_STATIC_ASSERT(offsetof(GameMate, value) == 100, "GameMate.value");
VEXA_STATIC_ASSERT(offsetof(GameMate, addedTime) == 104, "GameMate.addedTime");

VEXA_STATIC_ASSERT(sizeof(HostData) == 72, "HostData size");
VEXA_STATIC_ASSERT(offsetof(HostData, bytes) == 0, "HostData.bytes");

#endif  // VEXA_RECORDS_H_
