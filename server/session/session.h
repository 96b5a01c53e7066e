// One client connection's protocol state: the login, then the requests of
// the logged-in user, each refused or carried out, and the frames that other
// sessions and the committer deliver to it.
//
// States: awaiting login -> logging in (reading paused while the password is
// checked and the account loaded) -> settling -> active -> closed.
// Settling: the login reply has gone out; what waited for the account
// (notices, contact requests, messages) is held back until the client's first
// request or until the push delay passes. A client that has no local files
// asks for the account data at once, so it gets the account data first and
// the pushed messages find their senders in its contact table; a client with
// its files asks for nothing and gets the pushes after the delay. Frames from
// other sessions wait behind the pushes, so everything arrives in order.
//
// Draining: an outbox bigger than one part (push_part_bytes) goes out a part
// at a time, the next read once the one before is written, so that it never
// fills the send queue. Meanwhile the chat messages that come for the
// session are stored behind it rather than sent, and the notices and
// messages that the committer delivers are left to the parts still to come;
// once the outbox is empty, messages go straight through again.
//
// Delivery: a frame that matters (a chat message, an outbox item) is kept
// until the client's TCP has acknowledged it, not merely until it has been
// written into the socket. When the session ends, the chat messages not
// acknowledged are stored for the next login in their order (behind the
// ones that waited before them, ahead of any that come later), and outbox
// items not acknowledged stay stored. What is lost is only what the client's
// kernel took and its program never read.
//
// Threads: everything runs on the link's executor. The Post functions may be
// called from any thread; they hop onto it. DeliverChat may be called from
// any thread too, and hops only where it must (see there).
#ifndef VEXA_SERVER_SESSION_SESSION_H_
#define VEXA_SERVER_SESSION_SESSION_H_

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "port/mutex.h"
#include "server/cluster/endpoint.h"
#include "server/cluster/router.h"
#include "server/core/hub.h"
#include "server/session/client_link.h"
#include "server/session/frame_spool.h"
#include "server/session/rate_limiter.h"
#include "vexa/packet.h"

namespace vexa::server {

class Session : public Endpoint, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Create(Hub& hub, std::shared_ptr<Link> link);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- Called by the link, on its executor ---
  void Start();  // arms the login timeout
  // One request. False pauses the reading: the link holds the rest of the
  // stream until the session calls Resume.
  bool OnFrame(const PacketHeader& header, const uint8_t* payload, uint32_t length);
  // After the frames of one read: writes the chat messages that they
  // forwarded to other sessions straight to those (see DeliverChat).
  void FlushForwarded();
  // `written` bytes of the link's stream have been written, of which the
  // client's TCP has acknowledged `acknowledged` (see client_link.h).
  void OnWritten(uint64_t written, uint64_t acknowledged);
  // The end, with the bytes acknowledged by then.
  void OnClosed(const char* why, uint64_t acknowledged);

  // --- From any thread ---
  void Post(Delivery delivery) override;
  // A chat message straight from its sender's session, on the sender's
  // thread. While this session is active and nothing posted to it is still
  // on its way, the frame is queued on the link from the caller's thread
  // (Link::QueueFromPeer), so that this session's thread need not wake for
  // it; otherwise it is posted (PostChat), and so never overtakes what was
  // posted before it (the sender's earlier messages, the notice that made
  // the sender a contact). True when the caller then owes this session a
  // FlushDirect, after the rest of its read. One or more whole frames,
  // copied.
  bool DeliverChat(const uint8_t* frames, size_t size) override;
  // Writes what DeliverChat queued (Link::FlushFromPeer).
  void FlushDirect() override;
  void PostChat(Frame frame);
  // Made to end from outside: the client is told why (ChatEvent 110, 111 or
  // 112; a login still loading gets its reply first), then it is closed.
  void PostEnd(CloseReason why) override;

  uint64_t id() const { return id_; }
  // The logged-in user, 0 before the login; on the link's executor.
  uint32_t user() const { return user_; }
  bool closed() const override { return closed_.load(); }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  enum class State { kAwaitingLogin, kLoggingIn, kSettling, kActive, kClosed };

  Session(Hub& hub, std::shared_ptr<Link> link);

  // session.cc: the state machine, output and bookkeeping.
  bool Dispatch(const PacketHeader& header, const uint8_t* payload, uint32_t length);
  void Activate();
  void Deliver(OutFrame frame);
  void SendNow(const Frame& frame);
  // At the debug level, the type and size of a frame going out (`how`
  // says more, or is ""). Any thread: reads only id_ and user_.
  void LogOut(const uint8_t* frame, size_t size, const char* how) const;
  // Returns where the frame ends on the link, or 0 when it was not queued
  // (a frame to keep is then kept for OnClosed, or stored after it).
  uint64_t SendNow(OutFrame frame);
  void Apply(Delivery& delivery);
  void End(CloseReason why);
  // The ChatEvent of `why` to the client, then the close after it.
  void SendEndAndClose(CloseReason why);
  // Settling: holds a frame back until the pushes are out.
  void Defer(OutFrame frame);

  // The drain (see the top of the file).
  bool PushedLater(const OutFrame& frame) const;
  void SendPart(std::vector<OutFrame> frames);
  void MaybeLoadPart();
  void LoadPart();
  void EndDrain();
  // Starts the drain for messages that come now: those held back while
  // settling are stored instead, in their order.
  void DrainFromHere();
  // A chat message for this session, stored behind what waits.
  void StoreIncoming(Frame frame);
  // Outbox items the client has taken, removed from storage.
  void RemoveDelivered(std::vector<uint64_t> ids);
  // Forgets the frames DeliverChat queued up to `acknowledged`.
  void ReleaseDirectLocked(uint64_t acknowledged) REQUIRES(direct_mu_);
  void Refuse(uint16_t main_type, uint16_t sub_type, const char* why);
  // A request the storage could not carry out, of a kind the protocol has
  // no refusal for: logged, and the session closed (after what was already
  // queued), so that the client learns of it rather than waiting forever.
  void FailRequest(uint16_t main_type, uint16_t sub_type);
  void Close(const char* why, bool flush);
  void SetDirect(bool open) EXCLUDES(direct_mu_);
  // The end of a pause a request asked for (its handler returned false).
  void ResumeReading();
  // Stops reading until the memory budget has room again.
  void WaitForBudget();
  // What this session holds counted in the budget, after a change.
  void CountHeld();
  // Runs `work` in the committer and `then` back on this session's thread
  // with the result. The work only reads and writes storage; the deliveries
  // it adds reach their sessions through the router after the commit, in
  // commit order, before `then` runs. The result starts afresh each time
  // the committer runs the work (see Committer). `held`: the bytes of
  // messages the work holds (see Hub::Submit). `committed`, if given, runs
  // on the committer thread once the work is durable, in commit order and
  // before its deliveries go out: what the change does beyond them.
  template <typename Result>
  void Store(std::function<void(Storage&, Result&, std::vector<Delivery>&)> work,
             std::function<void(bool durable, Result&)> then, size_t held = 0,
             std::function<void(Result&)> committed = nullptr);

  // handlers_account.cc: Account/1, the login.
  bool HandleAccount(uint16_t sub_type, const uint8_t* payload, uint32_t length);
  bool HandleLogin(const uint8_t* payload, uint32_t length);
  // `disabled`: the password matched an account that may not log in.
  void FinishLogin(uint32_t user, bool password_ok, bool disabled, bool storage_ok);
  void LoginLoaded(uint32_t user, bool durable, LoginBundle& bundle);
  void RefuseLogin(uint32_t user, uint32_t status, const char* why);

  // handlers_session.cc: Session/0 (the account data) and Session/1.
  bool HandleSession(uint16_t sub_type, const uint8_t* payload, uint32_t length);
  bool SendAccountData();

  // handlers_contact.cc: Contact/0 to Contact/8.
  bool HandleContact(uint16_t sub_type, const uint8_t* payload, uint32_t length);
  bool AskContact(const uint8_t* payload, uint32_t length);
  bool AnswerRequest(const uint8_t* payload, uint32_t length);
  bool SetRemark(const uint8_t* payload, uint32_t length);
  bool RemoveContact(const uint8_t* payload, uint32_t length);
  bool CreateGroup(const uint8_t* payload, uint32_t length);
  bool RenameGroup(const uint8_t* payload, uint32_t length);
  bool DeleteGroup(const uint8_t* payload, uint32_t length);
  bool MoveContact(const uint8_t* payload, uint32_t length);
  // A change to the account's groups or contacts that answers nothing but
  // through its deliveries: `work` returns null, or the reason it refused,
  // which is logged. With `barrier`, no further request is read until the
  // change is durable. `made`, if given, runs on the committer thread once a
  // change the work made (returned null for) is durable. Returns what the
  // handler returns.
  using ChangeWork = std::function<const char*(Storage&, std::vector<Delivery>&)>;
  bool StoreChange(uint16_t sub_type, ChangeWork work, bool barrier = false,
                   std::function<void()> made = nullptr);

  // handlers_chat.cc: Chat/0.
  bool HandleChat(uint16_t sub_type, const uint8_t* payload, uint32_t length);
  void QueueChat(uint32_t recipient, Frame frame);

  // handlers_relay.cc: Relay/0 and Relay/1.
  bool HandleRelay(uint16_t sub_type, const uint8_t* payload, uint32_t length);

  Hub& hub_;
  std::shared_ptr<Link> link_;  // kept to the end: the link holds no reference back once closed
  const asio::any_io_executor executor_;
  const uint64_t id_;
  State state_ = State::kAwaitingLogin;
  std::atomic<bool> closed_{false};
  bool closing_ = false;  // Close was called; OnClosed follows
  const char* close_reason_ = nullptr;
  uint32_t user_ = 0;  // the account, from the accepted login on
  uint32_t client_version_ = 0;
  // The login's password was found in the credential cache (for the log).
  bool password_remembered_ = false;
  bool registered_ = false;  // the login has been sent to the committer to register
  // Why the session is to end, told while its login was loading: a newer
  // login took over, or the operator's close.
  std::optional<CloseReason> end_;
  bool announced_ = false;   // contacts were told that the user is online
  bool data_first_ = false;  // settling ends with the account data, not the delay
  std::unordered_set<uint32_t> contacts_;
  RateLimiter rate_;
  // The time the rate limit reads for the frames of one read: taken at the
  // first of them, dropped at FlushForwarded (the end of the read), so the
  // clock is read once a read rather than once a frame.
  bool read_time_valid_ = false;
  Clock::TimePoint read_time_{};
  // Why reading is paused: a request being carried out, the budget spent.
  bool request_paused_ = false;
  bool budget_paused_ = false;
  uint32_t refused_in_a_row_ = 0;
  uint64_t refusals_ = 0;

  // Settling: what the login holds back, and what arrives meanwhile.
  std::vector<OutFrame> pushes_;
  std::deque<OutFrame> deferred_;
  size_t deferred_bytes_ = 0;
  // Chat messages held back while settling beyond this many bytes start the
  // drain: they go to storage instead of memory.
  static constexpr size_t kDeferredChat = 1 << 20;
  asio::steady_timer timer_;  // the login timeout, then the push delay

  // The drain: where the pushes stand, the end of the part sent last, the
  // messages for this session on their way to storage.
  PushCursor push_cursor_;
  bool draining_ = false;
  bool part_loading_ = false;
  uint64_t push_end_ = 0;
  uint64_t written_ = 0;  // bytes written, as OnWritten last told
  size_t storing_ = 0;

  // Outbox items sent and not yet acknowledged: removed from storage then.
  struct Ack {
    uint64_t offset;
    uint64_t outbox_id;
  };
  std::deque<Ack> acks_;
  std::unordered_set<uint64_t> delivered_;  // outbox ids this session has sent
  // Chat messages queued on the link and not yet acknowledged: stored for
  // the next login if the session ends first.
  struct Unacknowledged {
    uint64_t offset;
    Frame frame;
  };
  // The offset of a frame the link refused: it stays until OnClosed.
  static constexpr uint64_t kNeverWritten = UINT64_MAX;
  std::deque<Unacknowledged> unacked_;
  // Chat messages that came once the session was closing: stored after the
  // others at OnClosed.
  std::vector<Frame> late_;
  size_t late_bytes_ = 0;
  // In the budget: what this thread keeps (unacked_), what it holds back
  // (pushes_, deferred_, late_); the direct frames have theirs below.
  size_t unacked_bytes_ = 0;
  size_t pushes_bytes_ = 0;
  BudgetShare kept_share_;
  BudgetShare held_share_;

  // What this session's read sent straight on and still owes a write
  // (FlushForwarded), kept by the router.
  std::unique_ptr<ChatBatch> forwarded_;
  size_t forwarded_bytes_ = 0;  // forwarded since the last FlushForwarded
  Frame chat_frame_;            // each forwarded message is built here, the buffer reused
  static constexpr size_t kForwardedWrite = 16 * 1024;

  // DeliverChat: whether frames may go straight to the link (active, not
  // draining, not closing), and the frames it queued there that are not yet
  // acknowledged, with their bytes. Taken by other sessions' threads, around
  // one call into the link, and always before the link's own lock.
  port::Mutex direct_mu_;
  bool direct_open_ GUARDED_BY(direct_mu_) = false;
  FrameSpool direct_unacked_ GUARDED_BY(direct_mu_);
  size_t direct_bytes_ GUARDED_BY(direct_mu_) = 0;
  BudgetShare direct_share_ GUARDED_BY(direct_mu_);
  // FlushDirect asks the link what was acknowledged (a system call) only
  // once the frames kept pass kMeasureAbove bytes, and then again only once
  // kMeasureStep more have come since it last asked (a busy recipient's
  // frames come faster than its client acknowledges them: asking at every
  // flush would cost a system call per read of every sender); the link's
  // thread asks after its own writes and now and then (see Connection).
  static constexpr size_t kMeasureAbove = 32 * 1024;
  static constexpr size_t kMeasureStep = 16 * 1024;
  size_t direct_measured_ GUARDED_BY(direct_mu_) = 0;  // direct_bytes_ when it last asked
  // Functions posted to the executor by Post, PostChat and PostClose that
  // have not yet run.
  std::atomic<uint64_t> posted_{0};
};

template <typename Result>
void Session::Store(std::function<void(Storage&, Result&, std::vector<Delivery>&)> work,
                    std::function<void(bool durable, Result&)> then, size_t held,
                    std::function<void(Result&)> committed) {
  auto result = std::make_shared<Result>();
  auto self = shared_from_this();
  hub_.Submit(
      [result, work = std::move(work)](Storage& storage, std::vector<Delivery>& deliveries) {
        *result = Result{};
        work(storage, *result, deliveries);
      },
      [self, result, then = std::move(then)](bool durable) {
        asio::post(self->executor_, [self, result, durable, then] { then(durable, *result); });
      },
      held,
      committed == nullptr ? std::function<void()>()
                           : [result, committed = std::move(committed)] { committed(*result); });
}

}  // namespace vexa::server

#endif  // VEXA_SERVER_SESSION_SESSION_H_
