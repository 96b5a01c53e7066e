// The scan of /proc/self/maps and /proc/self/mem for a masked secret.
#include "tests/support/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vexa::testing {
namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr uint64_t kLargestMapping = uint64_t(1) << 30;

struct Mapping {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string name;
};

std::vector<Mapping> WritableMappings(const std::string& proc) {
  std::vector<Mapping> out;
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    Mapping m;
    if (std::sscanf(range.c_str(), "%lx-%lx", reinterpret_cast<unsigned long*>(&m.begin),
                    reinterpret_cast<unsigned long*>(&m.end)) != 2) {
      continue;
    }
    if (m.end - m.begin > kLargestMapping || name == "[vvar]" || name == "[vsyscall]") continue;
    m.name = name.empty() ? "anonymous" : name;
    out.push_back(m);
  }
  return out;
}

std::string Where(const Mapping& m, uint64_t at) {
  char text[64];
  std::snprintf(text, sizeof(text), "+0x%lx", static_cast<unsigned long>(at - m.begin));
  return m.name + text;
}

}  // namespace

std::string MaskSecret(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ kSecretMask);
  return out;
}

void UnmaskSecret(std::string_view masked, uint8_t* out) {
  for (size_t i = 0; i < masked.size(); ++i) {
    out[i] = static_cast<uint8_t>(static_cast<uint8_t>(masked[i]) ^ kSecretMask);
  }
}

std::vector<std::string> FindSecretInMemory(std::string_view masked, int pid) {
  std::vector<std::string> found;
  if (masked.empty()) return found;
  // The secret and the read buffer live in a mapping of their own.
  const size_t size = masked.size() + kChunk + masked.size();
  void* own = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (own == MAP_FAILED) return {"cannot map the scan's buffer"};
  uint8_t* secret = static_cast<uint8_t*>(own);
  uint8_t* buffer = secret + masked.size();
  const uint64_t own_begin = reinterpret_cast<uintptr_t>(own);
  const uint64_t own_end = own_begin + size;

  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    munmap(own, size);
    return {"cannot open " + proc + "/mem"};
  }
  const std::vector<Mapping> mappings = WritableMappings(proc);
  UnmaskSecret(masked, secret);
  uint64_t scanned = 0;
  for (const Mapping& m : mappings) {
    if (pid == 0 && m.begin < own_end && own_begin < m.end) continue;
    // Chunks overlap by the secret's length less one, so that a copy across
    // two chunks is seen.
    for (uint64_t at = m.begin; at < m.end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(m.end - at, kChunk));
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;  // a guard page or the like: the rest is not readable
      scanned += static_cast<uint64_t>(got);
      const uint8_t* p = buffer;
      const uint8_t* const end = buffer + got;
      while (static_cast<size_t>(end - p) >= masked.size()) {
        const void* hit = memmem(p, static_cast<size_t>(end - p), secret, masked.size());
        if (hit == nullptr) break;
        const uint8_t* h = static_cast<const uint8_t*>(hit);
        found.push_back(Where(m, at + static_cast<uint64_t>(h - buffer)));
        p = h + 1;
      }
      if (static_cast<size_t>(got) < want || at + static_cast<uint64_t>(got) >= m.end) break;
      at += static_cast<uint64_t>(got) - (masked.size() - 1);
    }
  }
  // A scan that read nothing would find nothing, and prove nothing.
  if (scanned < 4096) found.push_back("almost nothing of the memory could be read");
  std::memset(secret, 0, masked.size());
  std::memset(buffer, 0, kChunk);
  close(mem);
  munmap(own, size);
  return found;
}

}  // namespace vexa::testing
