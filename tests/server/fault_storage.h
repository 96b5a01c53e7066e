// Storage for tests that must see or break the committer's batches: a
// wrapper that forwards every fine call to another Storage (in the manner of
// an Env wrapper; the coarse ones keep their defaults, built from the fine
// ones through the wrapper, so that a fault in a fine one reaches them), and a fault-injecting one
// that counts batches and fails the next commit, every use, or the batches that store for one user
// (as a disk too full for that user's messages fails them) or load one user's login, on request.
#ifndef VEXA_TESTS_SERVER_FAULT_STORAGE_H_
#define VEXA_TESTS_SERVER_FAULT_STORAGE_H_

#include <atomic>

#include "server/storage/storage.h"

namespace vexa::server::testing {

class StorageWrapper : public Storage {
 public:
  explicit StorageWrapper(Storage* target) : target_(target) {}

  void BeginBatch() override { target_->BeginBatch(); }
  void CommitBatch() override { target_->CommitBatch(); }
  void AbortBatch() noexcept override { target_->AbortBatch(); }
  void BeginStep() override { target_->BeginStep(); }
  void EndStep() override { target_->EndStep(); }
  bool UndoStep() noexcept override { return target_->UndoStep(); }
  bool AddUser(const ProfileInfo& profile, const PasswordRecord& password) override {
    return target_->AddUser(profile, password);
  }
  std::optional<PasswordRecord> FindPassword(uint32_t user) override {
    return target_->FindPassword(user);
  }
  bool SetPassword(uint32_t user, const PasswordRecord& password) override {
    return target_->SetPassword(user, password);
  }
  std::optional<ProfileInfo> FindProfile(uint32_t user) override {
    return target_->FindProfile(user);
  }
  bool SetProfile(const ProfileInfo& profile) override { return target_->SetProfile(profile); }
  std::vector<UserSummary> ListUsers() override { return target_->ListUsers(); }
  bool MayLogIn(uint32_t user) override { return target_->MayLogIn(user); }
  bool SetDisabled(uint32_t user, bool disabled) override {
    return target_->SetDisabled(user, disabled);
  }
  bool RemoveUser(uint32_t user) override { return target_->RemoveUser(user); }
  uint32_t DataVersion(uint32_t user) override { return target_->DataVersion(user); }
  void SetDataVersion(uint32_t user, uint32_t version) override {
    target_->SetDataVersion(user, version);
  }
  void SetOnline(uint32_t user, bool online, int64_t now, const std::string& node) override {
    target_->SetOnline(user, online, now, node);
  }
  void SetSessionValue(uint32_t user, uint32_t value) override {
    target_->SetSessionValue(user, value);
  }
  void SetRelayValue(uint32_t user, uint32_t value) override {
    target_->SetRelayValue(user, value);
  }
  void ClearOnline(const std::string& node) override { target_->ClearOnline(node); }
  std::optional<ContactHead> FindContact(uint32_t owner, uint32_t peer) override {
    return target_->FindContact(owner, peer);
  }
  std::vector<UserRecord> ListContacts(uint32_t owner) override {
    return target_->ListContacts(owner);
  }
  std::vector<uint32_t> ListContactIds(uint32_t owner) override {
    return target_->ListContactIds(owner);
  }
  size_t CountContacts(uint32_t owner) override { return target_->CountContacts(owner); }
  void AddContact(uint32_t owner, uint32_t peer, const ContactHead& head) override {
    target_->AddContact(owner, peer, head);
  }
  bool RemoveContact(uint32_t owner, uint32_t peer) override {
    return target_->RemoveContact(owner, peer);
  }
  bool SetRemark(uint32_t owner, uint32_t peer, const std::string& remark) override {
    return target_->SetRemark(owner, peer, remark);
  }
  bool SetContactGroup(uint32_t owner, uint32_t peer, int32_t group) override {
    return target_->SetContactGroup(owner, peer, group);
  }
  bool GroupHasContacts(uint32_t owner, int32_t group) override {
    return target_->GroupHasContacts(owner, group);
  }
  std::vector<SubGroupInfo> ListGroups(uint32_t owner) override {
    return target_->ListGroups(owner);
  }
  std::optional<int32_t> AddGroup(uint32_t owner, const std::string& name,
                                  int32_t last_id) override {
    return target_->AddGroup(owner, name, last_id);
  }
  bool GroupExists(uint32_t owner, int32_t group) override {
    return target_->GroupExists(owner, group);
  }
  bool GroupNameTaken(uint32_t owner, const std::string& name) override {
    return target_->GroupNameTaken(owner, name);
  }
  bool RenameGroup(uint32_t owner, int32_t group, const std::string& name) override {
    return target_->RenameGroup(owner, group, name);
  }
  bool RemoveGroup(uint32_t owner, int32_t group) override {
    return target_->RemoveGroup(owner, group);
  }
  size_t CountGroups(uint32_t owner) override { return target_->CountGroups(owner); }
  bool AddRequest(uint32_t requester, uint32_t target, int64_t now) override {
    return target_->AddRequest(requester, target, now);
  }
  bool HasRequest(uint32_t requester, uint32_t target) override {
    return target_->HasRequest(requester, target);
  }
  bool RemoveRequest(uint32_t requester, uint32_t target) override {
    return target_->RemoveRequest(requester, target);
  }
  std::vector<uint32_t> ListRequestsTo(uint32_t target) override {
    return target_->ListRequestsTo(target);
  }
  size_t CountRequestsFrom(uint32_t requester) override {
    return target_->CountRequestsFrom(requester);
  }
  uint64_t AddOutbox(OutboxItem& item) override { return target_->AddOutbox(item); }
  std::vector<OutboxItem> ListOutbox(uint32_t owner) override { return target_->ListOutbox(owner); }
  OutboxState ReadOutboxState(uint32_t owner) override { return target_->ReadOutboxState(owner); }
  std::vector<OutboxItem> ListOutboxPage(uint32_t owner, uint64_t after, bool messages,
                                         size_t max_items, size_t max_bytes) override {
    return target_->ListOutboxPage(owner, after, messages, max_items, max_bytes);
  }
  void RemoveOutbox(uint32_t owner, const std::vector<uint64_t>& ids) override {
    target_->RemoveOutbox(owner, ids);
  }
  size_t ClearOutbox(uint32_t owner) override { return target_->ClearOutbox(owner); }
  size_t CountOutboxMessages(uint32_t owner) override {
    return target_->CountOutboxMessages(owner);
  }
  size_t OutboxMessageBytes(uint32_t owner) override { return target_->OutboxMessageBytes(owner); }
  bool TakeNudge() override { return target_->TakeNudge(); }
  OutboxTotals TotalOutboxMessages() override { return target_->TotalOutboxMessages(); }
  uint64_t AddThrottleClear(ThrottleClear& clear) override {
    return target_->AddThrottleClear(clear);
  }
  std::vector<ThrottleClear> TakeThrottleClears() override { return target_->TakeThrottleClears(); }
  uint64_t AddAccountChange(AccountChange& change) override {
    return target_->AddAccountChange(change);
  }
  std::vector<AccountChange> TakeAccountChanges() override { return target_->TakeAccountChanges(); }
  uint64_t AddBroadcast(Broadcast& broadcast) override { return target_->AddBroadcast(broadcast); }
  uint64_t LastBroadcastId() override { return target_->LastBroadcastId(); }
  std::vector<Broadcast> TakeBroadcasts(uint32_t user) override {
    return target_->TakeBroadcasts(user);
  }

 protected:
  Storage* target_;
};

class FaultStorage final : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;

  // How a write for the refused owner fails (RefuseOutboxOf).
  enum class Refusal {
    kAtCommit,       // the commit of its batch fails, as a full disk mostly shows
    kLosingTheBatch  // its step fails and takes the whole transaction with it
  };

  void BeginBatch() override {
    if (fail_all_) throw StorageError("injected: storage unavailable");
    StorageWrapper::BeginBatch();
    batch_refused_ = false;
    in_batch_ = true;
  }
  void CommitBatch() override {
    in_batch_ = false;
    if (fail_next_commit_.exchange(false) || batch_refused_) {
      target_->AbortBatch();
      throw StorageError("injected: commit failed");
    }
    StorageWrapper::CommitBatch();
    ++commits_;
  }
  void AbortBatch() noexcept override {
    in_batch_ = false;
    StorageWrapper::AbortBatch();
  }
  void BeginStep() override {
    step_refused_ = false;
    StorageWrapper::BeginStep();
  }
  void EndStep() override {
    StorageWrapper::EndStep();
    batch_refused_ = batch_refused_ || step_refused_;
  }
  bool UndoStep() noexcept override {
    step_refused_ = false;
    if (lost_) {
      lost_ = false;
      target_->AbortBatch();
      in_batch_ = false;
      return false;
    }
    return StorageWrapper::UndoStep();
  }
  uint64_t AddOutbox(OutboxItem& item) override {
    if (item.owner == refused_owner_ && refused_owner_ != 0) Refuse(refusal_);
    return StorageWrapper::AddOutbox(item);
  }
  LoginAccount LoadLogin(uint32_t user) override {
    if (user == refused_login_ && refused_login_ != 0) Refuse(login_refusal_);
    return StorageWrapper::LoadLogin(user);
  }

  // The backend's nudges are lost (TakeNudge is false) while `on`.
  void DropNudges(bool on) { drop_nudges_ = on; }
  bool TakeNudge() override {
    const bool nudged = StorageWrapper::TakeNudge();
    return nudged && !drop_nudges_;
  }

  void FailNextCommit() { fail_next_commit_ = true; }
  void FailAll(bool on) { fail_all_ = on; }
  // Every batch that stores an outbox item for `owner` fails (0: none).
  void RefuseOutboxOf(uint32_t owner, Refusal refusal = Refusal::kAtCommit) {
    refused_owner_ = owner;
    refusal_ = refusal;
  }
  // Every batch that loads a login of `user` fails (0: none).
  void RefuseLoginOf(uint32_t user, Refusal refusal = Refusal::kAtCommit) {
    refused_login_ = user;
    login_refusal_ = refusal;
  }
  int commits() const { return commits_; }

 private:
  std::atomic<bool> fail_next_commit_{false};
  std::atomic<bool> fail_all_{false};
  std::atomic<bool> drop_nudges_{false};
  std::atomic<int> commits_{0};
  // The batch's state, used by the one thread that runs batches.
  std::atomic<uint32_t> refused_owner_{0};
  std::atomic<Refusal> refusal_{Refusal::kAtCommit};
  std::atomic<uint32_t> refused_login_{0};
  std::atomic<Refusal> login_refusal_{Refusal::kAtCommit};
  bool in_batch_ = false;
  bool step_refused_ = false;
  bool batch_refused_ = false;
  bool lost_ = false;

  void Refuse(Refusal refusal) {
    if (!in_batch_) throw StorageError("injected: no room for it");
    if (refusal == Refusal::kLosingTheBatch) {
      lost_ = true;
      throw StorageError("injected: no room, the transaction is lost");
    }
    step_refused_ = true;
  }
};

}  // namespace vexa::server::testing

#endif  // VEXA_TESTS_SERVER_FAULT_STORAGE_H_
