// Clang's thread-safety annotations, as macros that other compilers read as
// nothing. They state which lock guards which data and which functions take,
// need or must not hold it; a clang build with -Wthread-safety checks them.
#ifndef VEXA_PORT_THREAD_ANNOTATIONS_H_
#define VEXA_PORT_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VEXA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VEXA_THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) VEXA_THREAD_ANNOTATION_(capability(x))
// On a class: an object that holds a lock for its scope.
#define SCOPED_CAPABILITY VEXA_THREAD_ANNOTATION_(scoped_lockable)
// On data: read or written only with the lock held.
#define GUARDED_BY(x) VEXA_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) VEXA_THREAD_ANNOTATION_(pt_guarded_by(x))
// On a function: takes the lock and returns holding it.
#define ACQUIRE(...) VEXA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
// On a function: releases a lock the caller holds.
#define RELEASE(...) VEXA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// On a function: the caller must hold the lock.
#define REQUIRES(...) VEXA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) VEXA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// On a function: returns (a pointer to) this lock.
#define RETURN_CAPABILITY(x) VEXA_THREAD_ANNOTATION_(lock_returned(x))
// On a function: the analysis trusts, without checking, that the lock is held.
#define ASSERT_CAPABILITY(x) VEXA_THREAD_ANNOTATION_(assert_capability(x))
// On a function: not analysed. Every use says why.
#define NO_THREAD_SAFETY_ANALYSIS VEXA_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // VEXA_PORT_THREAD_ANNOTATIONS_H_
