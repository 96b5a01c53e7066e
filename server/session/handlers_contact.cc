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
// request_cooldown.h). What each request does to storage is in the account
// rules (server/accounts/rules.h); here it is decoded, checked against what
// the session knows, and its outcome turned into answers and deliveries.
#include <utility>

#include "server/accounts/rules.h"
#include "server/session/session.h"

namespace vexa::server {
namespace {

// A delivery to `user`'s session, which the router drops after the commit
// if the user is not online then.
Delivery& DeliveryTo(uint32_t user, Delivery::Change change, uint32_t peer,
                     std::vector<Delivery>& deliveries) {
  deliveries.push_back(Delivery{user, change, peer, {}});
  return deliveries.back();
}

// The deliveries of a change between `user` and `other`: first to the other
// side, then to the user, each with the frames of its notices in the order
// stored (as its owner sees them now) and, when the contact was made or
// removed (`change`), that change; without one, only those with notices.
void DeliverChange(Hub& hub, Storage& storage, uint32_t user, uint32_t other,
                   const accounts::ContactChange& outcome, Delivery::Change change,
                   std::vector<Delivery>& deliveries) {
  if (!outcome.changed) change = Delivery::Change::kNone;
  for (const uint32_t to : {other, user}) {
    const uint32_t peer = change == Delivery::Change::kNone ? 0 : to == user ? other : user;
    Delivery delivery{to, change, peer, {}};
    for (const OutboxItem& item : outcome.notices) {
      if (item.owner != to) continue;
      std::optional<Frame> frame = hub.OutboxFrame(storage, item);
      delivery.frames.push_back(OutFrame{frame ? std::move(*frame) : Frame{}, item.id});
    }
    if (change != Delivery::Change::kNone || !delivery.frames.empty()) {
      deliveries.push_back(std::move(delivery));
    }
  }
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
    hub_.metrics().contact_requests.Add(code);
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
        std::optional<ProfileInfo> pass_on;
        result.code = accounts::AskContact(storage, hub->limits(), user, target,
                                           hub->clock().UnixSeconds(), &pass_on);
        if (pass_on) {
          DeliveryTo(target, Delivery::Change::kNone, 0, deliveries)
              .frames.push_back(OutFrame{ContactRequestFrame(*pass_on)});
        }
      },
      [this, target](bool durable, Result& result) {
        const uint32_t answer = durable ? result.code : uint32_t{VexaContactAnswer::NotStored};
        hub_.metrics().contact_requests.Add(answer);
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
        const accounts::ContactChange outcome = accounts::AnswerRequest(
            storage, hub->limits(), user, requester, answer, text, hub->clock().UnixSeconds());
        DeliverChange(*hub, storage, user, requester, outcome, Delivery::Change::kContactAdded,
                      deliveries);
        return outcome.refused;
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
                       return accounts::SetRemark(storage, user, peer, remark);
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
        const accounts::ContactChange outcome = accounts::RemoveContact(storage, user, peer);
        DeliverChange(*hub, storage, user, peer, outcome, Delivery::Change::kContactRemoved,
                      deliveries);
        return outcome.refused;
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
        const accounts::NewGroup made = accounts::CreateGroup(storage, hub->limits(), user, name);
        result.refused = made.refused;
        result.group = made.group;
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
                       return accounts::RenameGroup(storage, user, group, name);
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
                       return accounts::DeleteGroup(storage, user, group);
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
                       return accounts::MoveContact(storage, user, peer, group);
                     });
}

}  // namespace vexa::server
