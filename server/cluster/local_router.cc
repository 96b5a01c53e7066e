// The local router: each call looks the user up in the directory and calls
// the session found there, outside the directory's lock.
#include "server/cluster/local_router.h"

#include <utility>
#include <vector>

namespace vexa::server {
namespace {

// The sessions one read sent chat messages to that still owe the write, and
// the read's current run of messages to one recipient: its session, looked
// up in the directory once for the run (again once it has ended), and the
// frames, handed to it in one call (one hold of its locks) when the
// recipient changes or at the flush.
class LocalChatBatch final : public ChatBatch {
 public:
  std::vector<std::shared_ptr<Endpoint>> owed;
  uint32_t last_user = 0;
  std::shared_ptr<Endpoint> last;
  Frame run;  // frames back to back; the buffer serves read after read

  void HandOver() {
    if (run.empty()) return;
    if (last->DeliverChat(run.data(), run.size())) owed.push_back(last);
    run.clear();
  }
};

}  // namespace

void LocalRouter::Register(uint32_t user, std::shared_ptr<Endpoint> endpoint) {
  const Endpoint* const added = endpoint.get();
  std::shared_ptr<Endpoint> previous = directory_.Put(user, std::move(endpoint));
  if (previous != nullptr && previous.get() != added) previous->PostEnd(CloseReason::kReplaced);
}

bool LocalRouter::Unregister(uint32_t user, const Endpoint* endpoint) {
  return directory_.Remove(user, endpoint);
}

bool LocalRouter::Holds(uint32_t user, const Endpoint* endpoint) const {
  const std::shared_ptr<Endpoint> found = directory_.Find(user);
  return found != nullptr && found.get() == endpoint;
}

bool LocalRouter::IsOnline(uint32_t user) const {
  return directory_.Find(user) != nullptr;
}

bool LocalRouter::Deliver(Delivery delivery) {
  const std::shared_ptr<Endpoint> to = directory_.Find(delivery.user);
  if (to == nullptr) return false;
  to->Post(std::move(delivery));
  return true;
}

bool LocalRouter::Close(uint32_t user, CloseReason why) {
  const std::shared_ptr<Endpoint> session = directory_.Find(user);
  if (session == nullptr) return false;
  if (why == CloseReason::kReplaced && !directory_.Remove(user, session.get())) return false;
  session->PostEnd(why);
  return true;
}

std::unique_ptr<ChatBatch> LocalRouter::NewChatBatch() {
  return std::make_unique<LocalChatBatch>();
}

bool LocalRouter::SendChat(uint32_t recipient, const Frame& frame, ChatBatch& batch) {
  LocalChatBatch& local = static_cast<LocalChatBatch&>(batch);
  if (local.last == nullptr || local.last_user != recipient || local.last->closed()) {
    local.HandOver();
    local.last = directory_.Find(recipient);
    local.last_user = recipient;
    if (local.last == nullptr) return false;
  }
  local.run.insert(local.run.end(), frame.begin(), frame.end());
  return true;
}

void LocalRouter::FlushChat(ChatBatch& batch) {
  LocalChatBatch& local = static_cast<LocalChatBatch&>(batch);
  local.HandOver();
  for (const std::shared_ptr<Endpoint>& to : local.owed) to->FlushDirect();
  local.owed.clear();
  local.last.reset();
}

}  // namespace vexa::server
