// Children of a test process: none outlives the test.
//
// ChildGuard owns a child the test forked itself: the test waits for it, and
// a test that returns early (a failed assertion between the fork and the
// wait) leaves no child running, for the guard kills and reaps it.
//
// KillChildrenOnFatalSignal covers what no destructor sees: a test process
// that aborts (a failed assert() in a library, a sanitizer's report) or is
// told to stop by a signal. Its children, a server whose input is /dev/null
// among them, would otherwise go on running, orphaned. POSIX (Linux: the
// children are read from /proc).
#ifndef VEXA_TESTS_SUPPORT_CHILD_GUARD_H_
#define VEXA_TESTS_SUPPORT_CHILD_GUARD_H_

#include <sys/types.h>

namespace vexa::testing {

class ChildGuard {
 public:
  // Takes `pid` (a child of this process; none when <= 0).
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard();  // SIGKILL to a child not waited for, then reaps it
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child, if it has not been waited for.
  void Signal(int signal);
  // Waits for the child's end; its waitpid status, or -1 when there is no
  // child to wait for. Once waited for, the guard has nothing left to do.
  int Wait();

 private:
  pid_t pid_;
};

// From the first call on, a fatal signal (SIGABRT, SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTERM, SIGINT) that nothing else handles first sends SIGKILL to
// every child of the calling thread, then ends the process as the signal
// would have. Call it from the thread that starts the children (a fixture's
// SetUp); later calls do nothing.
void KillChildrenOnFatalSignal();

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_CHILD_GUARD_H_
