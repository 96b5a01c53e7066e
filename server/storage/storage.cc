// The coarse operations of the storage contract, built from the fine ones:
// what a backend in the same process, where each call costs microseconds,
// keeps as it is.
#include "server/storage/storage.h"

#include <algorithm>

namespace vexa::server {

// An unknown user stays unchanged: DataVersion gives 0 for it, and SetDataVersion then does
// nothing.
void Storage::RaiseDataVersion(uint32_t user) {
  // uint32_t arithmetic: 0xFFFFFFFF is followed by 0.
  SetDataVersion(user, DataVersion(user) + 1);
}

void Storage::LockUsers(uint32_t, uint32_t) {}

LoginAccount Storage::LoadLogin(uint32_t user) {
  LoginAccount data;
  data.data_version = DataVersion(user);
  data.contacts = ListContactIds(user);
  data.outbox = ReadOutboxState(user);
  return data;
}

bool Storage::StoreMessage(OutboxItem& item, const QueueBounds& bounds) {
  // Both bounds are inclusive. With bounds of 100 messages and 1000 bytes, the 100th message is
  // stored and the 101st refused; 900 bytes waiting plus a body of 100 still fits, a body of 101
  // does not.
  if (CountOutboxMessages(item.owner) >= bounds.messages ||
      OutboxMessageBytes(item.owner) + item.body.size() > bounds.bytes) {
    return false;
  }
  AddOutbox(item);
  return true;
}

OutboxTotals Storage::TotalOutboxMessages() {
  OutboxTotals totals;
  for (const UserSummary& user : ListUsers()) {
    totals.messages += CountOutboxMessages(user.profile.userId);
    totals.bytes += OutboxMessageBytes(user.profile.userId);
  }
  return totals;
}

AskResult Storage::AskContact(uint32_t requester, uint32_t target, size_t max_pending,
                              int64_t now) {
  AskResult result;
  if (!FindProfile(target)) {
    result.outcome = AskResult::Outcome::kNoSuchUser;
  } else if (FindContact(requester, target)) {
    result.outcome = AskResult::Outcome::kAlreadyContact;
  } else if (CountRequestsFrom(requester) >= max_pending && !HasRequest(requester, target)) {
    // A requester at the limit who repeats a waiting request does not end here: HasRequest lets it
    // through to AddRequest, which returns false, so the answer is kRepeated.
    result.outcome = AskResult::Outcome::kTooMany;
  } else if (!AddRequest(requester, target, now)) {
    result.outcome = AskResult::Outcome::kRepeated;
  } else if (const std::optional<ProfileInfo> profile = FindProfile(requester)) {
    // The outcome keeps its default, kPassedOn.
    result.requester = *profile;
  } else {
    // The requester's own account is gone (removed by an administrator
    // meanwhile): the request stays, naming nobody to the target.
    result.outcome = AskResult::Outcome::kRepeated;
  }
  return result;
}

AnswerResult Storage::AnswerRequest(ContactAnswer& answer) {
  using Outcome = AnswerResult::Outcome;
  AnswerResult result;
  const uint32_t user = answer.answerer;
  const uint32_t requester = answer.requester;
  // Users 7 and 3 lock as (3, 7) whichever of them answers.
  LockUsers(std::min(user, requester), std::max(user, requester));
  const auto store = [&](OutboxItem& item, Outcome outcome) {
    // AddOutbox must come before the copy, since it fills in the id that `stored` reports.
    AddOutbox(item);
    result.stored.push_back(item);
    result.outcome = outcome;
  };
  // The removal is also the check, so a second answer to the same request ends here. Every later
  // return leaves the request used up, even when no contact is made.
  if (!RemoveRequest(requester, user)) {
    result.outcome = Outcome::kNoSuchRequest;
    return result;
  }
  if (!answer.accept) {
    store(answer.refused, Outcome::kRefused);
    return result;
  }
  // A request the other way is answered by this one as well.
  RemoveRequest(user, requester);
  if (FindContact(user, requester)) {
    result.outcome = Outcome::kAlreadyContact;
    return result;
  }
  if (!FindProfile(user) || !FindProfile(requester)) {
    result.outcome = Outcome::kNoSuchUser;
    return result;
  }
  // Both lists are checked before either entry is added, so a full list never leaves a one-sided
  // contact. With a maximum of 200, a side holding 199 passes and one holding 200 does not.
  if (CountContacts(user) >= answer.max_contacts ||
      CountContacts(requester) >= answer.max_contacts) {
    store(answer.full, Outcome::kListFull);
    return result;
  }
  AddContact(user, requester, answer.head);
  AddContact(requester, user, answer.head);
  RaiseDataVersion(user);
  RaiseDataVersion(requester);
  for (OutboxItem& item : answer.made) store(item, Outcome::kMade);
  // Needed when `made` is empty, as the loop then never sets the outcome.
  result.outcome = Outcome::kMade;
  return result;
}

bool Storage::RemoveContactPair(uint32_t owner, uint32_t peer, OutboxItem& notice) {
  LockUsers(std::min(owner, peer), std::max(owner, peer));
  // Only the owner's side decides. The result for the peer's side is ignored, so a missing entry
  // there still lets the versions rise and the notice be stored.
  if (!RemoveContact(owner, peer)) return false;
  RemoveContact(peer, owner);
  RaiseDataVersion(owner);
  RaiseDataVersion(peer);
  AddOutbox(notice);
  return true;
}

}  // namespace vexa::server
