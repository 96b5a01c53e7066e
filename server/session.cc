// The session's state machine: requests in, frames out, and the bookkeeping
// of what it has sent (outbox items are removed from storage once written).
#include "server/session.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "server/protocol.h"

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
      timer_(executor_) {}

Session::~Session() = default;

void Session::Start() {
  VEXA_LOG(hub_.log(), kInfo, "session %llu: connected from %s",
           static_cast<unsigned long long>(id_), link_->peer().c_str());
  timer_.expires_after(hub_.options().login_timeout);
  std::weak_ptr<Session> weak = shared_from_this();
  timer_.async_wait([weak](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->state_ != State::kAwaitingLogin) return;
    self->Close("no login in time", false);
  });
}

bool Session::OnFrame(const PacketHeader& header, const uint8_t* payload, uint32_t length) {
  if (state_ == State::kClosed || closing_) return false;
  if (state_ == State::kLoggingIn) {
    // The link delivers nothing while paused; a frame here is a link fault.
    Refuse(header.mainType, header.subType, "request during the login");
    return false;
  }
  if (!rate_.Take(hub_.clock().Now())) {
    if (++refused_in_a_row_ > hub_.options().burst) {
      Close("flooding", false);
      return false;
    }
    if (state_ == State::kActive && header.mainType == MainType::Chat &&
        header.subType == chat::kMessage) {
      SendNow(ChatEventFrame(kChatRateLimited, length >= 12 ? GetU32(payload + 8) : 0));
    }
    Refuse(header.mainType, header.subType, "rate limit");
    return true;
  }
  refused_in_a_row_ = 0;
  if (state_ == State::kSettling) {
    // The first request after the login ends the settling. Asking for the
    // account data puts the data before the pushes.
    if (header.mainType == MainType::Session && header.subType == session::kAccountData &&
        length == 0) {
      data_first_ = true;  // the push delay no longer ends the settling
      return SendAccountData();
    }
    Activate();
  }
  return Dispatch(header, payload, length);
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
  for (OutFrame& frame : pushes) SendNow(std::move(frame));
  while (!deferred_.empty() && state_ == State::kActive) {
    OutFrame frame = std::move(deferred_.front());
    deferred_.pop_front();
    SendNow(std::move(frame));
  }
  deferred_bytes_ = 0;
  if (state_ == State::kActive && !closing_) SetDirect(true);
}

void Session::SetDirect(bool open) {
  port::MutexLock lock(&direct_mu_);
  direct_open_ = open;
}

void Session::SendNow(const Frame& frame) {
  if (state_ != State::kClosed && !closing_) link_->Send(frame.data(), frame.size());
}

void Session::SendNow(OutFrame frame) {
  const uint64_t end = state_ == State::kClosed || closing_
                           ? 0
                           : link_->Send(frame.bytes.data(), frame.bytes.size());
  if (frame.keep_if_undelivered) {
    if (end == 0) {
      hub_.KeepUndelivered(frame.bytes);
    } else {
      unwritten_.push_back(Unwritten{end, std::move(frame.bytes)});
    }
  } else if (end != 0 && frame.outbox_id != 0) {
    acks_.push_back(Ack{end, frame.outbox_id});
  }
}

void Session::Deliver(OutFrame frame) {
  if (state_ == State::kClosed || closing_) {
    if (frame.keep_if_undelivered) hub_.KeepUndelivered(frame.bytes);
    return;
  }
  if (frame.outbox_id != 0 && !delivered_.insert(frame.outbox_id).second) return;
  if (state_ == State::kActive) {
    SendNow(std::move(frame));
    return;
  }
  deferred_bytes_ += frame.bytes.size();
  deferred_.push_back(std::move(frame));
  if (deferred_bytes_ > hub_.options().send_queue_limit) Close("too much waiting for it", false);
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
  if (delivery.change == Delivery::Change::kContactAdded &&
      hub_.directory().Find(delivery.peer) != nullptr) {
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

bool Session::DeliverChat(Frame frame) {
  {
    port::MutexLock lock(&direct_mu_);
    if (direct_open_ && posted_.load() == 0) {
      const Link::PeerQueued queued = link_->QueueFromPeer(frame.data(), frame.size());
      if (queued.end != 0) {
        direct_unwritten_.push_back(Unwritten{queued.end, std::move(frame)});
        return queued.flush;
      }
      // The link is closing, and OnClosed, still to come, stores what it
      // did not write for the next login: this message goes behind those,
      // never before them.
      direct_unwritten_.push_back(Unwritten{kNeverWritten, std::move(frame)});
      return false;
    }
  }
  PostChat(std::move(frame));
  return false;
}

void Session::FlushDirect() {
  port::MutexLock lock(&direct_mu_);
  const uint64_t written = link_->FlushFromPeer();
  while (!direct_unwritten_.empty() && direct_unwritten_.front().offset <= written) {
    direct_unwritten_.pop_front();
  }
}

void Session::FlushForwarded() {
  for (const std::shared_ptr<Session>& to : forwarded_) to->FlushDirect();
  forwarded_.clear();
  forwarded_bytes_ = 0;
}

void Session::PostChat(Frame frame) {
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->Deliver(OutFrame{std::move(frame), 0, true});
    self->posted_.fetch_sub(1);
  });
}

void Session::PostClose(const char* why) {
  posted_.fetch_add(1);
  asio::post(executor_, [self = shared_from_this(), why] {
    self->Close(why, true);
    self->posted_.fetch_sub(1);
  });
}

void Session::OnWritten(uint64_t total) {
  while (!unwritten_.empty() && unwritten_.front().offset <= total) unwritten_.pop_front();
  {
    port::MutexLock lock(&direct_mu_);
    while (!direct_unwritten_.empty() && direct_unwritten_.front().offset <= total) {
      direct_unwritten_.pop_front();
    }
  }
  std::vector<uint64_t> written;
  while (!acks_.empty() && acks_.front().offset <= total) {
    written.push_back(acks_.front().outbox_id);
    acks_.pop_front();
  }
  if (written.empty()) return;
  // The client has them now: they no longer wait for its next login.
  const uint32_t user = user_;
  Store<bool>([user, written](Storage& storage, bool&,
                              std::vector<Delivery>&) { storage.RemoveOutbox(user, written); },
              [this, written](bool durable, bool&) {
                if (!durable) return;  // stays stored: sent again at the next login
                for (const uint64_t id : written) delivered_.erase(id);
              });
}

void Session::Refuse(uint16_t main_type, uint16_t sub_type, const char* why) {
  // A client that sends nothing but bad requests gets the first ones logged
  // in full, then one line in a thousand.
  ++refusals_;
  if (refusals_ <= 20 || refusals_ % 1000 == 0) {
    VEXA_LOG(hub_.log(), kWarn, "session %llu: user %u: refused %s: %s (%llu refused)",
             static_cast<unsigned long long>(id_), user_, PairName(main_type, sub_type).c_str(),
             why, static_cast<unsigned long long>(refusals_));
  }
}

void Session::FailRequest(uint16_t main_type, uint16_t sub_type) {
  VEXA_LOG(hub_.log(), kError,
           "session %llu: user %u: %s could not be stored and has no refusal: closing",
           static_cast<unsigned long long>(id_), user_, PairName(main_type, sub_type).c_str());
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
  if (state_ != State::kClosed && !closing_) link_->Resume();
}

void Session::OnClosed(const char* why) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  closed_.store(true);
  FlushForwarded();
  timer_.cancel();
  VEXA_LOG(hub_.log(), kInfo, "session %llu: user %u: closed (%s)",
           static_cast<unsigned long long>(id_), user_,
           close_reason_ != nullptr ? close_reason_ : why);

  // Chat messages that were to go straight through wait for the next login,
  // in the order they had on the way: those queued on the link (from this
  // thread and from their senders' threads), then those held back.
  std::deque<Unwritten> direct;
  {
    port::MutexLock lock(&direct_mu_);
    direct_open_ = false;
    direct.swap(direct_unwritten_);
  }
  std::vector<Unwritten> queued;
  std::merge(std::make_move_iterator(unwritten_.begin()), std::make_move_iterator(unwritten_.end()),
             std::make_move_iterator(direct.begin()), std::make_move_iterator(direct.end()),
             std::back_inserter(queued),
             [](const Unwritten& a, const Unwritten& b) { return a.offset < b.offset; });
  for (Unwritten& unwritten : queued) hub_.KeepUndelivered(unwritten.frame);
  for (OutFrame& frame : deferred_) {
    if (frame.keep_if_undelivered) hub_.KeepUndelivered(frame.bytes);
  }
  deferred_.clear();
  unwritten_.clear();
  pushes_.clear();

  if (!registered_ || !hub_.directory().Remove(user_, this) || hub_.stopping()) return;
  // Still the account's session (not replaced by a newer login): offline.
  const uint32_t user = user_;
  Hub* hub = &hub_;
  hub_.Submit([hub, user](Storage& storage, std::vector<Delivery>&) {
    // A login that followed at once may already have taken the account.
    if (hub->directory().Find(user) == nullptr) storage.SetOnline(user, false, 0);
  });
  if (!announced_) return;
  for (const uint32_t contact : contacts_) {
    if (auto session = hub_.directory().Find(contact)) {
      Delivery delivery;
      delivery.to = session;
      delivery.frames.push_back(OutFrame{PresenceFrame(false, user)});
      session->Post(std::move(delivery));
    }
  }
}

}  // namespace vexa::server
