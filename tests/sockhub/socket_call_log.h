// Which threads make the socket calls of the process (POSIX only): the test
// program that links this file sees every send, recv, sendmsg, recvmsg and
// connect on a socket whose far end is a port the test watches, with the
// thread that made it. The transport must make all of them on its I/O thread.
#ifndef VEXA_TESTS_SOCKHUB_SOCKET_CALL_LOG_H_
#define VEXA_TESTS_SOCKHUB_SOCKET_CALL_LOG_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sockhub::testing {

struct SocketCall {
  std::thread::id thread;
  const char* call;  // "send", "recvmsg", ...
};

// False where calls cannot be seen (Windows): the log then stays empty.
bool SocketCallsVisible();
// Calls on sockets connected to `port` are logged from now on.
void WatchPort(uint16_t port);
// Stops watching every port and returns what was logged.
std::vector<SocketCall> TakeSocketCalls();

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_SOCKET_CALL_LOG_H_
