// The library's lock: a plain, non-recursive mutex that clang's thread-safety
// analysis knows (see thread_annotations.h), and the scopes that hold it or,
// around a call out of the library, release it.
//
// Non-recursive on purpose: a function that needs the lock states it with
// REQUIRES and is called with it held; one that takes it states EXCLUDES. A
// second hold on one thread is a bug the analysis reports, not a count that a
// later release gets wrong.
#ifndef VEXA_PORT_MUTEX_H_
#define VEXA_PORT_MUTEX_H_

#include <mutex>

#include "port/thread_annotations.h"

namespace vexa::port {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Releases a mutex the caller holds, from construction to destruction, and
// takes it again at destruction, also when an exception leaves the scope.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) RELEASE(mu) : mu_(mu) { mu_->Unlock(); }
  // Clang's analysis writes the end of every scoped capability as a release;
  // for this scope it means "held again".
  ~MutexUnlock() RELEASE() { mu_->Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace vexa::port

#endif  // VEXA_PORT_MUTEX_H_
