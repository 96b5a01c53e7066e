// The work that spans sessions: the login's load, the outbox and its
// delivery, and the hand-off of committed changes to online sessions.
#include "server/core/hub.h"

#include <algorithm>
#include <cstddef>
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
  // The online flag only shows in `user list`: it goes in the next batch, so
  // that the login itself writes nothing that must be synced.
  const int64_t now = clock_.UnixSeconds();
  std::weak_ptr<Endpoint> weak = session;
  committer_.Submit([this, user, weak, now](Storage& s) {
    const std::shared_ptr<Endpoint> registered = weak.lock();
    if (registered != nullptr && router_.Holds(user, registered.get()))
      s.SetOnline(user, true, now);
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
    const bool closed = ends && router_.Close(change.user, CloseReason::kDisabled);
    VEXA_LOG(log_, kInfo, "user %u %s by the operator%s", change.user, what,
             closed ? ": its session is closed" : "");
  }
}

void Hub::PollOutbox() {
  struct Poll {
    std::optional<uint64_t> up_to;  // where the next poll starts
    std::vector<ThrottleClear> clears;
    std::vector<AccountChange> changes;
    uint64_t broadcasts_up_to = 0;
    bool looked = false;  // at what changed elsewhere
  };
  auto poll = std::make_shared<Poll>();
  Submit(
      [this, poll](Storage& storage, std::vector<Delivery>& deliveries) {
        *poll = Poll{};
        if (!polled_up_to_) {
          // The first run takes the reference: what is stored now waits for
          // logins, and unlocks or account changes stored while no server
          // ran have nothing to clear and no session to close.
          poll->up_to = storage.LastOutboxId();
          poll->broadcasts_up_to = storage.LastBroadcastId();
          storage.ChangedElsewhere();
          storage.TakeThrottleClears();
          storage.TakeAccountChanges();
          return;
        }
        // Remembered until a poll holds: a batch run again, or a poll that
        // failed, sees no change the second time.
        if (storage.ChangedElsewhere()) changed_elsewhere_ = true;
        if (!changed_elsewhere_) return;
        poll->looked = true;
        poll->clears = storage.TakeThrottleClears();
        poll->changes = storage.TakeAccountChanges();
        constexpr size_t kPage = 1000;
        uint64_t after = *polled_up_to_;
        for (;;) {
          const std::vector<OutboxItem> items = storage.ListOutboxAfter(after, kPage);
          for (const OutboxItem& item : items) {
            after = item.id;
            // A login in this batch has it in what it pushes: it was
            // committed before the batch began.
            if (!router_.IsOnline(item.owner)) continue;
            if (std::optional<Frame> frame = OutboxFrame(storage, item)) {
              // A session ignores an item it has sent before.
              Delivery delivery;
              delivery.user = item.owner;
              if (item.kind == OutboxKind::kRemoved) {
                // A contact the operator deleted: the session's contact set
                // loses it too.
                delivery.change = Delivery::Change::kContactRemoved;
                delivery.peer = item.peer;
              }
              delivery.frames.push_back(OutFrame{std::move(*frame), item.id});
              deliveries.push_back(std::move(delivery));
            }
          }
          if (items.size() < kPage) break;
        }
        poll->up_to = after;
        // New broadcasts go into the outbox of each user online now (a
        // login in this batch or later takes them itself), past what the
        // poll looks at next: they are delivered here.
        poll->broadcasts_up_to = storage.LastBroadcastId();
        if (poll->broadcasts_up_to > broadcasts_up_to_) {
          for (const uint32_t user : router_.OnlineUsers()) {
            TakeBroadcasts(storage, user, &deliveries);
          }
          poll->up_to = storage.LastOutboxId();
        }
      },
      // A poll that fails looks again from the same place.
      /*done=*/nullptr, /*held=*/0,
      [this, poll] {
        if (poll->up_to) polled_up_to_ = poll->up_to;
        if (poll->looked) changed_elsewhere_ = false;
        broadcasts_up_to_ = std::max(broadcasts_up_to_, poll->broadcasts_up_to);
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
  // The frame itself waits in the job, which makes the item of it when it
  // runs: no second copy of the message is held meanwhile.
  Submit(
      [this, frame = std::move(frame), deliver](Storage& storage,
                                                std::vector<Delivery>& deliveries) {
        OutboxItem item = MessageItem(frame, true);
        if (!StoreMessage(storage, item)) {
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
      [this, sender = head.peer, recipient = head.owner, done = std::move(done)](bool durable) {
        if (!durable) TellSender(sender, VexaChatEvent::NotStored, recipient, nullptr);
        if (done) done();
      },
      held);
}

}  // namespace vexa::server
