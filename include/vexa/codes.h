// Names for the numbers a host meets: the states of OnConnectState, the
// login answer's status, the codes of a chat event and of a contact answer,
// the presence flag of OnRelayValue and a chat message's sender kind.
//
// Values only: nothing here is a record, a slot or an export, so a host built
// against bare numbers and one built against these names are the same to the
// library. Each name lives in a struct of its own (as MainType does), so that
// a C++98 host writes VexaChatEvent::Queued and no two lists clash.
//
// The library passes every code on unchanged; the meanings below are the
// reference server's (docs/protocol.md). A code not named here is a notice
// to show or ignore, never an error.
#ifndef VEXA_CODES_H_
#define VEXA_CODES_H_

// IVexaClientSink::OnConnectState. Each IVexaClient::Connect is answered by
// one Connected or one Down; each Connected is followed by one Down.
struct VexaConnectState {
  enum Value {
    Down = 1,      // the attempt failed, or the connection was lost
    Connected = 2  // established (with TLS, once the server's certificate is verified)
  };
};

// VersionInfo::status of the login answer. Only Accepted reaches a callback
// (OnUserDataReady); a refusal is told by the chat event 100 + status before
// the server closes the connection.
struct VexaLoginStatus {
  enum Value {
    Accepted = 0,
    WrongCredentials = 1,  // unknown user or wrong password: one code, so ids cannot be probed
    Malformed = 2,         // the login block is not 72 bytes, or its password has no NUL
    Throttled = 3,         // too many failed attempts; try again later
    Unavailable = 4        // the server could not read its database, or is busy
  };
};

// IVexaClientSink::OnChatEvent: the payload is kVexaChatEventSize bytes, a
// little-endian u32 code (below) and a u32 user id: the recipient of the
// message the code is about, or for a login refusal the id of the login
// block.
struct VexaChatEvent {
  enum Value {
    // About a message the host sent.
    Queued = 1,         // the recipient is offline; delivered at its next login
    NotContact = 2,     // refused: the recipient is not a contact
    Malformed = 3,      // refused: shorter than its head, or no NUL in the text
    RateLimited = 4,    // refused: too many requests a second
    RecipientFull = 5,  // refused: too many messages already wait for the offline recipient
    NotStored = 6,      // refused: the server could not store it

    // A refused login: LoginRefused + the VexaLoginStatus, right before the
    // refusing answer.
    LoginRefused = 100,
    LoginWrongCredentials = 101,
    LoginMalformed = 102,
    LoginThrottled = 103,
    LoginUnavailable = 104,

    // The server is about to close a session that was open; the host should
    // not reconnect on its own.
    SessionReplaced = 110,          // another login of the same account took over
    SessionClosedByOperator = 111,  // the server's operator closed it
    AccountDisabled = 112           // the account may no longer log in
  };
};

enum { kVexaChatEventSize = 8 };

// IVexaClientSink::OnContactAnswer's code, the answer to IVexaClient::
// AddContact from the user asked, or the server's refusal of the request.
struct VexaContactAnswer {
  enum Value {
    Accepted = 0,
    Refused = 2,  // the user refused
    NoSuchUser = 3,
    Yourself = 4,  // a request to oneself
    AlreadyContact = 5,
    TooManyRequests = 6,  // the requester has too many requests waiting
    ListFull = 7,         // the requester's or the user's contact list is full
    NotStored = 8         // the server could not store the request
  };
};

// IVexaClientSink::OnRelayValue(userId, flag): a contact's presence. The
// first argument is the contact's user id.
struct VexaPresence {
  enum Value {
    Offline = 0,  // the contact's session ended
    Online = 1    // the contact logged in (also told for each online contact after a login)
  };
};

// ChatMessage::senderKind of a received message.
struct VexaSenderKind {
  enum Value {
    System = 0,  // from the server's operator; senderId names the contact it is about, or 0
    User = 1     // written by senderId
  };
};

#endif  // VEXA_CODES_H_
