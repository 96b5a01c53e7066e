// The server's account messages: the login reply, and the account data that
// follows a request for it (groups, own profile, contact batches) or arrives
// on its own (one contact's update).
#include <cstddef>
#include <cstring>

#include "client/client_logic.h"
#include "client/payload.h"

namespace vexa::client {

void CVexaClientLogicImpl::HandleLoginReply(const Payload& p) {
  VersionInfo received;
  std::memcpy(&received, p.bytes, sizeof(received));
  if (received.status != VexaLoginStatus::Accepted) return;
  if (store_->OpenUserDataLocked(received)) {
    CallSink([received](IVexaClientSink* sink) { sink->OnUserDataReady(received); });
    return;
  }
  // The local data is missing or incomplete: the server sends it all, and the
  // host hears of it when the last contact batch is in.
  RequestAccountDataLocked();
}

void CVexaClientLogicImpl::HandleSubGroupList(const Payload& p) {
  const uint32_t count = p.length / sizeof(SubGroupInfo);
  const uint8_t* at = p.bytes;
  for (uint32_t i = 0; i < count; ++i, at += sizeof(SubGroupInfo)) {
    SubGroupInfo group;
    std::memcpy(&group, at, sizeof(group));
    store_->AddSubGroupLocked(group);
  }
  // Also for an empty list: the file then holds the groups already known.
  store_->SaveSubGroupsLocked();
}

void CVexaClientLogicImpl::HandleMyProfile(const Payload& p) {
  ProfileInfo profile;
  std::memcpy(&profile, p.bytes, sizeof(profile));
  store_->SetMyInfoLocked(profile);  // saves the profile file itself
}

void CVexaClientLogicImpl::HandleContactUpdate(const Payload& p) {
  UserRecord record;
  std::memcpy(&record, p.bytes, sizeof(record));
  store_->UpdateUserInfoLocked(record);
  store_->SaveUserInfosLocked();
  const uint32_t userId =
      port::DecodeFixed32(p.bytes + offsetof(UserRecord, profile) + offsetof(ProfileInfo, userId));
  CallSink([userId](IVexaClientSink* sink) { sink->OnContactUpdated(userId); });
}

void CVexaClientLogicImpl::HandleContactBatch(const Payload& p) {
  // Each whole record in payload order, as UpdateUserInfo merges it; bytes
  // after the last whole record are ignored. Written to disk only with the
  // last batch, so an interrupted transfer leaves the previous files whole.
  store_->MergeUserRecordsLocked(p.bytes, p.length / sizeof(UserRecord));
}

void CVexaClientLogicImpl::HandleContactBatchLast(const Payload& p) {
  store_->MergeUserRecordsLocked(p.bytes, p.length / sizeof(UserRecord));
  store_->SaveUserInfosLocked();
  store_->SaveVersionInfoLocked();
  const VersionInfo version = *store_->GetVersionInfoLocked();
  CallSink([version](IVexaClientSink* sink) { sink->OnUserDataReady(version); });
}

}  // namespace vexa::client
