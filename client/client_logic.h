// CVexaClientLogicImpl: the client object behind IVexaClient. It owns the
// store, holds the transport socket and the host's sink, and is itself the
// transport's callback object.
//
// Locking: the client shares the store's one lock (mutex()). Every IVexaClient
// operation and the library's work in every transport callback takes it once,
// and calls only ...Locked operations of the store and of the client from
// there. Host callbacks are made with it released (CallSink), so a host may
// call back into the library from inside them, from the same thread or from
// another one that the callback waits for.
//
// Failures: no operation and no transport callback throws. An exception (a
// failed allocation, or one thrown by the host's sink) ends the operation with
// its refusal (false, or 0 for a callback) and the lock released; the store
// then holds whole records, and a received batch may be partly merged.
#ifndef VEXA_CLIENT_CLIENT_LOGIC_H_
#define VEXA_CLIENT_CLIENT_LOGIC_H_

#include <cstdint>

#include "port/env.h"
#include "port/mutex.h"
#include "port/thread_annotations.h"
#include "store/logic_manager.h"
#include "transport/sockhub.h"
#include "vexa/client.h"
#include "vexa/codes.h"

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
  IVexaLogicManager* GetLogicManager() noexcept override;
  bool Initialize(IVexaClientSink* sink) noexcept override EXCLUDES(mutex());
  bool Connect(uint32_t first, uint32_t second) noexcept override EXCLUDES(mutex());
  bool Login(LoginData login) noexcept override EXCLUDES(mutex());
  bool RequestAccountData() noexcept override EXCLUDES(mutex());
  bool AddContact(uint32_t userId) noexcept override EXCLUDES(mutex());
  bool AnswerContactRequest(uint32_t userId, bool accept) noexcept override EXCLUDES(mutex());
  bool SetContactRemark(uint32_t userId, const char* remark) noexcept override EXCLUDES(mutex());
  bool DeleteContact(uint32_t userId) noexcept override EXCLUDES(mutex());
  bool SendSessionValue(uint32_t value) noexcept override EXCLUDES(mutex());
  bool AddRecentPlaymate(uint32_t userId, const char* text1, const char* text2,
                         uint32_t value) noexcept override EXCLUDES(mutex());
  bool RemoveRecentPlaymate(uint32_t userId) noexcept override EXCLUDES(mutex());
  bool SendChatMessage(const ChatMessage* message, uint32_t length) noexcept override
      EXCLUDES(mutex());
  bool CreateSubGroup(const char* name) noexcept override EXCLUDES(mutex());
  bool ChangeSubGroupName(int32_t groupId, const char* name) noexcept override EXCLUDES(mutex());
  bool DeleteSubGroup(int32_t groupId) noexcept override EXCLUDES(mutex());
  bool MoveContactToSubGroup(uint32_t userId, int32_t groupId) noexcept override EXCLUDES(mutex());
  bool SendRelayData(RelayBlock block) noexcept override EXCLUDES(mutex());
  bool SendRelayValue(uint32_t value) noexcept override EXCLUDES(mutex());

  // Trelm::TcpClientServiceInterface, in slot order. Each returns 0.
  int32_t OnConnect(int32_t state) noexcept override EXCLUDES(mutex());
  int32_t OnDisconnect(uint32_t reason) noexcept override EXCLUDES(mutex());
  int32_t OnReceive(const PacketHeader* header, const void* payload,
                    uint32_t length) noexcept override EXCLUDES(mutex());

  // For the library's own code and its tests.
  store::VexaLogicManager* store() { return store_; }
  port::Mutex* mutex() RETURN_CAPABILITY(store_->mutex()) { return store_->mutex(); }

 private:
  // A received payload: length bytes, null only when length is 0, valid only
  // during the callback.
  struct Payload {
    const uint8_t* bytes;
    uint32_t length;
  };
  // One handler per pair the dispatch routes (dispatch.cc), called with the
  // length already checked against the pair's rule.
  using Handler = void (CVexaClientLogicImpl::*)(const Payload&);

  // Runs fn with the lock held; an exception becomes `refusal`.
  template <typename R, typename Fn>
  R Guarded(R refusal, Fn&& fn) noexcept EXCLUDES(mutex()) {
    try {
      port::MutexLock lock(mutex());
      return fn();
    } catch (...) {
      return refusal;
    }
  }

  // Calls fn(sink) with the lock released, so that the host may re-enter the
  // library or hand the call to another thread that does, and takes the lock
  // again before returning, also when fn throws. fn must carry copies of what
  // it passes that lives in the store: the store may change meanwhile.
  template <typename Fn>
  void CallSink(Fn&& fn) REQUIRES(mutex()) {
    IVexaClientSink* const sink = sink_;
    port::MutexUnlock unlock(mutex());
    if (sink != nullptr) fn(sink);
  }

  // Hands one message to the transport: a header with zero reserved words and
  // the given pair. payload may be null when length is 0. Requires a socket.
  void SendMessageLocked(uint16_t mainType, uint16_t subType, const void* payload, uint32_t length)
      REQUIRES(mutex());
  bool RequestAccountDataLocked() REQUIRES(mutex());

  // The handler of a received message (dispatch.cc); null when the pair is
  // not one the client handles or the length breaks the pair's rule, so that
  // such a message has no effect.
  static Handler FindHandler(const PacketHeader& header, uint32_t length);

  // Account/1 to Account/7 (incoming_account.cc).
  void HandleLoginReply(const Payload& p) REQUIRES(mutex());
  void HandleSubGroupList(const Payload& p) REQUIRES(mutex());
  void HandleMyProfile(const Payload& p) REQUIRES(mutex());
  void HandleContactUpdate(const Payload& p) REQUIRES(mutex());
  void HandleContactBatch(const Payload& p) REQUIRES(mutex());
  void HandleContactBatchLast(const Payload& p) REQUIRES(mutex());
  // Contact/0, 2, 4 and 5 (incoming_contact.cc).
  void HandleContactRequest(const Payload& p) REQUIRES(mutex());
  void HandleContactAnswer(const Payload& p) REQUIRES(mutex());
  void HandleContactRemoved(const Payload& p) REQUIRES(mutex());
  void HandleSubGroupAdded(const Payload& p) REQUIRES(mutex());
  // Chat/0 and Chat/1 (incoming_chat.cc).
  void HandleChatMessage(const Payload& p) REQUIRES(mutex());
  void HandleChatEvent(const Payload& p) REQUIRES(mutex());
  // Relay/1 to Relay/3 (incoming_relay.cc).
  void HandleRelayData(const Payload& p) REQUIRES(mutex());
  void HandleRelayValueOn(const Payload& p) REQUIRES(mutex());
  void HandleRelayValueOff(const Payload& p) REQUIRES(mutex());
  void TellRelayValue(const Payload& p, uint32_t flag) REQUIRES(mutex());

  store::VexaLogicManager* const store_;
  TcpClientSocketInterface* socket_ GUARDED_BY(mutex()) = nullptr;
  IVexaClientSink* sink_ GUARDED_BY(mutex()) = nullptr;
};

}  // namespace vexa::client

#endif  // VEXA_CLIENT_CLIENT_LOGIC_H_
