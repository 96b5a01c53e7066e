// The account rules, each over the coarse storage operation that does its
// checks and writes in one step (see storage.h), or over the fine ones where
// one account alone changes.
#include "server/accounts/rules.h"

#include <utility>

#include "vexa/codes.h"

namespace vexa::server::accounts {
namespace {

OutboxItem Notice(uint32_t owner, OutboxKind kind, uint32_t peer, uint32_t code = 0,
                  std::string body = {}) {
  OutboxItem item;
  item.owner = owner;
  item.kind = kind;
  item.peer = peer;
  item.code = code;
  item.body = std::move(body);
  return item;
}

}  // namespace

uint32_t AskContact(Storage& storage, const AccountLimits& limits, uint32_t requester,
                    uint32_t target, int64_t now, std::optional<ProfileInfo>* pass_on) {
  const AskResult result = storage.AskContact(requester, target, limits.max_pending_requests, now);
  switch (result.outcome) {
    case AskResult::Outcome::kPassedOn:
      *pass_on = result.requester;
      return VexaContactAnswer::Accepted;
    case AskResult::Outcome::kRepeated:
      return VexaContactAnswer::Accepted;
    case AskResult::Outcome::kNoSuchUser:
      return VexaContactAnswer::NoSuchUser;
    case AskResult::Outcome::kAlreadyContact:
      return VexaContactAnswer::AlreadyContact;
    case AskResult::Outcome::kTooMany:
      return VexaContactAnswer::TooManyRequests;
  }
  return VexaContactAnswer::NotStored;
}

ContactChange AnswerRequest(Storage& storage, const AccountLimits& limits, uint32_t user,
                            uint32_t requester, uint32_t answer, const std::string& text,
                            int64_t now) {
  ContactAnswer request;
  request.answerer = user;
  request.requester = requester;
  request.accept = answer == VexaContactAnswer::Accepted;
  request.head.since = static_cast<uint32_t>(now);
  request.max_contacts = limits.max_contacts;
  // The requester learns of a refusal alone, now or at its next login.
  request.refused = Notice(requester, OutboxKind::kAnswer, user, VexaContactAnswer::Refused, text);
  request.full = Notice(requester, OutboxKind::kAnswer, user, VexaContactAnswer::ListFull, text);
  // The requester: the answer, then the new contact's record. The answerer:
  // the requester's record.
  request.made = {Notice(requester, OutboxKind::kAnswer, user, answer, text),
                  Notice(requester, OutboxKind::kUpdate, user),
                  Notice(user, OutboxKind::kUpdate, requester)};
  AnswerResult result = storage.AnswerRequest(request);
  ContactChange change;
  change.notices = std::move(result.stored);
  switch (result.outcome) {
    case AnswerResult::Outcome::kNoSuchRequest:
      change.refused = "no such request";
      break;
    case AnswerResult::Outcome::kRefused:
      break;
    case AnswerResult::Outcome::kAlreadyContact:
      change.refused = "already a contact";
      break;
    case AnswerResult::Outcome::kNoSuchUser:
      change.refused = "no such user";
      break;
    case AnswerResult::Outcome::kListFull:
      change.refused = "contact list full";
      break;
    case AnswerResult::Outcome::kMade:
      change.changed = true;
      break;
  }
  return change;
}

ContactChange RemoveContact(Storage& storage, uint32_t user, uint32_t peer) {
  ContactChange change;
  OutboxItem removed = Notice(peer, OutboxKind::kRemoved, user);
  if (!storage.RemoveContactPair(user, peer, removed)) {
    change.refused = "not a contact";
    return change;
  }
  change.changed = true;
  change.notices.push_back(std::move(removed));
  return change;
}

const char* SetRemark(Storage& storage, uint32_t user, uint32_t peer, const std::string& remark) {
  if (!storage.SetRemark(user, peer, remark)) return "not a contact";
  storage.RaiseDataVersion(user);
  return nullptr;
}

const char* RenameGroup(Storage& storage, uint32_t user, int32_t group, const std::string& name) {
  if (!storage.GroupExists(user, group)) return "no such group";
  if (storage.GroupNameTaken(user, name)) return "a group has that name";
  storage.RenameGroup(user, group, name);
  storage.RaiseDataVersion(user);
  return nullptr;
}

const char* DeleteGroup(Storage& storage, uint32_t user, int32_t group) {
  if (!storage.GroupExists(user, group)) return "no such group";
  if (storage.GroupHasContacts(user, group)) return "the group holds contacts";
  storage.RemoveGroup(user, group);
  storage.RaiseDataVersion(user);
  return nullptr;
}

const char* MoveContact(Storage& storage, uint32_t user, uint32_t peer, int32_t group) {
  if (group != kVexaGroupFriends && !storage.GroupExists(user, group)) return "no such group";
  if (!storage.SetContactGroup(user, peer, group)) return "not a contact";
  storage.RaiseDataVersion(user);
  return nullptr;
}

NewGroup CreateGroup(Storage& storage, const AccountLimits& limits, uint32_t user,
                     const std::string& name) {
  NewGroup result;
  if (storage.CountGroups(user) >= limits.max_groups) {
    result.refused = "too many groups";
  } else if (storage.GroupNameTaken(user, name)) {
    result.refused = "a group has that name";
  } else if (const std::optional<int32_t> group = storage.AddGroup(user, name, kLastGroupId)) {
    result.group = *group;
    storage.RaiseDataVersion(user);
  } else {
    result.refused = "no group ids left";
  }
  return result;
}

bool StoreMessage(Storage& storage, const QueueBounds& bounds, OutboxItem& item) {
  return storage.StoreMessage(item, bounds);
}

bool ChangeProfile(Storage& storage, const ProfileInfo& profile) {
  if (!storage.SetProfile(profile)) return false;
  const uint32_t user = profile.userId;
  storage.RaiseDataVersion(user);
  // Contacts are kept on both sides, so the user's own list names every
  // account that holds it.
  for (const uint32_t owner : storage.ListContactIds(user)) {
    storage.RaiseDataVersion(owner);
    OutboxItem item = Notice(owner, OutboxKind::kUpdate, user);
    storage.AddOutbox(item);
  }
  return true;
}

}  // namespace vexa::server::accounts
