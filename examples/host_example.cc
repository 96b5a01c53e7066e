// The smallest correct host, in plain C++98: it links the library (on Windows its import
// library; vexalogic.dll and sockhub.dll load from beside the program), connects, logs in,
// prints the contacts and sends one message. The one threading rule: every callback comes on the
// transport's thread, with the library unlocked. Copy what you need there (addresses die with the
// call) and post it to your own thread, as a window posts to its message loop; there, call the
// library freely. Usage: VEXA_PASSWORD=... host_example IPV4 PORT USER_ID [PEER_ID]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "vexa/vexa.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

enum EventKind { kConnectState, kDataReady, kChatMessage, kChatEvent };
struct Event {  // one callback, copied, on its way to the host's thread
  EventKind kind;
  uint32_t a, b;
  std::string text;
};
static IVexaClient* g_client;  // for the sink

#ifdef _WIN32
static DWORD g_host_thread;     // its message loop receives the events
static Event* Wait(DWORD ms) {  // the first PeekMessage makes the thread's message queue
  MSG msg;
  if (PeekMessageA(&msg, NULL, WM_APP, WM_APP, PM_REMOVE)) return (Event*)msg.lParam;
  MsgWaitForMultipleObjects(0, NULL, FALSE, ms, QS_POSTMESSAGE);
  return PeekMessageA(&msg, NULL, WM_APP, WM_APP, PM_REMOVE) ? (Event*)msg.lParam : NULL;
}
#else
static int g_pipe[2];  // a pipe stands in for the message loop
static Event* Wait(int ms) {
  struct pollfd p = {g_pipe[0], POLLIN, 0};
  Event* e = NULL;
  return poll(&p, 1, ms) == 1 && read(g_pipe[0], &e, sizeof(e)) == sizeof(e) ? e : NULL;
}
#endif

static void Post(EventKind kind, uint32_t a, uint32_t b, const char* text, size_t n) {
  Event* e = new Event;
  e->kind = kind, e->a = a, e->b = b, e->text.assign(text, n);
#ifdef _WIN32
  PostThreadMessageA(g_host_thread, WM_APP, 0, (LPARAM)e);
#else
  (void)!write(g_pipe[1], &e, sizeof(e));
#endif
}

// Runs on the transport's thread: copy and post, nothing else.
class Sink : public IVexaClientSink {
 public:
  virtual void OnConnectState(int32_t state) { Post(kConnectState, state, 0, "", 0); }
  virtual void OnUserDataReady(VersionInfo) {
    // Only this thread applies server messages: the store holds still for the count and the ids.
    IVexaLogicManager* store = g_client->GetLogicManager();
    uint32_t n = store->EnumUserIds(NULL), *ids = new uint32_t[n + 1];
    store->EnumUserIds(ids);
    std::string list;
    for (uint32_t i = 0; i < n; ++i) {
      const UserInfo* c = store->FindUserInfo(ids[i]);  // names are GBK bytes
      char line[80];
      sprintf(line, "  %u %.40s\n", (unsigned)ids[i], c->record.profile.body);
      list += line;
    }
    Post(kDataReady, n, n > 0 ? ids[0] : 0, list.data(), list.size());
    delete[] ids;
  }
  virtual void OnChatMessage(const ChatMessage* m, uint32_t length) {  // text from offset 36
    if (length > kChatMessageHeadSize)
      Post(kChatMessage, m->senderId, 0, m->text, length - kChatMessageHeadSize);
  }
  virtual void OnChatEvent(const void* payload, uint32_t length) {
    uint32_t w[2] = {0, 0};  // the server's code, and the recipient
    memcpy(w, payload, length < sizeof(w) ? length : sizeof(w));
    Post(kChatEvent, w[0], w[1], "", 0);
  }
  virtual void OnContactRequest(uint32_t, const uint8_t*) {}
  virtual void OnRelayValue(uint32_t, uint32_t) {}
  virtual void OnRelayData(const RelayBlock*) {}
  virtual void OnContactAnswer(uint32_t, const char*, uint32_t) {}
  virtual void OnContactUpdated(uint32_t) {}
  virtual void OnContactRemoved(uint32_t) {}
  virtual void OnReserved() {}
  virtual void OnSubGroupAdded(int32_t) {}

 private:
  ~Sink() {}  // never deleted: the library calls it until the process ends
};

int main(int argc, char** argv) {
  unsigned ip[4], port = 0, me = 0, peer = 0;
  const char* password = getenv("VEXA_PASSWORD");  // never on the command line
  if (argc < 4 || sscanf(argv[1], "%u.%u.%u.%u", &ip[0], &ip[1], &ip[2], &ip[3]) != 4 ||
      sscanf(argv[2], "%u", &port) != 1 || sscanf(argv[3], "%u", &me) != 1 ||
      (argc > 4 && sscanf(argv[4], "%u", &peer) != 1) || !password || strlen(password) > 63) {
    fprintf(stderr, "usage: VEXA_PASSWORD=... host_example IPV4 PORT USER_ID [PEER_ID]\n");
    return 2;
  }
#ifdef _WIN32
  g_host_thread = GetCurrentThreadId();
  Wait(0);  // its message queue, before anything is posted
#else
  if (pipe(g_pipe) != 0) return 1;
#endif
  g_client = CreateVexaLogic();  // lives until the process ends; makes "Vexa" here
  if (g_client == NULL || !g_client->Initialize(new Sink)) return 1;
  g_client->Connect((ip[0] << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3], port);

  int result = -1, sent = 0;  // give up after 20 s; stop 2 s after sending
  for (int waited_ms = 0; result < 0 && waited_ms < (sent ? 2000 : 20000); fflush(stdout)) {
    Event* e = Wait(100);
    if (e == NULL) {
      waited_ms += 100;
    } else if (e->kind == kConnectState && e->a == 2) {
      printf("connected; logging in as %u\n", me);
      LoginData login = {{0}};  // user id, password, client version: the server's layout
      memcpy(login.bytes, &me, 4);
      memcpy(login.bytes + 4, password, strlen(password));
      login.bytes[68] = 1;
      g_client->Login(login);
    } else if (e->kind == kConnectState) {
      printf("no connection (refused, lost, or closed after a refused login)\n");
      result = 1;
    } else if (e->kind == kDataReady) {
      printf("account data ready, %u contacts\n%s", (unsigned)e->a, e->text.c_str());
      char block[kChatMessageHeadSize + 64] = {0};  // the head, then the text
      ChatMessage* m = (ChatMessage*)block;
      m->senderKind = 1, m->senderId = me, m->recipientId = peer = peer ? peer : e->b;
      strcpy(m->text, "hello from the example host");
      sent = peer && g_client->SendChatMessage(m, kChatMessageHeadSize + strlen(m->text) + 1);
      printf("message to %u %s\n", peer, sent ? "sent" : "not sent");
      waited_ms = 0, result = sent ? -1 : 1;
    } else if (e->kind == kChatMessage) {
      printf("message from %u: %s\n", (unsigned)e->a, e->text.c_str());
    } else {  // the server's answer: 1 queued for later; 2, 3, 4 refused
      printf("chat event %u for %u\n", (unsigned)e->a, (unsigned)e->b);
    }
    delete e;
  }
  if (result < 0) puts(sent ? "done" : "timed out");
  return result < 0 ? !sent : result;
}
