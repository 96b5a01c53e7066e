// The rules of the requests that change accounts, over any Storage: what a
// contact request, its answer, a removal, a remark, a group change, a
// message stored for later and a profile change do to the two accounts
// involved (both sides of a contact, both data versions, the notices each
// user is to get), within the server's bounds. The handlers call them after
// decoding a request; the administration commands call them too. A backend
// only stores: it hears of these rules through the parameters of the
// coarse operations (storage.h).
//
// Threads: as the Storage they are given (inside a committer job, or an
// administration command's batch). None of them tells a session anything:
// what they stored comes back as outbox items, for the caller to turn into
// deliveries once the batch is durable.
#ifndef VEXA_SERVER_ACCOUNTS_RULES_H_
#define VEXA_SERVER_ACCOUNTS_RULES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/storage.h"
#include "vexa/records.h"

namespace vexa::server::accounts {

// The largest group id handed out: the fixed groups of the client lie above.
inline constexpr int32_t kLastGroupId = 0x6FFFFFEF;

// The server's bounds on one account.
struct AccountLimits {
  size_t max_contacts = 0;
  size_t max_groups = 0;
  size_t max_pending_requests = 0;  // requests from one requester waiting
  QueueBounds queue;                // messages waiting for one recipient
};

// What a change to a contact list stored. `refused` is null when the
// request did what it asked, or the reason it did not (for the log);
// `changed` when the contact was made or removed on both sides; `notices`
// are the outbox items stored, in order, with their ids.
struct ContactChange {
  const char* refused = nullptr;
  bool changed = false;
  std::vector<OutboxItem> notices;
};

// Contact/0 from `requester` to `target` (neither oneself nor a contact the
// session knows of: those the session answers alone). Returns the answer
// code for the requester (VexaContactAnswer::Accepted when stored), and sets
// `pass_on` to the requester's profile when the target is to be told now; a
// repeated request is not passed on again (it is pushed at every login of
// the target until answered).
uint32_t AskContact(Storage& storage, const AccountLimits& limits, uint32_t requester,
                    uint32_t target, int64_t now, std::optional<ProfileInfo>* pass_on);

// Contact/1: `user` answers `requester`'s request with `answer`
// (VexaContactAnswer::Accepted or Refused) and `text`. A refusal is stored
// for the requester alone; an acceptance makes the contact on both sides
// (unless either list is full: the requester is told so), raises both data
// versions, and stores the answer and the new record for the requester and
// the requester's record for the user.
ContactChange AnswerRequest(Storage& storage, const AccountLimits& limits, uint32_t user,
                            uint32_t requester, uint32_t answer, const std::string& text,
                            int64_t now);

// Contact/4: removes the contact from both sides, raises both data versions
// and stores the removal for `peer`.
ContactChange RemoveContact(Storage& storage, uint32_t user, uint32_t peer);

// Contact/3, Contact/6, Contact/7, Contact/8: null when done (the user's
// data version raised), or the reason nothing changed.
const char* SetRemark(Storage& storage, uint32_t user, uint32_t peer, const std::string& remark);
const char* RenameGroup(Storage& storage, uint32_t user, int32_t group, const std::string& name);
const char* DeleteGroup(Storage& storage, uint32_t user, int32_t group);
const char* MoveContact(Storage& storage, uint32_t user, uint32_t peer, int32_t group);

// Contact/5: a new group, with an id from 1 up to kLastGroupId that the
// user never had before.
struct NewGroup {
  const char* refused = nullptr;
  int32_t group = 0;
};
NewGroup CreateGroup(Storage& storage, const AccountLimits& limits, uint32_t user,
                     const std::string& name);

// A message (item.kind kMessage) stored for item.owner's next session within
// `bounds`; false, storing nothing, when it would pass them.
bool StoreMessage(Storage& storage, const QueueBounds& bounds, OutboxItem& item);

// A new profile for profile.userId: its data version rises, and so does
// every account that holds it as a contact, each with the new record in its
// outbox. False when there is no such user.
bool ChangeProfile(Storage& storage, const ProfileInfo& profile);

}  // namespace vexa::server::accounts

#endif  // VEXA_SERVER_ACCOUNTS_RULES_H_
