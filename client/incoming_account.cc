// The server's account messages: the login reply, and the account data that
// follows a request for it (groups, own profile, contact batches) or arrives
// on its own (one contact's update).
#include <cstring>

#include "client/incoming.h"
#include "client/payload.h"

namespace vexa::client {

namespace {

// Offset of the contact's user id in a UserRecord: the first field of its
// profile.
constexpr uint32_t kRecordUserIdOffset = 44;

// A record read from the payload, which may be unaligned. Returned by value so
// that it is built right in the argument of the store call that takes it.
UserRecord LoadRecord(const uint8_t* p) {
  UserRecord record;
  std::memcpy(&record, p, sizeof(record));
  return record;
}

// Each whole record in payload order, as UpdateUserInfo merges it; bytes after
// the last whole record are ignored.
void MergeContacts(Delivery& d) {
  d.store().MergeUserRecords(d.payload, d.length / sizeof(UserRecord));
}

}  // namespace

void HandleLoginReply(Delivery& d) {
  VersionInfo received;
  std::memcpy(&received, d.payload, sizeof(received));
  if (received.status != 0) return;
  if (d.store().OpenUserData(&received)) {
    d.Tell([received](IVexaClientSink* sink) { sink->OnUserDataReady(received); });
    return;
  }
  // The local data is missing or incomplete: the server sends it all, and the
  // host hears of it when the last contact batch is in.
  d.client.RequestAccountData();
}

void HandleSubGroupList(Delivery& d) {
  const uint32_t count = d.length / sizeof(SubGroupInfo);
  const uint8_t* p = d.payload;
  for (uint32_t i = 0; i < count; ++i, p += sizeof(SubGroupInfo)) {
    SubGroupInfo group;
    std::memcpy(&group, p, sizeof(group));
    d.store().AddSubGroup(group);
  }
  // Also for an empty list: the file then holds the groups already known.
  d.store().SaveSubGroups();
}

void HandleMyProfile(Delivery& d) {
  ProfileInfo profile;
  std::memcpy(&profile, d.payload, sizeof(profile));
  d.store().SetMyInfo(&profile);  // saves the profile file itself
}

void HandleContactUpdate(Delivery& d) {
  d.store().UpdateUserInfo(LoadRecord(d.payload));
  d.store().SaveUserInfos();
  const uint32_t userId = port::DecodeFixed32(d.payload + kRecordUserIdOffset);
  d.Tell([userId](IVexaClientSink* sink) { sink->OnContactUpdated(userId); });
}

void HandleContactBatch(Delivery& d) {
  // Written to disk only with the last batch, so an interrupted transfer leaves
  // the previous files whole.
  MergeContacts(d);
}

void HandleContactBatchLast(Delivery& d) {
  MergeContacts(d);
  d.store().SaveUserInfos();
  d.store().SaveVersionInfo();
  const VersionInfo version = *d.store().GetVersionInfo();
  d.Tell([version](IVexaClientSink* sink) { sink->OnUserDataReady(version); });
}

}  // namespace vexa::client
