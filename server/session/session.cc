// The session's state machine: requests in, frames out, and the bookkeeping
// of what it has sent (outbox items are removed from storage once written).
#include "server/session/session.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "server/core/protocol.h"

namespace vexa::server {

std::shared_ptr<Session> Session::Create(Hub& hub, std::shared_ptr<Link> link) {
  return std::shared_ptr<Session>(new Session(hub, std::move(link)));
}

Session::Session(Hub& hub, std::shared_ptr<Link> link)
    : hub_(hub),
      link_(std::move(link)),
      executor_(link_->executor()),
      id_(hub.NextSessionId()),
      rate_(hub.options().rate, hub.options().burst, hub.clock().Now()),
      timer_(executor_),
      forwarded_(hub.router().NewChatBatch()) {}

Session::~Session() = default;

void Session::Start() {
  VEXA_LOG_AT(hub_.log(), kInfo, (LogContext{id_, 0, "connected"}), "connected from %s",
              link_->peer().c_str());
  timer_.expires_after(hub_.options().login_timeout);
  std::weak_ptr<Session> weak = shared_from_this();
  timer_.async_wait([weak](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->state_ != State::kAwaitingLogin) return;
    self->Close("no login in time", false);
  });
}

bool Session::OnFrame(const PacketHeader& header, const uint8_t* payload, uint32_t length) {
  // The type and size only: never a payload (a password, a text).
  VEXA_LOG_AT(hub_.log(), kDebug, (LogContext{id_, user_, "frame"}), "in %s, %u bytes",
              PairName(header.mainType, header.subType).c_str(), length);
  if (state_ == State::kClosed || closing_) return false;
  if (state_ == State::kLoggingIn) {
    // The link delivers nothing while paused; a frame here is a link fault.
    Refuse(header.mainType, header.subType, "request during the login");
    return false;
  }
  if (rate_.enabled() && !read_time_valid_) {
    read_time_ = hub_.clock().Now();
    read_time_valid_ = true;
  }
  if (!rate_.Take(read_time_)) {
    if (++refused_in_a_row_ > hub_.options().burst) {
      Close("flooding", false);
      return false;
    }
    if (state_ == State::kActive && header.mainType == MainType::Chat &&
        header.subType == chat::kMessage) {
      hub_.metrics().messages_refused.Add(VexaChatEvent::RateLimited);
      SendNow(ChatEventFrame(VexaChatEvent::RateLimited,
                             wire::ReadChatHead(payload, length).recipient_id));
    }
    Refuse(header.mainType, header.subType, "rate limit");
    return true;
  }
  refused_in_a_row_ = 0;
  // Chat messages this read forwarded may still wait in the router's batch:
  // handed over first, so that nothing else this session sends their
  // recipients overtakes them.
  if (forwarded_bytes_ != 0 &&
      !(header.mainType == MainType::Chat && header.subType == chat::kMessage)) {
    FlushForwarded();
  }
  bool read_on;
  if (state_ == State::kSettling && header.mainType == MainType::Session &&
      header.subType == session::kAccountData && length == 0) {
    // The first request after the login ends the settling. Asking for the
    // account data puts the data before the pushes.
    data_first_ = true;  // the push delay no longer ends the settling
    read_on = SendAccountData();
  } else {
    if (state_ == State::kSettling) Activate();
    read_on = Dispatch(header, payload, length);
  }
  if (!read_on) {
    request_paused_ = true;
    return false;
  }
  if (state_ != State::kAwaitingLogin && hub_.budget().Spent()) {
    // This request may have taken the last of the room: no more are read
    // until there is room again.
    WaitForBudget();
    return false;
  }
  return true;
}

bool Session::Dispatch(const PacketHeader& header, const uint8_t* payload, uint32_t length) {
  if (state_ == State::kAwaitingLogin) {
    if (header.mainType == MainType::Account && header.subType == account::kLogin) {
      return HandleLogin(payload, length);
    }
    Refuse(header.mainType, header.subType, "not logged in");
    return true;
  }
  switch (header.mainType) {
    case MainType::Account:
      return HandleAccount(header.subType, payload, length);
    case MainType::Contact:
      return HandleContact(header.subType, payload, length);
    case MainType::Chat:
      return HandleChat(header.subType, payload, length);
    case MainType::Session:
      return HandleSession(header.subType, payload, length);
    case MainType::Relay:
      return HandleRelay(header.subType, payload, length);
    default:
      Refuse(header.mainType, header.subType, "unknown main type");
      return true;
  }
}

void Session::Activate() {
  if (state_ != State::kSettling) return;
  state_ = State::kActive;
  timer_.cancel();
  std::vector<OutFrame> pushes = std::move(pushes_);
  pushes_.clear();
  pushes_bytes_ = 0;
  SendPart(std::move(pushes));
  // What came meanwhile, behind the pushes: what the drain is to push or
  // store goes there, the rest out now.
  std::deque<OutFrame> deferred = std::move(deferred_);
  deferred_.clear();
  deferred_bytes_ = 0;
  for (OutFrame& frame : deferred) {
    if (frame.outbox_id != 0 && PushedLater(frame)) {
      delivered_.erase(frame.outbox_id);
    } else if (draining_ && frame.keep_if_undelivered) {
      StoreIncoming(std::move(frame.bytes));
    } else {
      SendNow(std::move(frame));
    }
  }
  CountHeld();
  if (draining_) {
    MaybeLoadPart();
  } else if (state_ == State::kActive && !closing_) {
    SetDirect(true);
  }
}

void Session::SetDirect(bool open) {
  port::MutexLock lock(&direct_mu_);
  direct_open_ = open;
}

void Session::SendNow(const Frame& frame) {
  if (state_ != State::kClosed && !closing_) {
    LogOut(frame.data(), frame.size(), "");
    link_->Send(frame.data(), frame.size());
  }
}

void Session::LogOut(const uint8_t* frame, size_t size, const char* how) const {
  if (!hub_.log().enabled(LogLevel::kDebug) || size < 12) return;
  const auto u16 = [frame](size_t at) { return uint16_t(frame[at] | (frame[at + 1] << 8)); };
  hub_.log().Log(LogLevel::kDebug, LogContext{id_, user_, "frame"}, "out %s, %zu bytes%s",
                 PairName(u16(8), u16(10)).c_str(), size - 12, how);
}

uint64_t Session::SendNow(OutFrame frame) {
  if (state_ == State::kClosed) {
    // After OnClosed: behind what it stored.
    if (frame.keep_if_undelivered) hub_.KeepUndelivered(std::move(frame.bytes));
    return 0;
  }
  if (!closing_) LogOut(frame.bytes.data(), frame.bytes.size(), "");
  const uint64_t end = closing_ ? 0 : link_->Send(frame.bytes.data(), frame.bytes.size());
  if (end == 0) {
    // The link is closing: OnClosed, still to come, stores this one after
    // those it holds.
    if (frame.keep_if_undelivered) {
      late_bytes_ += frame.bytes.size();
      late_.push_back(std::move(frame.bytes));
      CountHeld();
    }
    return 0;
  }
  if (frame.keep_if_undelivered) {
    unacked_bytes_ += frame.bytes.size();
    unacked_.push_back(Unacknowledged{end, std::move(frame.bytes)});
    CountHeld();
  } else if (frame.outbox_id != 0) {
    acks_.push_back(Ack{end, frame.outbox_id});
  }
  return end;
}

bool Session::PushedLater(const OutFrame& frame) const {
  // A message, or a notice while the notices are still being pushed, that
  // is stored already: a part still to come holds it, in its place.
  return draining_ && frame.outbox_id != 0 &&
         (IsChatMessage(frame.bytes) || push_cursor_.phase == PushCursor::Phase::kNotices);
}

void Session::Deliver(OutFrame frame) {
  if (state_ == State::kClosed || closing_) {
    SendNow(std::move(frame));
    return;
  }
  if (frame.outbox_id != 0) {
    if (PushedLater(frame)) return;
    if (!delivered_.insert(frame.outbox_id).second) return;
  }
  if (draining_ && frame.keep_if_undelivered) {
    StoreIncoming(std::move(frame.bytes));
    return;
  }
  if (state_ == State::kActive) {
    SendNow(std::move(frame));
    return;
  }
  Defer(std::move(frame));
}

void Session::Defer(OutFrame frame) {
  deferred_bytes_ += frame.bytes.size();
  const bool chat = frame.keep_if_undelivered;
  deferred_.push_back(std::move(frame));
  if (chat && deferred_bytes_ > kDeferredChat) DrainFromHere();
  CountHeld();
  if (deferred_bytes_ > hub_.options().send_queue_limit) Close("too much waiting for it", false);
}

void Session::DrainFromHere() {
  draining_ = true;
  if (push_cursor_.phase == PushCursor::Phase::kDone) {
    push_cursor_.phase = PushCursor::Phase::kMessages;
  }
  std::deque<OutFrame> kept;
  deferred_bytes_ = 0;
  for (OutFrame& frame : deferred_) {
    if (frame.outbox_id != 0 && PushedLater(frame)) {
      delivered_.erase(frame.outbox_id);
    } else if (frame.keep_if_undelivered) {
      StoreIncoming(std::move(frame.bytes));
    } else {
      deferred_bytes_ += frame.bytes.size();
      kept.push_back(std::move(frame));
    }
  }
  deferred_.swap(kept);
}

void Session::SendPart(std::vector<OutFrame> frames) {
  for (OutFrame& frame : frames) {
    if (frame.outbox_id != 0) delivered_.insert(frame.outbox_id);
    if (const uint64_t end = SendNow(std::move(frame)); end != 0) push_end_ = end;
  }
}

void Session::MaybeLoadPart() {
  if (!draining_ || part_loading_ || closing_ || state_ != State::kActive) return;
  if (push_cursor_.phase == PushCursor::Phase::kDone) {
    if (storing_ == 0) EndDrain();
    return;
  }
  // The next part once the last one is out of the send queue.
  if (written_ >= push_end_) LoadPart();
}

void Session::LoadPart() {
  struct Part {
    PushCursor cursor;
    std::vector<OutFrame> frames;
  };
  part_loading_ = true;
  const PushCursor from = push_cursor_;
  const uint32_t user = user_;
  Hub* hub = &hub_;
  Store<Part>(
      [hub, user, from](Storage& storage, Part& part, std::vector<Delivery>&) {
        part.cursor = from;
        hub->LoadPushes(storage, user, &part.cursor, &part.frames, hub->options().push_part_bytes);
      },
      [this](bool durable, Part& part) {
        part_loading_ = false;
        if (state_ == State::kClosed || closing_) return;
        if (!durable) {
          // Nothing to refuse: the client is told by the end, and the rest
          // waits for its next login.
          VEXA_LOG_AT(hub_.log(), kError, (LogContext{id_, user_, "storage"}),
                      "what waits for it could not be read: closing");
          Close("storage failed", true);
          return;
        }
        push_cursor_ = part.cursor;
        SendPart(std::move(part.frames));
        MaybeLoadPart();
      });
}

void Session::EndDrain() {
  draining_ = false;
  if (state_ == State::kActive && !closing_) SetDirect(true);
}

void Session::StoreIncoming(Frame frame) {
  ++storing_;
  std::weak_ptr<Session> weak = shared_from_this();
  hub_.StoreForLater(std::move(frame), [weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    asio::post(self->executor_, [self] {
      --self->storing_;
      if (self->storing_ != 0 || !self->draining_) return;
      // What came meanwhile is stored now, behind the part read last.
      if (self->push_cursor_.phase == PushCursor::Phase::kDone) {
        self->push_cursor_.phase = PushCursor::Phase::kMessages;
      }
      self->MaybeLoadPart();
    });
  });
}

void Session::Apply(Delivery& delivery) {
  switch (delivery.change) {
    case Delivery::Change::kContactAdded:
      contacts_.insert(delivery.peer);
      break;
    case Delivery::Change::kContactRemoved:
      contacts_.erase(delivery.peer);
      break;
    case Delivery::Change::kNone:
      break;
  }
  for (OutFrame& frame : delivery.frames) Deliver(std::move(frame));
  if (delivery.change == Delivery::Change::kContactAdded && hub_.router().IsOnline(delivery.peer)) {
    Deliver(OutFrame{PresenceFrame(true, delivery.peer)});
  }
}

void Session::Post(Delivery delivery) {
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), delivery = std::move(delivery)]() mutable {
    self->Apply(delivery);
    self->posted_.fetch_sub(1);
  });
}

bool Session::DeliverChat(const uint8_t* frames, size_t size) {
  {
    port::MutexLock lock(&direct_mu_);
    if (direct_open_ && posted_.load() == 0) {
      if (hub_.log().enabled(LogLevel::kDebug)) {
        // Each frame of the run: its payload's length leads its header.
        for (size_t at = 0; at + 12 <= size;) {
          const size_t whole = 12 + size_t{GetU32(frames + at)};
          LogOut(frames + at, whole, " (straight from its sender)");
          at += whole;
        }
      }
      const Link::PeerQueued queued = link_->QueueFromPeer(frames, size);
      // The link is closing when it refuses the frames, and OnClosed, still
      // to come, stores what it holds for the next login: these messages
      // go behind those, never before them.
      direct_unacked_.Append(queued.end != 0 ? queued.end : kNeverWritten, frames, size);
      direct_bytes_ += size;
      direct_share_.Set(hub_.budget(), direct_bytes_);
      return queued.end != 0 && queued.flush;
    }
  }
  for (size_t at = 0; at < size;) {
    const size_t one = WholeFrameSize(frames + at);
    PostChat(Frame(frames + at, frames + at + one));
    at += one;
  }
  return false;
}

void Session::FlushDirect() {
  port::MutexLock lock(&direct_mu_);
  const bool measure =
      direct_bytes_ > kMeasureAbove && direct_bytes_ >= direct_measured_ + kMeasureStep;
  const Link::Progress progress = link_->FlushFromPeer(measure);
  if (measure) {
    ReleaseDirectLocked(progress.acknowledged);
    direct_measured_ = direct_bytes_;
  }
}

void Session::ReleaseDirectLocked(uint64_t acknowledged) {
  direct_unacked_.Release(acknowledged);
  direct_bytes_ = direct_unacked_.bytes();
  direct_measured_ = std::min(direct_measured_, direct_bytes_);
  direct_share_.Set(hub_.budget(), direct_bytes_);
}

void Session::FlushForwarded() {
  read_time_valid_ = false;  // the next read reads the clock again
  hub_.router().FlushChat(*forwarded_);
  forwarded_bytes_ = 0;
}

void Session::PostChat(Frame frame) {
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->Deliver(OutFrame{std::move(frame), 0, true});
    self->posted_.fetch_sub(1);
  });
}

void Session::PostEnd(CloseReason why) {
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), why] {
    self->End(why);
    self->posted_.fetch_sub(1);
  });
}

void Session::End(CloseReason why) {
  if (state_ == State::kClosed || closing_) return;
  if (state_ == State::kLoggingIn) {
    // Its login is still being answered: LoginLoaded replies, then closes.
    if (!end_) end_ = why;
    return;
  }
  if (state_ == State::kAwaitingLogin) return;  // no account to end
  SendEndAndClose(why);
}

void Session::SendEndAndClose(CloseReason why) {
  uint32_t code = VexaChatEvent::SessionReplaced;
  const char* reason = "replaced by a new login of the account";
  switch (why) {
    case CloseReason::kReplaced:
      break;
    case CloseReason::kOperator:
      code = VexaChatEvent::SessionClosedByOperator;
      reason = "closed by the operator";
      break;
    case CloseReason::kDisabled:
      code = VexaChatEvent::AccountDisabled;
      reason = "the account was disabled";
      break;
  }
  SendNow(ChatEventFrame(code, user_));
  Close(reason, true);
}

void Session::OnWritten(uint64_t written, uint64_t acknowledged) {
  written_ = std::max(written_, written);
  while (!unacked_.empty() && unacked_.front().offset <= acknowledged) {
    unacked_bytes_ -= unacked_.front().frame.size();
    unacked_.pop_front();
  }
  CountHeld();
  {
    port::MutexLock lock(&direct_mu_);
    ReleaseDirectLocked(acknowledged);
  }
  std::vector<uint64_t> taken;
  while (!acks_.empty() && acks_.front().offset <= acknowledged) {
    taken.push_back(acks_.front().outbox_id);
    acks_.pop_front();
  }
  MaybeLoadPart();
  if (taken.empty()) return;
  // The client has them now: they no longer wait for its next login.
  RemoveDelivered(std::move(taken));
}

void Session::RemoveDelivered(std::vector<uint64_t> ids) {
  const uint32_t user = user_;
  auto self = shared_from_this();
  Store<bool>([user, ids](Storage& storage, bool&,
                          std::vector<Delivery>&) { storage.RemoveOutbox(user, ids); },
              [self, ids](bool durable, bool&) {
                if (!durable) return;  // stays stored: sent again at the next login
                for (const uint64_t id : ids) self->delivered_.erase(id);
              });
}

void Session::Refuse(uint16_t main_type, uint16_t sub_type, const char* why) {
  // A client that sends nothing but bad requests gets the first ones logged
  // in full, then one line in a thousand.
  ++refusals_;
  if (refusals_ <= 20 || refusals_ % 1000 == 0) {
    VEXA_LOG_AT(hub_.log(), kWarn, (LogContext{id_, user_, "refused"}),
                "refused %s: %s (%llu refused)", PairName(main_type, sub_type).c_str(), why,
                static_cast<unsigned long long>(refusals_));
  }
}

void Session::FailRequest(uint16_t main_type, uint16_t sub_type) {
  VEXA_LOG_AT(hub_.log(), kError, (LogContext{id_, user_, "storage"}),
              "%s could not be stored and has no refusal: closing",
              PairName(main_type, sub_type).c_str());
  Close("a request could not be stored", true);
}

void Session::Close(const char* why, bool flush) {
  if (state_ == State::kClosed || closing_) return;
  closing_ = true;
  close_reason_ = why;
  SetDirect(false);
  link_->Close(flush);
}

void Session::ResumeReading() {
  request_paused_ = false;
  if (state_ == State::kClosed || closing_ || budget_paused_) return;
  if (state_ != State::kAwaitingLogin && state_ != State::kLoggingIn && hub_.budget().Spent()) {
    WaitForBudget();
    return;
  }
  link_->Resume();
}

void Session::WaitForBudget() {
  budget_paused_ = true;
  std::weak_ptr<Session> weak = shared_from_this();
  hub_.budget().WhenRoom([weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    asio::post(self->executor_, [self] {
      self->budget_paused_ = false;
      if (!self->request_paused_ && self->state_ != State::kClosed && !self->closing_) {
        self->link_->Resume();
      }
    });
  });
}

void Session::CountHeld() {
  kept_share_.Set(hub_.budget(), unacked_bytes_);
  held_share_.Set(hub_.budget(), pushes_bytes_ + deferred_bytes_ + late_bytes_);
}

void Session::OnClosed(const char* why, uint64_t acknowledged) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  closed_.store(true);
  FlushForwarded();
  timer_.cancel();
  VEXA_LOG_AT(hub_.log(), kInfo, (LogContext{id_, user_, "closed"}), "closed (%s)",
              close_reason_ != nullptr ? close_reason_ : why);

  // Chat messages that were on their way to the client and that its TCP has
  // not acknowledged wait for the next login, in the order they had: those
  // queued on the link (from this thread and from their senders' threads),
  // then those held back, then those that came while the session closed.
  std::deque<Unacknowledged> direct;
  {
    port::MutexLock lock(&direct_mu_);
    direct_open_ = false;
    direct_unacked_.TakeAll([&](uint64_t end, Frame frame) {
      direct.push_back(Unacknowledged{end, std::move(frame)});
    });
    direct_bytes_ = 0;
    direct_share_.Set(hub_.budget(), 0);
  }
  std::vector<Unacknowledged> queued;
  std::merge(std::make_move_iterator(unacked_.begin()), std::make_move_iterator(unacked_.end()),
             std::make_move_iterator(direct.begin()), std::make_move_iterator(direct.end()),
             std::back_inserter(queued),
             [](const Unacknowledged& a, const Unacknowledged& b) { return a.offset < b.offset; });
  size_t kept = 0;
  for (Unacknowledged& frame : queued) {
    if (frame.offset <= acknowledged) continue;
    hub_.KeepUndelivered(std::move(frame.frame));
    ++kept;
  }
  for (OutFrame& frame : deferred_) {
    if (frame.keep_if_undelivered) hub_.KeepUndelivered(std::move(frame.bytes));
  }
  for (Frame& frame : late_) hub_.KeepUndelivered(std::move(frame));
  if (kept != 0) {
    VEXA_LOG_AT(hub_.log(), kInfo, (LogContext{id_, user_, "kept"}),
                "%zu messages not acknowledged are kept for its next login", kept);
  }
  // Outbox items the client took are done with; the others stay stored.
  std::vector<uint64_t> taken;
  for (const Ack& ack : acks_) {
    if (ack.offset <= acknowledged) taken.push_back(ack.outbox_id);
  }
  if (!taken.empty()) RemoveDelivered(std::move(taken));
  deferred_.clear();
  unacked_.clear();
  late_.clear();
  acks_.clear();
  pushes_.clear();
  deferred_bytes_ = 0;
  unacked_bytes_ = 0;
  late_bytes_ = 0;
  pushes_bytes_ = 0;
  CountHeld();

  if (!registered_ || !hub_.router().Unregister(user_, this) || hub_.stopping()) return;
  // Still the account's session (not replaced by a newer login): offline.
  const uint32_t user = user_;
  Hub* hub = &hub_;
  hub_.Submit([hub, user](Storage& storage, std::vector<Delivery>&) {
    // A login that followed at once may already have taken the account.
    if (!hub->router().IsOnline(user)) storage.SetOnline(user, false, 0, hub->options().node);
  });
  if (!announced_) return;
  for (const uint32_t contact : contacts_) {
    if (!hub_.router().IsOnline(contact)) continue;
    Delivery delivery;
    delivery.user = contact;
    delivery.frames.push_back(OutFrame{PresenceFrame(false, user)});
    hub_.router().Deliver(std::move(delivery));
  }
}

}  // namespace vexa::server
