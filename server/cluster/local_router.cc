// The local router: each call looks the user up in the directory and calls
// the session found there, outside the directory's lock.
#include "server/cluster/local_router.h"

#include <utility>
#include <vector>

namespace vexa::server {
namespace {

// The sessions one read sent chat messages to that still owe the write.
class LocalChatBatch final : public ChatBatch {
 public:
  std::vector<std::shared_ptr<Endpoint>> owed;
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

bool LocalRouter::SendChat(uint32_t recipient, Frame& frame, ChatBatch& batch) {
  std::shared_ptr<Endpoint> to = directory_.Find(recipient);
  if (to == nullptr) return false;
  if (to->DeliverChat(std::move(frame)))
    static_cast<LocalChatBatch&>(batch).owed.push_back(std::move(to));
  return true;
}

void LocalRouter::FlushChat(ChatBatch& batch) {
  std::vector<std::shared_ptr<Endpoint>>& owed = static_cast<LocalChatBatch&>(batch).owed;
  for (const std::shared_ptr<Endpoint>& to : owed) to->FlushDirect();
  owed.clear();
}

}  // namespace vexa::server
