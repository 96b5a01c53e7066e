// The work that spans sessions: the login's load, the outbox and its
// delivery, and the hand-off of committed changes to online sessions.
#include "server/core/hub.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace vexa::server {

Hub::Hub(Committer& committer, asio::any_io_executor hash_executor, Clock& clock, Logger& log,
         const ServerOptions& options)
    : committer_(committer),
      hash_executor_(std::move(hash_executor)),
      clock_(clock),
      log_(log),
      options_(options),
      limits_{options.max_contacts,
              options.max_groups,
              options.max_pending_requests,
              {options.max_queued_messages, options.max_queued_bytes}},
      login_guard_(clock, options.login_guard),
      credential_cache_(clock, options.credential_cache),
      budget_(options.memory_budget),
      request_cooldown_(clock, options.request_cooldown, options.login_guard.max_entries) {}

void Hub::Submit(std::function<void(Storage&, std::vector<Delivery>&)> work,
                 std::function<void(bool durable)> done, size_t held,
                 std::function<void()> committed) {
  auto deliveries = std::make_shared<std::vector<Delivery>>();
  if (held != 0) budget_.Add(held);
  committer_.Submit(
      [deliveries, work = std::move(work)](Storage& storage) {
        deliveries->clear();
        work(storage, *deliveries);
      },
      [this, deliveries, done = std::move(done), held,
       committed = std::move(committed)](bool durable) {
        if (held != 0) budget_.Release(held);
        if (durable && committed) committed();
        if (durable) Dispatch(*deliveries);
        if (done) done(durable);
      });
}

void Hub::Dispatch(std::vector<Delivery>& deliveries) {
  for (Delivery& delivery : deliveries) router_.Deliver(std::move(delivery));
  deliveries.clear();
}

void Hub::LoadLogin(Storage& storage, uint32_t user, LoginBundle* bundle) {
  // Checked again here, in the batch that registers the session: a disable
  // committed before it is refused here, one after it finds the session
  // registered and closes it.
  if (!storage.MayLogIn(user)) {
    bundle->refused = true;
    return;
  }
  TakeBroadcasts(storage, user, nullptr);
  LoginAccount data = storage.LoadLogin(user);
  bundle->data_version = data.data_version;
  bundle->contacts = std::move(data.contacts);
  bundle->outbox = data.outbox;
  LoadPushes(storage, user, &bundle->cursor, &bundle->pushes, options_.push_part_bytes);
}

void Hub::EnterLogin(uint32_t user, const std::shared_ptr<Endpoint>& session, LoginBundle* bundle) {
  if (session->closed()) {
    bundle->abandoned = true;
    return;
  }
  // Registered here, after the load's commit and before the deliveries of
  // the jobs after it in commit order, so that every one of those reaches
  // this session, behind the login's pushes, and none of the jobs before it
  // does (what they stored is in the pushes).
  router_.Register(user, session);
  // The session may have ended between the test above and the Register; it
  // then may have missed its own entry, so the entry goes here.
  if (session->closed()) {
    router_.Unregister(user, session.get());
    bundle->abandoned = true;
    return;
  }
  // What its pushes hold: a later look delivers only what differs.
  seen_[user] = bundle->outbox;
  // The online flag only shows in `user list`: it goes in the next batch, so
  // that the login itself writes nothing that must be synced.
  const int64_t now = clock_.UnixSeconds();
  std::weak_ptr<Endpoint> weak = session;
  committer_.Submit([this, user, weak, now](Storage& s) {
    const std::shared_ptr<Endpoint> registered = weak.lock();
    if (registered != nullptr && router_.Holds(user, registered.get()))
      s.SetOnline(user, true, now, options_.node);
  });
}

void Hub::LoadPushes(Storage& storage, uint32_t user, PushCursor* cursor,
                     std::vector<OutFrame>* frames, size_t max_bytes) {
  // Rows read at a time; a part ends at its bytes or at the end of the outbox.
  constexpr size_t kRowsPerRead = 1000;
  size_t bytes = 0;
  std::vector<uint64_t> stale;
  while (cursor->phase != PushCursor::Phase::kDone && bytes < max_bytes) {
    const bool messages = cursor->phase == PushCursor::Phase::kMessages;
    const size_t room = max_bytes - bytes;
    const std::vector<OutboxItem> items =
        storage.ListOutboxPage(user, cursor->after, messages, kRowsPerRead, room);
    size_t body_bytes = 0;
    for (const OutboxItem& item : items) {
      cursor->after = item.id;
      body_bytes += item.body.size();
      if (std::optional<Frame> frame = OutboxFrame(storage, item)) {
        bytes += frame->size();
        frames->push_back(OutFrame{std::move(*frame), item.id});
      } else {
        stale.push_back(item.id);
      }
    }
    // Cut short by neither bound: this kind is all out.
    if (items.size() == kRowsPerRead || body_bytes >= room) continue;
    if (messages) {
      cursor->phase = PushCursor::Phase::kDone;
      break;
    }
    // The notices are out: the requests that wait for an answer, then the
    // messages from their start.
    for (const uint32_t requester : storage.ListRequestsTo(user)) {
      if (std::optional<ProfileInfo> profile = storage.FindProfile(requester)) {
        Frame frame = ContactRequestFrame(*profile);
        bytes += frame.size();
        frames->push_back(OutFrame{std::move(frame)});
      }
    }
    cursor->phase = PushCursor::Phase::kMessages;
    cursor->after = 0;
  }
  if (!stale.empty()) storage.RemoveOutbox(user, stale);
}

std::optional<Frame> Hub::OutboxFrame(Storage& storage, const OutboxItem& item) {
  switch (item.kind) {
    case OutboxKind::kMessage:
      return MakeFrame(MainType::Chat, chat::kMessage, item.body.data(), item.body.size());
    case OutboxKind::kAnswer:
      return ContactAnswerFrame(item.peer, item.code, item.body);
    case OutboxKind::kRemoved:
      return ContactRemovedFrame(item.peer);
    case OutboxKind::kUpdate: {
      const std::optional<ContactHead> head = storage.FindContact(item.owner, item.peer);
      const std::optional<ProfileInfo> profile = storage.FindProfile(item.peer);
      if (!head || !profile) return std::nullopt;
      return ContactUpdateFrame(MakeUserRecord(*head, *profile));
    }
  }
  return std::nullopt;
}

bool Hub::StoreMessage(Storage& storage, OutboxItem& item) {
  return accounts::StoreMessage(storage, limits_.queue, item);
}

void Hub::TakeBroadcasts(Storage& storage, uint32_t user, std::vector<Delivery>* deliveries) {
  for (const Broadcast& broadcast : storage.TakeBroadcasts(user)) {
    // Past the bounds of what may wait, as an operator's message is the
    // exception they are not for: there are few.
    OutboxItem item;
    item.owner = user;
    item.kind = OutboxKind::kMessage;
    item.body = wire::EncodeChat({VexaSenderKind::System, 0, user}, broadcast.text);
    storage.AddOutbox(item);
    if (deliveries == nullptr) continue;
    Delivery delivery;
    delivery.user = user;
    delivery.frames.push_back(OutFrame{
        MakeFrame(MainType::Chat, chat::kMessage, item.body.data(), item.body.size()), item.id});
    deliveries->push_back(std::move(delivery));
  }
}

void Hub::ApplyAccountChanges(const std::vector<AccountChange>& changes) {
  for (const AccountChange& change : changes) {
    const char* what = "given a new password";
    bool ends = false;  // the account may no longer log in
    switch (change.kind) {
      case AccountChangeKind::kCredentials:
        break;
      case AccountChangeKind::kEnabled:
        what = "enabled";
        break;
      case AccountChangeKind::kDisabled:
        what = "disabled";
        ends = true;
        break;
      case AccountChangeKind::kDeleted:
        what = "deleted";
        ends = true;
        break;
    }
    // Whatever changed, a password the server remembers for the user is
    // checked again by the full hash at its next login.
    CredentialsChanged(change.user);
    const bool closed = ends && router_.Close(change.user, CloseReason::kDisabled);
    VEXA_LOG(log_, kInfo, "user %u %s by the operator%s", change.user, what,
             closed ? ": its session is closed" : "");
  }
}

void Hub::PollOutbox() {
  struct Poll {
    bool first = false;   // took the reference
    bool looked = false;  // at every online user
    std::vector<ThrottleClear> clears;
    std::vector<AccountChange> changes;
    uint64_t broadcasts_up_to = 0;
    std::unordered_map<uint32_t, OutboxState> seen;  // what the look found
    Clock::TimePoint at{};
  };
  auto poll = std::make_shared<Poll>();
  Submit(
      [this, poll](Storage& storage, std::vector<Delivery>& deliveries) {
        *poll = Poll{};
        poll->at = clock_.Now();
        if (!polled_) {
          // The first run takes the reference: what is stored now waits for
          // logins, and unlocks or account changes stored while no server
          // ran have nothing to clear and no session to close.
          poll->first = true;
          poll->broadcasts_up_to = storage.LastBroadcastId();
          storage.TakeNudge();
          storage.TakeThrottleClears();
          storage.TakeAccountChanges();
          return;
        }
        // Remembered until a poll holds: a batch run again, or a poll that
        // failed, sees no nudge the second time.
        if (storage.TakeNudge()) nudged_ = true;
        if (!nudged_ && poll->at - swept_ < options_.sweep_period) return;
        poll->looked = true;
        poll->clears = storage.TakeThrottleClears();
        poll->changes = storage.TakeAccountChanges();
        // New broadcasts go into the outbox of each user online now (a
        // login in this batch or later takes them itself), and from there
        // to the user with the rest of what changed below.
        poll->broadcasts_up_to = storage.LastBroadcastId();
        if (poll->broadcasts_up_to > broadcasts_up_to_) {
          for (const uint32_t user : router_.OnlineUsers()) {
            TakeBroadcasts(storage, user, nullptr);
          }
        }
        // No id cursor: with writers at once, an item with a lower id may be
        // committed after one with a higher id was seen. Each user's outbox
        // as a whole is compared instead.
        for (const auto& [user, before] : seen_) {
          // A login in this batch registers after it, with what its pushes
          // found; a user who is offline now is looked at again at its login.
          if (!router_.IsOnline(user)) continue;
          const OutboxState now = storage.ReadOutboxState(user);
          poll->seen.emplace(user, now);
          if (now == before) continue;
          for (const OutboxItem& item : storage.ListOutbox(user)) {
            // A session ignores an item it has sent before, or one that a
            // part of its pushes still to come holds.
            std::optional<Frame> frame = OutboxFrame(storage, item);
            if (!frame) continue;
            Delivery delivery;
            delivery.user = user;
            if (item.kind == OutboxKind::kRemoved) {
              // A contact removed (by the operator, say): the session's
              // contact set loses it too.
              delivery.change = Delivery::Change::kContactRemoved;
              delivery.peer = item.peer;
            }
            delivery.frames.push_back(OutFrame{std::move(*frame), item.id});
            deliveries.push_back(std::move(delivery));
          }
        }
      },
      // A poll that fails looks again at the next.
      /*done=*/nullptr, /*held=*/0,
      [this, poll] {
        if (poll->first) polled_ = true;
        broadcasts_up_to_ = std::max(broadcasts_up_to_, poll->broadcasts_up_to);
        if (poll->looked) {
          nudged_ = false;
          swept_ = poll->at;
          // Logins registered since the look keep what they set.
          for (auto it = seen_.begin(); it != seen_.end();) {
            const auto found = poll->seen.find(it->first);
            if (found != poll->seen.end()) {
              it->second = found->second;
              ++it;
            } else if (!router_.IsOnline(it->first)) {
              it = seen_.erase(it);
            } else {
              ++it;
            }
          }
        }
        for (const ThrottleClear& clear : poll->clears) {
          size_t cleared = 0;
          if (clear.user != 0) cleared += login_guard_.ClearAccount(clear.user);
          if (!clear.address.empty()) cleared += login_guard_.ClearAddress(clear.address);
          VEXA_LOG(log_, kInfo, "unlock of user %u, address %s: %zu failure counts cleared",
                   clear.user, clear.address.empty() ? "(any)" : clear.address.c_str(), cleared);
        }
        ApplyAccountChanges(poll->changes);
      });
}

namespace {

// The outbox item of a chat message frame as its recipient is to get it;
// without `body`, only who it is from and for.
OutboxItem MessageItem(const Frame& frame, bool body) {
  OutboxItem item;
  const wire::ChatHead head = wire::ReadChatHead(FramePayload(frame), FramePayloadSize(frame));
  item.owner = head.recipient_id;
  item.kind = OutboxKind::kMessage;
  item.peer = head.sender_id;
  if (body) {
    item.body.assign(reinterpret_cast<const char*>(FramePayload(frame)), FramePayloadSize(frame));
  }
  return item;
}

}  // namespace

void Hub::TellSender(uint32_t sender, uint32_t code, uint32_t recipient,
                     std::vector<Delivery>* deliveries) {
  Delivery delivery;
  delivery.user = sender;
  delivery.frames.push_back(OutFrame{ChatEventFrame(code, recipient)});
  if (deliveries != nullptr) {
    deliveries->push_back(std::move(delivery));
  } else {
    router_.Deliver(std::move(delivery));
  }
}

void Hub::KeepUndelivered(Frame frame) {
  StoreLater(std::move(frame), true, nullptr);
}

void Hub::StoreForLater(Frame frame, std::function<void()> done) {
  StoreLater(std::move(frame), false, std::move(done));
}

void Hub::StoreLater(Frame frame, bool deliver, std::function<void()> done) {
  if (FramePayloadSize(frame) < kChatHeadSize) {
    if (done) done();
    return;
  }
  const size_t held = frame.size();
  const OutboxItem head = MessageItem(frame, false);
  // Whether the last run of the work stored it, for the counters once that
  // is durable.
  auto stored = std::make_shared<bool>(false);
  // The frame itself waits in the job, which makes the item of it when it
  // runs: no second copy of the message is held meanwhile.
  Submit(
      [this, frame = std::move(frame), deliver, stored](Storage& storage,
                                                        std::vector<Delivery>& deliveries) {
        OutboxItem item = MessageItem(frame, true);
        *stored = StoreMessage(storage, item);
        if (!*stored) {
          TellSender(item.peer, VexaChatEvent::RecipientFull, item.owner, &deliveries);
          return;
        }
        // The recipient may be back already, on a newer session (one that
        // registers in this batch too: the router finds it after the commit).
        if (deliver) {
          Delivery delivery;
          delivery.user = item.owner;
          delivery.frames.push_back(OutFrame{*OutboxFrame(storage, item), item.id});
          deliveries.push_back(std::move(delivery));
        }
      },
      [this, sender = head.peer, recipient = head.owner, done = std::move(done),
       stored](bool durable) {
        if (!durable) {
          metrics_.messages_refused.Add(VexaChatEvent::NotStored);
          TellSender(sender, VexaChatEvent::NotStored, recipient, nullptr);
        } else if (*stored) {
          metrics_.messages_stored.Add();
        } else {
          metrics_.messages_refused.Add(VexaChatEvent::RecipientFull);
        }
        if (done) done();
      },
      held);
}

}  // namespace vexa::server
