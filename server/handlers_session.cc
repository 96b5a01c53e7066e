// Session requests: the account data (Session/0) and the session value
// (Session/1).
#include <algorithm>
#include <utility>

#include "server/session.h"

namespace vexa::server {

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
        SendNow(MakeFrame(MainType::Account, account::kSubGroupList, data.groups.data(),
                          data.groups.size() * sizeof(SubGroupInfo)));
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
