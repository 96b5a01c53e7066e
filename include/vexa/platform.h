// Compiler glue shared by every public header: a static assertion that also
// works on pre-C++11 compilers, and the calling convention of the export.
#ifndef VEXA_PLATFORM_H_
#define VEXA_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#define VEXA_CONCAT_INNER_(a, b) a##b
#define VEXA_CONCAT_(a, b) VEXA_CONCAT_INNER_(a, b)

#if (defined(__cplusplus) && __cplusplus >= 201103L) || (defined(_MSC_VER) && _MSC_VER >= 1600)
#define VEXA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
// Older compilers: a negative array size stops the build.
#define VEXA_STATIC_ASSERT(cond, msg) \
  typedef char VEXA_CONCAT_(vexa_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

// The exported entry uses the C calling convention on every platform, so that
// its name in the export table is plain "CreateVexaLogic".
#if defined(_WIN32)
#define VEXA_CALL __cdecl
#else
#define VEXA_CALL
#endif

#endif  // VEXA_PLATFORM_H_
