// CVexaClientLogicImpl: the client object behind IVexaClient. It owns the
// store, holds the transport socket and the host's sink, and is itself the
// transport's callback object.
//
// Every IVexaClient operation and the library's work in every transport
// callback run under the store's lock. Host callbacks are made with the lock
// released (see CallSink), so a host may call back into the library from
// inside them, from the same thread or from another one.
#ifndef VEXA_CLIENT_CLIENT_LOGIC_H_
#define VEXA_CLIENT_CLIENT_LOGIC_H_

#include <cstdint>
#include <mutex>

#include "port/env.h"
#include "store/logic_manager.h"
#include "transport/sockhub.h"
#include "vexa/client.h"

namespace vexa::client {

class CVexaClientLogicImpl final : public IVexaClient, public Trelm::TcpClientServiceInterface {
 public:
  // env must outlive the client. After construction store() is null only if
  // the store could not be allocated; such a client must not be handed out.
  explicit CVexaClientLogicImpl(port::Env* env);
  ~CVexaClientLogicImpl();

  CVexaClientLogicImpl(const CVexaClientLogicImpl&) = delete;
  CVexaClientLogicImpl& operator=(const CVexaClientLogicImpl&) = delete;

  // IVexaClient, in slot order.
  IVexaLogicManager* GetLogicManager() override;
  bool Initialize(IVexaClientSink* sink) override;
  bool Connect(uint32_t first, uint32_t second) override;
  bool Login(LoginData login) override;
  bool RequestAccountData() override;
  bool AddContact(uint32_t userId) override;
  bool AnswerContactRequest(uint32_t userId, bool accept) override;
  bool SetContactRemark(uint32_t userId, const char* remark) override;
  bool DeleteContact(uint32_t userId) override;
  bool SendSessionValue(uint32_t value) override;
  bool AddRecentPlaymate(uint32_t userId, const char* text1, const char* text2,
                         uint32_t value) override;
  bool RemoveRecentPlaymate(uint32_t userId) override;
  bool SendChatMessage(const ChatMessage* message, uint32_t length) override;
  bool CreateSubGroup(const char* name) override;
  bool ChangeSubGroupName(int32_t groupId, const char* name) override;
  bool DeleteSubGroup(int32_t groupId) override;
  bool MoveContactToSubGroup(uint32_t userId, int32_t groupId) override;
  bool SendRelayData(RelayBlock block) override;
  bool SendRelayValue(uint32_t value) override;

  // Trelm::TcpClientServiceInterface, in slot order.
  int32_t OnConnect(int32_t state) override;
  int32_t OnDisconnect(uint32_t reason) override;
  int32_t OnReceive(const PacketHeader* header, const void* payload, uint32_t length) override;

  // For the library's own code.
  store::VexaLogicManager* store() { return store_; }
  std::recursive_mutex& mutex() { return store_->mutex(); }
  TcpClientSocketInterface* socket() { return socket_; }

  // Calls fn(sink) with the lock fully released, so that the host may re-enter
  // the library or hand the call to another thread that does. The caller holds
  // `lock` (its only hold on the mutex); it is taken again before returning.
  template <typename Fn>
  void CallSink(std::unique_lock<std::recursive_mutex>& lock, Fn&& fn) {
    IVexaClientSink* sink = sink_;
    lock.unlock();
    if (sink != nullptr) fn(sink);
    lock.lock();
  }

  // Hands one message to the transport: a header with zero reserved words and
  // the given pair. payload may be null when length is 0. Requires a socket.
  void SendMessage(uint16_t mainType, uint16_t subType, const void* payload, uint32_t length);

 private:
  store::VexaLogicManager* store_;
  TcpClientSocketInterface* socket_ = nullptr;
  IVexaClientSink* sink_ = nullptr;
};

}  // namespace vexa::client

#endif  // VEXA_CLIENT_CLIENT_LOGIC_H_
