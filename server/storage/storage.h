// What the server keeps, as the protocol needs it: users with their profiles
// and password hashes, each owner's contacts and groups, pending contact
// requests, the outbox of what waits for a user's next session (messages and
// notices), each account's data version and whether it may log in, the
// operator's broadcasts, and the administration changes on their way to a
// running server. A backend implements it; the
// protocol code knows nothing of how it is stored.
//
// Threads: an object is used by one thread at a time (the server's committer
// thread, or an administration command). Failures of the backend (a full or
// broken disk, a locked file past the wait) throw StorageError; results such
// as "no such user" are return values.
//
// Units of work: every change belongs to a batch. Between BeginBatch and
// CommitBatch the changes are visible to later calls; CommitBatch returns
// once all of them are durable, and a failed batch leaves none of them. Inside
// a batch, BeginStep/EndStep bracket one request's changes so that UndoStep
// takes back that request alone; after a failure of the backend it may have
// lost the whole batch instead (SQLite may roll back the transaction on a
// full disk), which UndoStep reports. Outside a batch each call is a batch of
// its own.
//
// Fine and coarse operations: the fine ones each read or write one thing;
// the coarse ones (LoadLogin, StoreMessage, AskContact, AnswerRequest,
// RemoveContactPair, RaiseDataVersion) are what one request does to storage,
// with default implementations here built from the fine ones. A backend in
// the same process keeps the defaults; a networked one overrides each with
// one round trip, doing the same checks and writes as the default, in one
// statement or one pipeline. Their parameters carry every rule of the
// protocol (bounds, the notices to queue); a backend adds none of its own.
//
// Writers at once: one server has one committer, but a networked backend
// may run jobs on several connections (lanes) and several servers (nodes)
// share one database, so no operation may rely on being the only writer.
// A check and the write it guards are one statement where they concern one
// row (AddGroup takes and raises the next id in one UPDATE; a queue bound is
// a conditional write on the owner's counters). Where two accounts change
// together (AnswerRequest, RemoveContactPair) the operation first locks both
// users' rows, the lower id first, so two of them on the same pair wait for
// each other rather than deadlock; a lock wait is bounded (PostgreSQL's
// lock_timeout) and a step that still fails as a deadlock or serialization
// failure is run again like any failed step. Row locks in that fixed order
// are chosen over serializable transactions retried: a batch holds the jobs
// of many sessions, and a serialization failure at its commit would undo
// and run again all of them, where a lock only makes the one conflicting
// job wait. SQLite has one writer at a time and needs none of it.
//
// Changes made elsewhere: administration commands (other processes) and,
// later, other nodes write to the same database. The server learns of them
// through TakeNudge, a nudge rather than the data, and then compares each
// online user's OutboxState with the one it last saw; it also does so now
// and then without a nudge, so that a lost nudge only delays a change.
// Nothing relies on outbox ids growing in commit order: with writers at
// once an id taken first may be committed last.
#ifndef VEXA_SERVER_STORAGE_STORAGE_H_
#define VEXA_SERVER_STORAGE_STORAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexa/records.h"

namespace vexa::server {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A password as stored: PBKDF2-HMAC-SHA256 over the password with the salt.
struct PasswordRecord {
  uint32_t iterations = 0;
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> hash{};
};

// One line of `vexa-server user list`.
struct UserSummary {
  ProfileInfo profile;  // profile.userId is the user's id
  uint32_t data_version = 0;
  uint32_t contacts = 0;
  bool online = false;
  uint32_t session_value = 0;  // the last Session/1 value of the current session
  uint32_t relay_value = 0;    // the last Relay/1 value of the current session
  int64_t last_login = 0;      // seconds since 1970, 0 for never
};

// The owner's side of a contact: the head of the UserRecord it is sent as.
struct ContactHead {
  uint32_t since = 0;  // when the two became contacts, seconds since 1970
  std::string remark;  // the owner's remark, at most 31 bytes
  int32_t group = 0;   // the owner's group, 0 for the default group
};

// What waits for a user: a message, or a notice of a change made while the
// user may have had no session.
enum class OutboxKind : uint32_t {
  kMessage = 1,  // body: the Chat/0 payload as the recipient gets it
  kAnswer = 2,   // peer answered the owner's contact request: code, body the text
  kUpdate = 3,   // peer's record as the owner's contact changed (made, or a new profile)
  kRemoved = 4,  // peer removed the owner from its contacts
};

struct OutboxItem {
  uint64_t id = 0;  // assigned when stored; increasing in the order of storing
  uint32_t owner = 0;
  OutboxKind kind = OutboxKind::kMessage;
  uint32_t peer = 0;
  uint32_t code = 0;
  std::string body;
};

// What an owner's outbox holds, as compared between two looks: any item
// stored or removed changes it.
struct OutboxState {
  uint64_t items = 0;
  uint64_t last_id = 0;
  uint64_t id_sum = 0;
  bool operator==(const OutboxState&) const = default;
};

// The node name of a server that runs alone on its database.
inline constexpr const char* kDefaultNode = "local";

// Every owner's stored messages together (kind 1 of the outbox) and the
// bytes of their bodies.
struct OutboxTotals {
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

// An administrator's unlock, on its way to a running server's login
// throttle (which lives in that server's memory): an account (user != 0),
// an address (not empty), or both.
struct ThrottleClear {
  uint64_t id = 0;  // assigned when stored
  uint32_t user = 0;
  std::string address;
};

// What may wait for one recipient: its stored messages, and the bytes of
// their bodies.
struct QueueBounds {
  size_t messages = 0;
  size_t bytes = 0;
};

// What a login reads before its pushes.
struct LoginAccount {
  uint32_t data_version = 0;
  std::vector<uint32_t> contacts;  // by peer id
  OutboxState outbox;              // as the login's pushes find it
};

// A contact request as AskContact stores it.
struct AskResult {
  enum class Outcome {
    kPassedOn,        // stored: the target is to be told (`requester` is set)
    kRepeated,        // the same request waits already: stored once
    kNoSuchUser,      // no target
    kAlreadyContact,  // the two are contacts
    kTooMany,         // the requester has `max_pending` requests waiting
  };
  Outcome outcome = Outcome::kPassedOn;
  ProfileInfo requester{};  // the requester's profile, with kPassedOn
};

// The answer to a contact request, with the notices each outcome stores.
struct ContactAnswer {
  uint32_t answerer = 0;
  uint32_t requester = 0;
  bool accept = false;
  ContactHead head;              // both sides' new entry
  size_t max_contacts = 0;       // on either side
  OutboxItem refused;            // stored when !accept
  OutboxItem full;               // stored when either list is full
  std::vector<OutboxItem> made;  // stored, in order, when the contact is made
};

struct AnswerResult {
  enum class Outcome {
    kNoSuchRequest,   // nothing waited: nothing changes
    kRefused,         // the request is gone, `refused` stored
    kAlreadyContact,  // the requests are gone, nothing else
    kNoSuchUser,      // the requests are gone, nothing else
    kListFull,        // the requests are gone, `full` stored
    kMade,            // both sides hold the contact, both data versions rose, `made` stored
  };
  Outcome outcome = Outcome::kNoSuchRequest;
  std::vector<OutboxItem> stored;  // what was stored, with its ids, in order
};

// An administrator's change to an account, on its way to a running server:
// every kind also means that what the server may keep of the account's
// credentials (its password, whether it may log in) is stale.
enum class AccountChangeKind : uint32_t {
  kCredentials = 1,  // a new password
  kDisabled = 2,     // may no longer log in: a session is closed (ChatEvent 112)
  kEnabled = 3,      // may log in again
  kDeleted = 4,      // gone: a session is closed (ChatEvent 112)
};

struct AccountChange {
  uint64_t id = 0;  // assigned when stored
  uint32_t user = 0;
  AccountChangeKind kind = AccountChangeKind::kCredentials;
};

// A system message from the operator to every user: stored once, and handed
// to each account at its next login (or at once to an online one) as an
// item of its own outbox.
struct Broadcast {
  uint64_t id = 0;   // assigned when stored; increasing
  std::string text;  // GBK, the chat text without its NUL
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Units of work (see the top of this file).
  virtual void BeginBatch() = 0;
  virtual void CommitBatch() = 0;
  virtual void AbortBatch() noexcept = 0;
  virtual void BeginStep() = 0;
  virtual void EndStep() = 0;
  // False when the batch is lost as a whole: every change since BeginBatch
  // is gone and the caller must end the batch with AbortBatch.
  virtual bool UndoStep() noexcept = 0;

  // Users. AddUser is false when the id is taken.
  virtual bool AddUser(const ProfileInfo& profile, const PasswordRecord& password) = 0;
  virtual std::optional<PasswordRecord> FindPassword(uint32_t user) = 0;
  virtual bool SetPassword(uint32_t user, const PasswordRecord& password) = 0;
  virtual std::optional<ProfileInfo> FindProfile(uint32_t user) = 0;
  virtual bool SetProfile(const ProfileInfo& profile) = 0;
  virtual std::vector<UserSummary> ListUsers() = 0;  // by id
  // Whether the user exists and is not disabled.
  virtual bool MayLogIn(uint32_t user) = 0;
  // False when there is no such user.
  virtual bool SetDisabled(uint32_t user, bool disabled) = 0;
  // Removes the user and everything of it: its row, its contacts on its own
  // side and on every other account's, its groups, the contact requests it
  // made or waits on, and its outbox. The caller tells the other accounts
  // (see admin.h). False when there is no such user.
  virtual bool RemoveUser(uint32_t user) = 0;

  // The account's data version: raised on every change to its contacts, its
  // groups or its profile. 0 for an unknown user; SetDataVersion of an
  // unknown user changes nothing.
  virtual uint32_t DataVersion(uint32_t user) = 0;
  virtual void SetDataVersion(uint32_t user, uint32_t version) = 0;

  // Session state, for `user list`. SetOnline(true) marks the user online on
  // `node` and clears the values; SetOnline(false) marks it offline only if
  // it was online on `node` (a newer session elsewhere keeps its mark).
  virtual void SetOnline(uint32_t user, bool online, int64_t now, const std::string& node) = 0;
  virtual void SetSessionValue(uint32_t user, uint32_t value) = 0;
  virtual void SetRelayValue(uint32_t user, uint32_t value) = 0;
  // Every user online on `node` offline: at its start and at its stop.
  virtual void ClearOnline(const std::string& node) = 0;

  // Contacts of an owner. Each contact exists once per side: a contact of two
  // users is two entries, one per owner.
  virtual std::optional<ContactHead> FindContact(uint32_t owner, uint32_t peer) = 0;
  virtual std::vector<UserRecord> ListContacts(uint32_t owner) = 0;  // by peer id
  virtual std::vector<uint32_t> ListContactIds(uint32_t owner) = 0;  // by peer id
  virtual size_t CountContacts(uint32_t owner) = 0;
  virtual void AddContact(uint32_t owner, uint32_t peer, const ContactHead& head) = 0;
  virtual bool RemoveContact(uint32_t owner, uint32_t peer) = 0;
  virtual bool SetRemark(uint32_t owner, uint32_t peer, const std::string& remark) = 0;
  virtual bool SetContactGroup(uint32_t owner, uint32_t peer, int32_t group) = 0;
  virtual bool GroupHasContacts(uint32_t owner, int32_t group) = 0;

  // Groups of an owner, with ids it never reuses (1 and up). AddGroup returns
  // the new id, or nothing when the owner is unknown or the next id would
  // pass `last_id`; the next id is taken and raised in one step, so that
  // writers at once never hand out one id twice.
  virtual std::vector<SubGroupInfo> ListGroups(uint32_t owner) = 0;  // by id
  virtual std::optional<int32_t> AddGroup(uint32_t owner, const std::string& name,
                                          int32_t last_id) = 0;
  virtual bool GroupExists(uint32_t owner, int32_t group) = 0;
  virtual bool GroupNameTaken(uint32_t owner, const std::string& name) = 0;
  virtual bool RenameGroup(uint32_t owner, int32_t group, const std::string& name) = 0;
  virtual bool RemoveGroup(uint32_t owner, int32_t group) = 0;
  virtual size_t CountGroups(uint32_t owner) = 0;

  // Contact requests waiting for the target's answer. AddRequest is false
  // when the same request already waits.
  virtual bool AddRequest(uint32_t requester, uint32_t target, int64_t now) = 0;
  virtual bool HasRequest(uint32_t requester, uint32_t target) = 0;
  virtual bool RemoveRequest(uint32_t requester, uint32_t target) = 0;
  virtual std::vector<uint32_t> ListRequestsTo(uint32_t target) = 0;  // oldest first
  virtual size_t CountRequestsFrom(uint32_t requester) = 0;

  // The outbox. AddOutbox fills in the item's id and returns it.
  virtual uint64_t AddOutbox(OutboxItem& item) = 0;
  virtual std::vector<OutboxItem> ListOutbox(uint32_t owner) = 0;  // by id
  virtual OutboxState ReadOutboxState(uint32_t owner) = 0;
  // Part of an owner's outbox, by id: the items after `after` that are
  // messages (`messages`) or notices (the other kinds), at most `max_items`,
  // ending with the one whose body brings the part to `max_bytes` (so at
  // least one when there is one).
  virtual std::vector<OutboxItem> ListOutboxPage(uint32_t owner, uint64_t after, bool messages,
                                                 size_t max_items, size_t max_bytes) = 0;
  virtual void RemoveOutbox(uint32_t owner, const std::vector<uint64_t>& ids) = 0;
  // Removes everything that waits for the owner; returns how many items.
  virtual size_t ClearOutbox(uint32_t owner) = 0;
  // The owner's stored messages and the bytes of their bodies: each read in
  // constant time, since one is checked before every message stored.
  virtual size_t CountOutboxMessages(uint32_t owner) = 0;
  virtual size_t OutboxMessageBytes(uint32_t owner) = 0;
  // The same for all owners together, from the per-owner figures, never
  // from the messages. The default adds up every user's figures (one read
  // per user); a backend that keeps the figures in a table overrides it
  // with one read over that table.
  virtual OutboxTotals TotalOutboxMessages();

  // The change feed (see the top of this file): true when another process or
  // node may have changed the data since the last call. It may be true for
  // changes of no interest, and a backend whose nudges can be lost (a
  // dropped connection) may miss one. The first call only takes the
  // reference.
  virtual bool TakeNudge() = 0;

  // Unlocks waiting for the server. AddThrottleClear fills in the id;
  // TakeThrottleClears returns them oldest first and removes them.
  virtual uint64_t AddThrottleClear(ThrottleClear& clear) = 0;
  virtual std::vector<ThrottleClear> TakeThrottleClears() = 0;

  // Account changes waiting for the server, as the unlocks above.
  virtual uint64_t AddAccountChange(AccountChange& change) = 0;
  virtual std::vector<AccountChange> TakeAccountChanges() = 0;

  // Broadcasts. A user added later gets none of those stored before it.
  // TakeBroadcasts returns, oldest first, the ones the user has not yet been
  // given and marks them given: the caller puts them in the user's outbox in
  // the same batch.
  virtual uint64_t AddBroadcast(Broadcast& broadcast) = 0;
  virtual uint64_t LastBroadcastId() = 0;
  virtual std::vector<Broadcast> TakeBroadcasts(uint32_t user) = 0;

  // --- Coarse operations (see the top of this file) ---

  // The data version plus one, wrapping at 32 bits as the wire carries it.
  virtual void RaiseDataVersion(uint32_t user);

  // Locks the rows of users `first` and `second` (first < second) until the
  // batch ends, so that what follows reads and writes both accounts alone
  // (see the top of this file). A backend with one writer at a time does
  // nothing.
  virtual void LockUsers(uint32_t first, uint32_t second);

  // The data version, the contact ids and the outbox state of `user`.
  virtual LoginAccount LoadLogin(uint32_t user);

  // Stores a message (item.kind is kMessage) for item.owner unless that
  // would pass `bounds` (then false, storing nothing).
  virtual bool StoreMessage(OutboxItem& item, const QueueBounds& bounds);

  // A contact request from `requester` to `target`, unless the target is
  // unknown or already a contact, or the requester has `max_pending`
  // others waiting.
  virtual AskResult AskContact(uint32_t requester, uint32_t target, size_t max_pending,
                               int64_t now);

  // Takes the answerer's request from the requester (and one the other way,
  // when accepted) and acts as AnswerResult says.
  virtual AnswerResult AnswerRequest(ContactAnswer& answer);

  // Removes the contact from both sides, raises both data versions and
  // stores `notice` (its id filled in); false, changing nothing, when
  // `owner` has no contact `peer`.
  virtual bool RemoveContactPair(uint32_t owner, uint32_t peer, OutboxItem& notice);
};

}  // namespace vexa::server

#endif  // VEXA_SERVER_STORAGE_STORAGE_H_
