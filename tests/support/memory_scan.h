// Looks for a secret anywhere in a process's writable memory: the heap
// (freed blocks too: memory the allocator or a sanitizer keeps), every
// thread's stack and the data of every library. For tests that a password
// leaves no copy behind once it has been used. Linux only.
//
// The secret is given masked (each byte XOR kSecretMask), so that the test's
// own copy of it never matches; it is unmasked only into a mapping of the
// scanner's, which the scan skips. Memory is read through /proc/self/mem, so
// pages a sanitizer poisons are read like any other. Mappings larger than
// 1 GiB (a sanitizer's shadow and reserved spaces) are skipped.
#ifndef VEXA_TESTS_SUPPORT_MEMORY_SCAN_H_
#define VEXA_TESTS_SUPPORT_MEMORY_SCAN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::testing {

inline constexpr uint8_t kSecretMask = 0xA5;

// The secret masked, and back: Mask(Mask(s)) == s.
std::string MaskSecret(std::string_view text);

// Where the secret (given masked) lies in the memory of process `pid` (0:
// this one; another must be a child of this one, or this one must be root):
// one line per copy, the mapping and the offset ("[heap]+0x1a2b0"), or an
// error line when the memory cannot be read at all. Empty when there is no
// copy.
std::vector<std::string> FindSecretInMemory(std::string_view masked, int pid = 0);

// Unmasks into `out` (the caller wipes it when done).
void UnmaskSecret(std::string_view masked, uint8_t* out);

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_MEMORY_SCAN_H_
