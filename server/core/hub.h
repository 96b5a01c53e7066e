// What all sessions share: the options, the committer in front of storage,
// the router between sessions, the login guard, the cache of verified
// credentials, the memory budget, the executor that hashes passwords, the
// clock, the log and the counters of what sessions do. Also the work that
// the committer does on behalf of several sessions at once: the login's
// load, the outbox (what waits for a user) read in parts and turned into
// frames, messages stored within their recipient's bounds, and the delivery
// to online users.
//
// Threads: the accessors from any thread. Functions taking a Storage run on
// the committer thread inside a job, and only read and write storage (what a
// session is to learn they return as deliveries, handed to the router after
// the commit); Dispatch and EnterLogin run there after the commit.
#ifndef VEXA_SERVER_CORE_HUB_H_
#define VEXA_SERVER_CORE_HUB_H_

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/accounts/rules.h"
#include "server/base/clock.h"
#include "server/base/log.h"
#include "server/base/server_metrics.h"
#include "server/cluster/delivery.h"
#include "server/cluster/endpoint.h"
#include "server/cluster/local_router.h"
#include "server/cluster/router.h"
#include "server/core/credential_cache.h"
#include "server/core/frames.h"
#include "server/core/login_guard.h"
#include "server/core/memory_budget.h"
#include "server/core/protocol.h"
#include "server/core/request_cooldown.h"
#include "server/storage/committer.h"
#include "server/storage/storage.h"

namespace vexa::server {

struct ServerOptions {
  uint32_t rate = 1000;   // requests a second per session; 0 turns the limit off
  uint32_t burst = 2000;  // requests a session may send at once
  size_t send_queue_limit = size_t(8) << 20;  // bytes waiting for one client
  // How long after an accepted login the server waits for the client's first
  // request before it pushes what waited for the account (see Session).
  std::chrono::milliseconds push_delay{300};
  std::chrono::seconds login_timeout{30};  // to send an accepted login
  // To send anything at all (a TLS handshake counts); a slow login in
  // progress has the whole login timeout.
  std::chrono::milliseconds first_byte_timeout{5000};
  // Logins whose password is being checked at once; more are refused
  // (status 4) rather than queued, so a flood of logins costs a bounded
  // amount of hashing and memory.
  size_t max_pending_logins = 256;
  LoginGuardOptions login_guard;
  // Passwords verified lately, so that a re-login skips the hash (see
  // CredentialCache); capacity 0 turns it off.
  CredentialCacheOptions credential_cache;
  size_t max_contacts = 10000;        // per account
  size_t max_groups = 1000;           // per account
  size_t max_pending_requests = 100;  // per requester
  // A requester refused by a user may ask that user again after this.
  std::chrono::seconds request_cooldown{3600};
  // What may wait in storage for one recipient, on every path that stores a
  // message; beyond it the message is refused (ChatEvent 5 to its sender).
  size_t max_queued_messages = kMaxQueuedMessages;
  size_t max_queued_bytes = kMaxQueuedBytes;  // of their payloads
  // What a login pushes at a time: the next part of the outbox is read once
  // the part before has been written, so an outbox of any size goes out
  // through a send queue of any size.
  size_t push_part_bytes = 256 * 1024;
  // A client whose TCP acknowledges none of what waits for it for this long
  // is closed as one that does not read.
  std::chrono::milliseconds send_timeout{30000};
  // The bytes of messages the server may hold on their way, all sessions
  // together (see MemoryBudget); 0: no bound.
  size_t memory_budget = size_t(256) << 20;
  // How often the committer asks storage whether another process or node
  // changed the data (its nudge), and how often it looks at every online
  // user's outbox without one.
  std::chrono::milliseconds poll_period{250};
  std::chrono::milliseconds sweep_period{30000};
  // This server's name among those on one database: the users it marks
  // online are marked with it, and cleared by it alone.
  std::string node = kDefaultNode;
};

// Where the push of what waited for an account stands. The order is the
// notices (by outbox id), then the contact requests waiting for an answer
// (all at once, as the notices end), then the messages (by outbox id).
struct PushCursor {
  enum class Phase { kNotices, kMessages, kDone };
  Phase phase = Phase::kNotices;
  uint64_t after = 0;  // the last outbox id pushed in this phase
};

// What an accepted login sends right away and after the push delay.
struct LoginBundle {
  bool abandoned = false;  // the session ended while its login was loading
  bool refused = false;    // the account was disabled or deleted meanwhile
  uint32_t data_version = 0;
  std::vector<uint32_t> contacts;
  OutboxState outbox;            // as the pushes found it
  std::vector<OutFrame> pushes;  // the first part: notices, requests, messages
  PushCursor cursor;             // where the next part starts
};

class Hub {
 public:
  Hub(Committer& committer, asio::any_io_executor hash_executor, Clock& clock, Logger& log,
      const ServerOptions& options);

  Committer& committer() { return committer_; }
  // Where reads that need not follow anything the session wrote go: a
  // committer of their own over a second connection (SetReader), so that
  // they do not wait behind other users' syncs, or else the committer.
  // Which reads go there: a login's password lookup (the session has
  // written nothing yet, and what it reads is changed only by
  // administration commands, whose commits a new read transaction sees).
  // Which stay on the committer: the login's load (it removes stale
  // notices, and registers in commit order so that each later change
  // reaches the session once), the pushes (the same), and the account data
  // (Session/0): its answer must come in commit order with the deliveries
  // of other sessions' changes to the account (a contact added or removed
  // just before), which only the committer gives.
  Committer& reads() { return reader_ != nullptr ? *reader_ : committer_; }
  // Before any session; `reader` outlives the hub.
  void SetReader(Committer* reader) { reader_ = reader; }
  Router& router() { return router_; }
  LoginGuard& login_guard() { return login_guard_; }
  CredentialCache& credential_cache() { return credential_cache_; }
  MemoryBudget& budget() { return budget_; }
  RequestCooldown& request_cooldown() { return request_cooldown_; }
  const asio::any_io_executor& hash_executor() const { return hash_executor_; }
  Clock& clock() { return clock_; }
  Logger& log() { return log_; }
  ServerMetrics& metrics() { return metrics_; }
  const ServerMetrics& metrics() const { return metrics_; }
  const ServerOptions& options() const { return options_; }
  // The options' bounds on one account, for the account rules.
  const accounts::AccountLimits& limits() const { return limits_; }

  uint64_t NextSessionId() { return next_session_id_.fetch_add(1) + 1; }

  // Chat messages taken from clients (sent on or stored), since the start;
  // `vexa-server status` shows their rate. Any thread.
  void CountMessage() { metrics_.messages_taken.Add(); }
  uint64_t messages() const { return metrics_.messages_taken.Value(); }

  // A login's password check begins (false: too many are under way) and
  // ends. Any thread.
  bool StartLogin() {
    if (pending_logins_.fetch_add(1) < options_.max_pending_logins) return true;
    pending_logins_.fetch_sub(1);
    return false;
  }
  void EndLogin() { pending_logins_.fetch_sub(1); }

  // Set while the server shuts down: sessions then end without telling
  // their contacts, and the database is set offline as a whole.
  bool stopping() const { return stopping_.load(); }
  void set_stopping() { stopping_.store(true); }

  // --- On the committer thread, inside a job ---

  // Reads what `user`'s login sends, the operator's broadcasts it has not
  // had put in its outbox first; refused when the account may no longer log
  // in. Storage alone: the session is
  // registered once the load is durable (EnterLogin), so a batch run again
  // after a failure tells no session anything twice, and a login that
  // finally fails takes over from nobody.
  void LoadLogin(Storage& storage, uint32_t user, LoginBundle* bundle);

  // The next part of `user`'s pushes from `cursor` on, about `max_bytes`
  // of frames (at least one when there is one), appended to `frames`; the
  // cursor moves past it. Removes the notices that no longer apply.
  void LoadPushes(Storage& storage, uint32_t user, PushCursor* cursor,
                  std::vector<OutFrame>* frames, size_t max_bytes);

  // The frame of an outbox item as its owner sees it now; nothing when it no
  // longer applies (an update of someone who is no longer a contact).
  std::optional<Frame> OutboxFrame(Storage& storage, const OutboxItem& item);

  // Stores a message for its recipient within the bounds (options); false,
  // storing nothing, when it would pass them.
  bool StoreMessage(Storage& storage, OutboxItem& item);

  // Puts the broadcasts `user` has not had yet into its outbox, each a
  // system message (sender 0); with `deliveries`, each also as a delivery to
  // the user's session.
  void TakeBroadcasts(Storage& storage, uint32_t user, std::vector<Delivery>* deliveries);

  // --- On the committer thread, after a commit ---

  // Hands the deliveries to the router, in their order.
  void Dispatch(std::vector<Delivery>& deliveries);

  // Registers `session` as `user`'s once its login's load is durable (the
  // session it replaces is told so), in commit order, and marks the user
  // online in a later batch. Marks the bundle abandoned, and registers
  // nothing, when the session has ended meanwhile.
  void EnterLogin(uint32_t user, const std::shared_ptr<Endpoint>& session, LoginBundle* bundle);

  // Queues `work` in the committer; once its batch is durable, `committed`
  // runs (what the change does beyond its deliveries, in place before any
  // session learns of it), the deliveries it added go out (in commit order),
  // then `done` runs, all on the committer thread. On failure nothing is
  // delivered and `done` gets false. `held`: the bytes of messages the job
  // holds, counted in the budget until then.
  void Submit(std::function<void(Storage&, std::vector<Delivery>&)> work,
              std::function<void(bool durable)> done = nullptr, size_t held = 0,
              std::function<void()> committed = nullptr);

  // --- From any thread ---

  // `user`'s credentials changed (a new password, the account disabled or
  // deleted): what the server remembers of them goes. The administration's
  // changes call it as they reach the running server.
  void CredentialsChanged(uint32_t user) { credential_cache_.Forget(user); }

  // Queues the committer's periodic job. When storage gives a nudge (another
  // process or node changed the data), or every sweep period without one,
  // its new broadcasts go into the online users' outboxes, each online user
  // whose outbox state differs from the one last seen gets what its outbox
  // holds (a session ignores what it has had), the unlocks stored go to the
  // login throttle, and the sessions of the accounts disabled or deleted
  // are closed, once the job's batch is
  // durable. The first run takes the reference: what is stored by then
  // waits for logins.
  void PollOutbox();

  // Stores a chat message for its recipient's next login (the frame missed
  // the recipient's session as it ended), within the recipient's bounds:
  // past them its sender, if online, gets ChatEvent 5; if storage fails,
  // ChatEvent 6. When the recipient is back online meanwhile, it goes to
  // its new session.
  void KeepUndelivered(Frame frame);
  // The same for a session that holds back the messages for it while it
  // pushes what waited (see Session): stored, never delivered here; `done`
  // runs on the committer thread once it is settled.
  void StoreForLater(Frame frame, std::function<void()> done);

 private:
  Committer& committer_;
  Committer* reader_ = nullptr;
  asio::any_io_executor hash_executor_;
  Clock& clock_;
  Logger& log_;
  const ServerOptions options_;
  const accounts::AccountLimits limits_;
  LocalRouter router_;
  LoginGuard login_guard_;
  CredentialCache credential_cache_;
  MemoryBudget budget_;
  RequestCooldown request_cooldown_;
  ServerMetrics metrics_;
  std::atomic<uint64_t> next_session_id_{0};
  std::atomic<size_t> pending_logins_{0};
  std::atomic<bool> stopping_{false};
  // KeepUndelivered (`deliver`: to the recipient's session if it is back)
  // and StoreForLater.
  void StoreLater(Frame frame, bool deliver, std::function<void()> done);
  // ChatEvent `code` about `recipient` to `sender`'s session, if online: as
  // a delivery of the job, or, with no deliveries, posted at once.
  void TellSender(uint32_t sender, uint32_t code, uint32_t recipient,
                  std::vector<Delivery>* deliveries);

  // Closes the sessions of the accounts a poll found disabled or deleted,
  // and logs each change.
  void ApplyAccountChanges(const std::vector<AccountChange>& changes);

  // PollOutbox's, on the committer thread only: whether the first poll has
  // held, whether a nudge came since a poll last held (a poll whose batch
  // failed looks again at the next), when the last look at every user was,
  // the outbox state of each user registered here as last seen (set by its
  // login, dropped once it is offline at a look), and the last broadcast
  // put into the online users' outboxes.
  bool polled_ = false;
  bool nudged_ = false;
  Clock::TimePoint swept_{};
  std::unordered_map<uint32_t, OutboxState> seen_;
  uint64_t broadcasts_up_to_ = 0;
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_CORE_HUB_H_
