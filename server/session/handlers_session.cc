// Session requests: the account data (Session/0), with the fixed groups among
// the account's, and the session value (Session/1).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "server/session/session.h"
#include "store/default_groups.h"

namespace vexa::server {
namespace {

// The account's groups (ids 1 up to below the special ones) with the three
// every account has, named as the library names them, in ascending id
// order: a host sees in its first session the groups it sees after its
// files are read back.
std::vector<SubGroupInfo> WithFixedGroups(const std::vector<SubGroupInfo>& own) {
  std::vector<SubGroupInfo> all;
  for (const store::DefaultGroup& fixed : store::kDefaultGroups) {
    SubGroupInfo group{};
    group.groupId = fixed.id;
    std::memcpy(group.name, fixed.name, std::strlen(fixed.name));
    all.push_back(group);
  }
  all.insert(all.begin() + 1, own.begin(), own.end());
  return all;
}

}  // namespace

bool Session::HandleSession(uint16_t sub_type, const uint8_t* payload, uint32_t length) {
  switch (sub_type) {
    case session::kAccountData:
      if (length != 0) break;
      return SendAccountData();
    case session::kValue: {
      if (length != 4) break;
      const uint32_t user = user_;
      const uint32_t value = GetU32(payload);
      // Nothing answers it, a failure neither: the value only shows in
      // `user list`.
      Store<bool>([user, value](Storage& storage, bool&,
                                std::vector<Delivery>&) { storage.SetSessionValue(user, value); },
                  [this](bool durable, bool&) {
                    if (!durable) Refuse(MainType::Session, session::kValue, "storage failed");
                  });
      return true;
    }
    default:
      Refuse(MainType::Session, sub_type, "not a request");
      return true;
  }
  Refuse(MainType::Session, sub_type, "malformed request");
  return true;
}

bool Session::SendAccountData() {
  struct Data {
    std::vector<SubGroupInfo> groups;
    ProfileInfo profile{};
    std::vector<UserRecord> contacts;
  };
  const uint32_t user = user_;
  Store<Data>(
      [user](Storage& storage, Data& data, std::vector<Delivery>&) {
        data.groups = storage.ListGroups(user);
        data.profile = storage.FindProfile(user).value_or(ProfileInfo{user, {}});
        data.contacts = storage.ListContacts(user);
      },
      [this](bool durable, Data& data) {
        if (state_ == State::kClosed) return;
        if (!durable) {
          FailRequest(MainType::Session, session::kAccountData);
          return;
        }
        const std::vector<SubGroupInfo> groups = WithFixedGroups(data.groups);
        SendNow(MakeFrame(MainType::Account, account::kSubGroupList, groups.data(),
                          groups.size() * sizeof(SubGroupInfo)));
        SendNow(
            MakeFrame(MainType::Account, account::kMyProfile, &data.profile, sizeof(data.profile)));
        // Batches of whole records within the largest payload; the last
        // one, possibly empty, as ContactBatchLast.
        size_t at = 0;
        do {
          const size_t n = std::min(kContactsPerBatch, data.contacts.size() - at);
          const bool last = at + n == data.contacts.size();
          SendNow(MakeFrame(MainType::Account,
                            last ? account::kContactBatchLast : account::kContactBatch,
                            data.contacts.data() + at, n * sizeof(UserRecord)));
          at += n;
        } while (at < data.contacts.size());
        if (state_ == State::kSettling) Activate();
        ResumeReading();
      });
  // Nothing more is read until the data is out, so whatever the client sends
  // next is answered after it.
  return false;
}

}  // namespace vexa::server
