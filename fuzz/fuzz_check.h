// The fuzzers' own check: a property of the code under test that failed ends
// the run with the condition and its line, so that libFuzzer keeps the input.
// (assert would vanish in a build with NDEBUG.)
#ifndef VEXA_FUZZ_FUZZ_CHECK_H_
#define VEXA_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

#endif  // VEXA_FUZZ_FUZZ_CHECK_H_
