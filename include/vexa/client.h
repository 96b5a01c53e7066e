// IVexaClient, the host's handle on the messenger, and IVexaClientSink, the
// callback object through which the library reports to the host.
//
// The slot orders are the binary contract with the host: never reorder.
#ifndef VEXA_CLIENT_H_
#define VEXA_CLIENT_H_

#include "vexa/logic_manager.h"
#include "vexa/packet.h"
#include "vexa/records.h"

// Implemented by the host. Every call is made on the transport's thread, with
// the library's lock released, so a host may call back into the library from
// inside any of them. Addresses passed in are valid only during the call.
class IVexaClientSink {
 public:
  // 2: connection established; 1: attempt failed or connection lost.
  /*  0 */ virtual void OnConnectState(int32_t state) = 0;
  /*  1 */ virtual void OnUserDataReady(VersionInfo version) = 0;
  /*  2 */ virtual void OnChatMessage(const ChatMessage* message, uint32_t length) = 0;
  /*  3 */ virtual void OnChatEvent(const void* payload, uint32_t length) = 0;
  // details: the 116 bytes after the user id in the request.
  /*  4 */ virtual void OnContactRequest(uint32_t userId, const uint8_t* details) = 0;
  // flag: 1 for Relay/2, 0 for Relay/3.
  /*  5 */ virtual void OnRelayValue(uint32_t value, uint32_t flag) = 0;
  /*  6 */ virtual void OnRelayData(const RelayBlock* block) = 0;
  // Note the order: the text comes before the code.
  /*  7 */ virtual void OnContactAnswer(uint32_t userId, const char* text, uint32_t code) = 0;
  /*  8 */ virtual void OnContactUpdated(uint32_t userId) = 0;
  // Called while the contact is still in the store.
  /*  9 */ virtual void OnContactRemoved(uint32_t userId) = 0;
  // Keeps slot 11 in its place; never called.
  /* 10 */ virtual void OnReserved() = 0;
  /* 11 */ virtual void OnSubGroupAdded(int32_t groupId) = 0;

 protected:
  ~IVexaClientSink() {}
};

// Returned by CreateVexaLogic. Requests return true once their message has been
// handed to the transport, false when there is no transport socket or a store
// check refuses them.
class IVexaClient {
 public:
  /*  0 */ virtual IVexaLogicManager* GetLogicManager() = 0;
  /*  1 */ virtual bool Initialize(IVexaClientSink* sink) = 0;
  // The endpoint values go to the transport unchanged: with the bundled
  // transport, the server's IPv4 address in host order and its TCP port.
  /*  2 */ virtual bool Connect(uint32_t first, uint32_t second) = 0;
  /*  3 */ virtual bool Login(LoginData login) = 0;
  /*  4 */ virtual bool RequestAccountData() = 0;
  /*  5 */ virtual bool AddContact(uint32_t userId) = 0;
  /*  6 */ virtual bool AnswerContactRequest(uint32_t userId, bool accept) = 0;
  /*  7 */ virtual bool SetContactRemark(uint32_t userId, const char* remark) = 0;
  /*  8 */ virtual bool DeleteContact(uint32_t userId) = 0;
  /*  9 */ virtual bool SendSessionValue(uint32_t value) = 0;
  /* 10 */ virtual bool AddRecentPlaymate(uint32_t userId, const char* text1, const char* text2,
                                          uint32_t value) = 0;
  /* 11 */ virtual bool RemoveRecentPlaymate(uint32_t userId) = 0;
  /* 12 */ virtual bool SendChatMessage(const ChatMessage* message, uint32_t length) = 0;
  /* 13 */ virtual bool CreateSubGroup(const char* name) = 0;
  /* 14 */ virtual bool ChangeSubGroupName(int32_t groupId, const char* name) = 0;
  /* 15 */ virtual bool DeleteSubGroup(int32_t groupId) = 0;
  /* 16 */ virtual bool MoveContactToSubGroup(uint32_t userId, int32_t groupId) = 0;
  /* 17 */ virtual bool SendRelayData(RelayBlock block) = 0;
  /* 18 */ virtual bool SendRelayValue(uint32_t value) = 0;

 protected:
  // Not virtual: the client lives until the process ends.
  ~IVexaClient() {}
};

#endif  // VEXA_CLIENT_H_
