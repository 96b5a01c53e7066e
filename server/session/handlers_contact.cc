// Contact requests: asking a user to become a contact (Contact/0) and the
// answer (Contact/1), the remark (Contact/3), removal (Contact/4), and the
// account's groups: create (Contact/5), rename (Contact/6), delete
// (Contact/7), move a contact (Contact/8).
//
// What changes a contact list on both sides is stored with the notices for
// both users in the outbox, so a user without a session gets them at its
// next login; an online user gets them at once. The session reads no further
// request until such a change is durable, so that a message sent right after
// it meets the new contact list. A request about a group or contact that the
// account does not own changes nothing. A requester whom a user refused is
// answered with that refusal by the server itself for an hour (see
// request_cooldown.h).
#include <utility>

#include "server/session/session.h"

namespace vexa::server {
namespace {

// Stores an outbox item and returns its frame, for an owner who is online.
OutFrame Enqueue(Hub& hub, Storage& storage, OutboxItem item) {
  storage.AddOutbox(item);
  std::optional<Frame> frame = hub.OutboxFrame(storage, item);
  return OutFrame{frame ? std::move(*frame) : Frame{}, item.id};
}

OutboxItem Item(uint32_t owner, OutboxKind kind, uint32_t peer, uint32_t code = 0,
                std::string body = {}) {
  OutboxItem item;
  item.owner = owner;
  item.kind = kind;
  item.peer = peer;
  item.code = code;
  item.body = std::move(body);
  return item;
}

// A delivery to `user`'s session, which the router drops after the commit
// if the user is not online then.
Delivery& DeliveryTo(uint32_t user, Delivery::Change change, uint32_t peer,
                     std::vector<Delivery>& deliveries) {
  deliveries.push_back(Delivery{user, change, peer, {}});
  return deliveries.back();
}

}  // namespace

bool Session::HandleContact(uint16_t sub_type, const uint8_t* payload, uint32_t length) {
  switch (sub_type) {
    case contact::kRequest:
      return AskContact(payload, length);
    case contact::kAnswer:
      return AnswerRequest(payload, length);
    case contact::kRemark:
      return SetRemark(payload, length);
    case contact::kRemove:
      return RemoveContact(payload, length);
    case contact::kCreateGroup:
      return CreateGroup(payload, length);
    case contact::kRenameGroup:
      return RenameGroup(payload, length);
    case contact::kDeleteGroup:
      return DeleteGroup(payload, length);
    case contact::kMoveContact:
      return MoveContact(payload, length);
    default:
      Refuse(MainType::Contact, sub_type, "not a request");
      return true;
  }
}

bool Session::StoreChange(uint16_t sub_type, ChangeWork work, bool barrier,
                          std::function<void()> made) {
  struct Result {
    const char* refused = nullptr;
  };
  Store<Result>(
      [work = std::move(work)](Storage& storage, Result& result,
                               std::vector<Delivery>& deliveries) {
        result.refused = work(storage, deliveries);
      },
      [this, sub_type, barrier](bool durable, Result& result) {
        if (!durable) {
          FailRequest(MainType::Contact, sub_type);
          return;
        }
        if (result.refused != nullptr) {
          Refuse(MainType::Contact, sub_type, result.refused);
        }
        if (barrier) ResumeReading();
      },
      /*held=*/0,
      [made = std::move(made)](Result& result) {
        if (made && result.refused == nullptr) made();
      });
  return !barrier;
}

bool Session::AskContact(const uint8_t* payload, uint32_t length) {
  if (length != 4) {
    Refuse(MainType::Contact, contact::kRequest, "malformed request");
    return true;
  }
  const uint32_t target = GetU32(payload);
  uint32_t code = VexaContactAnswer::Accepted;
  if (target == user_) {
    code = VexaContactAnswer::Yourself;
  } else if (contacts_.count(target) != 0) {
    code = VexaContactAnswer::AlreadyContact;
  } else if (hub_.request_cooldown().Waiting(user_, target)) {
    // Refused a short while ago: the same refusal, without troubling the
    // user again.
    code = VexaContactAnswer::Refused;
  }
  if (code != VexaContactAnswer::Accepted) {
    SendNow(ContactAnswerFrame(target, code, ""));
    Refuse(MainType::Contact, contact::kRequest,
           code == VexaContactAnswer::Yourself         ? "a request to oneself"
           : code == VexaContactAnswer::AlreadyContact ? "already a contact"
                                                       : "refused a short while ago");
    return true;
  }
  struct Result {
    uint32_t code = VexaContactAnswer::Accepted;  // accepted here: the request was passed on
  };
  const uint32_t user = user_;
  Hub* hub = &hub_;
  Store<Result>(
      [hub, user, target](Storage& storage, Result& result, std::vector<Delivery>& deliveries) {
        if (!storage.FindProfile(target)) {
          result.code = VexaContactAnswer::NoSuchUser;
        } else if (storage.FindContact(user, target)) {
          result.code = VexaContactAnswer::AlreadyContact;
        } else if (storage.CountRequestsFrom(user) >= hub->options().max_pending_requests &&
                   !storage.HasRequest(user, target)) {
          result.code = VexaContactAnswer::TooManyRequests;
        } else if (storage.AddRequest(user, target, hub->clock().UnixSeconds())) {
          // A repeated request is not passed on again; it is pushed at every
          // login of the target until answered.
          if (const std::optional<ProfileInfo> profile = storage.FindProfile(user)) {
            DeliveryTo(target, Delivery::Change::kNone, 0, deliveries)
                .frames.push_back(OutFrame{ContactRequestFrame(*profile)});
          }
        }
      },
      [this, target](bool durable, Result& result) {
        const uint32_t answer = durable ? result.code : uint32_t{VexaContactAnswer::NotStored};
        if (answer == VexaContactAnswer::Accepted) return;
        SendNow(ContactAnswerFrame(target, answer, ""));
        Refuse(MainType::Contact, contact::kRequest,
               answer == VexaContactAnswer::NoSuchUser        ? "no such user"
               : answer == VexaContactAnswer::AlreadyContact  ? "already a contact"
               : answer == VexaContactAnswer::TooManyRequests ? "too many requests waiting"
                                                              : "storage failed");
      });
  return true;
}

bool Session::AnswerRequest(const uint8_t* payload, uint32_t length) {
  std::string text;
  if (length != wire::kAnswerRequestSize || !FieldText(payload + 8, kTextFieldSize, &text)) {
    Refuse(MainType::Contact, contact::kAnswer, "malformed request");
    return true;
  }
  const uint32_t requester = GetU32(payload);
  const uint32_t answer = GetU32(payload + 4);
  if (answer != VexaContactAnswer::Accepted && answer != VexaContactAnswer::Refused) {
    Refuse(MainType::Contact, contact::kAnswer, "malformed answer");
    return true;
  }
  const uint32_t user = user_;
  Hub* hub = &hub_;
  // Read on once the contact lists have changed.
  return StoreChange(
      contact::kAnswer,
      [hub, user, requester, answer, text](Storage& storage,
                                           std::vector<Delivery>& deliveries) -> const char* {
        // The requester learns of a refusal alone, now or at its next login.
        const auto refusal = [&](uint32_t code) {
          OutFrame notice =
              Enqueue(*hub, storage, Item(requester, OutboxKind::kAnswer, user, code, text));
          DeliveryTo(requester, Delivery::Change::kNone, 0, deliveries)
              .frames.push_back(std::move(notice));
        };
        if (!storage.RemoveRequest(requester, user)) return "no such request";
        if (answer == VexaContactAnswer::Refused) {
          refusal(VexaContactAnswer::Refused);  // and the cool-down, once durable
          return nullptr;
        }
        // A request the other way is answered by this one as well.
        storage.RemoveRequest(user, requester);
        if (storage.FindContact(user, requester)) return "already a contact";
        const std::optional<ProfileInfo> mine = storage.FindProfile(user);
        const std::optional<ProfileInfo> theirs = storage.FindProfile(requester);
        if (!mine || !theirs) return "no such user";
        const size_t limit = hub->options().max_contacts;
        if (storage.CountContacts(user) >= limit || storage.CountContacts(requester) >= limit) {
          refusal(VexaContactAnswer::ListFull);
          return "contact list full";
        }
        ContactHead head;
        head.since = static_cast<uint32_t>(hub->clock().UnixSeconds());
        storage.AddContact(user, requester, head);
        storage.AddContact(requester, user, head);
        storage.RaiseDataVersion(user);
        storage.RaiseDataVersion(requester);
        // The requester: the answer, then the new contact's record. The
        // answerer: the requester's record.
        OutFrame answered =
            Enqueue(*hub, storage, Item(requester, OutboxKind::kAnswer, user, answer, text));
        OutFrame for_requester = Enqueue(*hub, storage, Item(requester, OutboxKind::kUpdate, user));
        OutFrame for_user = Enqueue(*hub, storage, Item(user, OutboxKind::kUpdate, requester));
        Delivery& to_requester =
            DeliveryTo(requester, Delivery::Change::kContactAdded, user, deliveries);
        to_requester.frames.push_back(std::move(answered));
        to_requester.frames.push_back(std::move(for_requester));
        DeliveryTo(user, Delivery::Change::kContactAdded, requester, deliveries)
            .frames.push_back(std::move(for_user));
        return nullptr;
      },
      /*barrier=*/true,
      [hub, user, requester, answer] {
        // A refusal is answered by the server itself for a while.
        if (answer == VexaContactAnswer::Refused) hub->request_cooldown().Refused(requester, user);
      });
}

bool Session::SetRemark(const uint8_t* payload, uint32_t length) {
  std::string remark;
  if (length != 4 + kTextFieldSize || !FieldText(payload + 4, kTextFieldSize, &remark)) {
    Refuse(MainType::Contact, contact::kRemark, "malformed request");
    return true;
  }
  const uint32_t peer = GetU32(payload);
  if (contacts_.count(peer) == 0) {
    Refuse(MainType::Contact, contact::kRemark, "not a contact");
    return true;
  }
  const uint32_t user = user_;
  return StoreChange(contact::kRemark,
                     [user, peer, remark](Storage& storage, std::vector<Delivery>&) -> const char* {
                       if (!storage.SetRemark(user, peer, remark)) return "not a contact";
                       storage.RaiseDataVersion(user);
                       return nullptr;
                     });
}

bool Session::RemoveContact(const uint8_t* payload, uint32_t length) {
  if (length != 4) {
    Refuse(MainType::Contact, contact::kRemove, "malformed request");
    return true;
  }
  const uint32_t peer = GetU32(payload);
  if (contacts_.count(peer) == 0) {
    Refuse(MainType::Contact, contact::kRemove, "not a contact");
    return true;
  }
  const uint32_t user = user_;
  Hub* hub = &hub_;
  // Read on once the contact lists have changed.
  return StoreChange(
      contact::kRemove,
      [hub, user, peer](Storage& storage, std::vector<Delivery>& deliveries) -> const char* {
        if (!storage.RemoveContact(user, peer)) return "not a contact";
        storage.RemoveContact(peer, user);
        storage.RaiseDataVersion(user);
        storage.RaiseDataVersion(peer);
        OutFrame removed = Enqueue(*hub, storage, Item(peer, OutboxKind::kRemoved, user));
        DeliveryTo(peer, Delivery::Change::kContactRemoved, user, deliveries)
            .frames.push_back(std::move(removed));
        DeliveryTo(user, Delivery::Change::kContactRemoved, peer, deliveries);
        return nullptr;
      },
      /*barrier=*/true);
}

bool Session::CreateGroup(const uint8_t* payload, uint32_t length) {
  std::string name;
  if (length != kTextFieldSize || !FieldText(payload, kTextFieldSize, &name)) {
    Refuse(MainType::Contact, contact::kCreateGroup, "malformed request");
    return true;
  }
  struct Result {
    const char* refused = nullptr;
    int32_t group = 0;
  };
  const uint32_t user = user_;
  Hub* hub = &hub_;
  Store<Result>(
      [hub, user, name](Storage& storage, Result& result, std::vector<Delivery>&) {
        if (storage.CountGroups(user) >= hub->options().max_groups) {
          result.refused = "too many groups";
        } else if (storage.GroupNameTaken(user, name)) {
          result.refused = "a group has that name";
        } else if (std::optional<int32_t> group = storage.AddGroup(user, name)) {
          result.group = *group;
          storage.RaiseDataVersion(user);
        } else {
          result.refused = "no group ids left";
        }
      },
      [this, name](bool durable, Result& result) {
        if (!durable) {
          FailRequest(MainType::Contact, contact::kCreateGroup);
        } else if (result.refused != nullptr) {
          Refuse(MainType::Contact, contact::kCreateGroup, result.refused);
        } else {
          SendNow(SubGroupAddedFrame(result.group, name));
        }
      });
  return true;
}

bool Session::RenameGroup(const uint8_t* payload, uint32_t length) {
  std::string name;
  if (length != 4 + kTextFieldSize || !FieldText(payload + 4, kTextFieldSize, &name)) {
    Refuse(MainType::Contact, contact::kRenameGroup, "malformed request");
    return true;
  }
  const int32_t group = GetI32(payload);
  if (group == kVexaGroupFriends) {
    Refuse(MainType::Contact, contact::kRenameGroup, "the default group");
    return true;
  }
  const uint32_t user = user_;
  return StoreChange(contact::kRenameGroup,
                     [user, group, name](Storage& storage, std::vector<Delivery>&) -> const char* {
                       if (!storage.GroupExists(user, group)) return "no such group";
                       if (storage.GroupNameTaken(user, name)) return "a group has that name";
                       storage.RenameGroup(user, group, name);
                       storage.RaiseDataVersion(user);
                       return nullptr;
                     });
}

bool Session::DeleteGroup(const uint8_t* payload, uint32_t length) {
  if (length != 4) {
    Refuse(MainType::Contact, contact::kDeleteGroup, "malformed request");
    return true;
  }
  const int32_t group = GetI32(payload);
  if (group == kVexaGroupFriends) {
    Refuse(MainType::Contact, contact::kDeleteGroup, "the default group");
    return true;
  }
  const uint32_t user = user_;
  return StoreChange(contact::kDeleteGroup,
                     [user, group](Storage& storage, std::vector<Delivery>&) -> const char* {
                       if (!storage.GroupExists(user, group)) return "no such group";
                       if (storage.GroupHasContacts(user, group)) return "the group holds contacts";
                       storage.RemoveGroup(user, group);
                       storage.RaiseDataVersion(user);
                       return nullptr;
                     });
}

bool Session::MoveContact(const uint8_t* payload, uint32_t length) {
  if (length != 8) {
    Refuse(MainType::Contact, contact::kMoveContact, "malformed request");
    return true;
  }
  const uint32_t peer = GetU32(payload);
  const int32_t group = GetI32(payload + 4);
  if (contacts_.count(peer) == 0) {
    Refuse(MainType::Contact, contact::kMoveContact, "not a contact");
    return true;
  }
  const uint32_t user = user_;
  return StoreChange(contact::kMoveContact,
                     [user, peer, group](Storage& storage, std::vector<Delivery>&) -> const char* {
                       if (group != kVexaGroupFriends && !storage.GroupExists(user, group))
                         return "no such group";
                       if (!storage.SetContactGroup(user, peer, group)) return "not a contact";
                       storage.RaiseDataVersion(user);
                       return nullptr;
                     });
}

}  // namespace vexa::server
