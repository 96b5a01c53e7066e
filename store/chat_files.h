// The history files the store keeps open between appends, where the Env allows
// it: the few most recently used, each checked against its path before every
// append, so that appending behaves exactly as if every append opened the
// path afresh, for a fraction of the system calls.
#ifndef VEXA_STORE_CHAT_FILES_H_
#define VEXA_STORE_CHAT_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "port/env.h"

namespace vexa::store {

// Not thread-safe: the store holds its lock around every call.
//
// A kept file is used again only while its path, looked at again for that
// append, still names it (AppendableFile::StillAt): a file the user deleted,
// moved away or replaced (by another file or a link) is closed and its path
// opened anew, which creates a fresh file, or refuses a link, exactly as a
// first append would. So nothing a user or another program does to a history
// file between two appends is hidden by the cache, and every entry is written
// straight to the file with one write, for a reader to see at once.
//
// Where the Env says files may not stay open (Windows), no file is kept: each
// is closed by Release, after its one append.
class ChatFiles {
 public:
  // The most files kept open at once; a further one closes the one used least
  // recently. Sized for the peers of a lively session, not for every contact.
  static constexpr size_t kCapacity = 16;

  ChatFiles() = default;
  ChatFiles(const ChatFiles&) = delete;
  ChatFiles& operator=(const ChatFiles&) = delete;

  // The file at path, ready for one append, opened if no kept file is still
  // at path; null when it cannot be opened. *size_known and *size say how
  // large the file is now (size_known false: its size could not be read).
  // The file stays valid until the next Acquire, Release or Clear. May throw
  // std::bad_alloc, with everything kept as it was or closed.
  port::AppendableFile* Acquire(port::Env* env, const std::string& path, bool* size_known,
                                uint64_t* size);

  // After the append: closes the file just acquired unless env lets it stay
  // open. Never throws.
  void Release(port::Env* env) noexcept;

  // Closes every kept file.
  void Clear() noexcept;

  // How many files are open now (for tests).
  size_t open_count() const;

 private:
  struct Entry {
    std::string path;
    std::unique_ptr<port::AppendableFile> file;
    uint64_t last_use = 0;  // use_clock_ when it was last acquired
  };

  Entry entries_[kCapacity];
  uint64_t use_clock_ = 0;
  Entry* acquired_ = nullptr;  // the entry of the last Acquire, until Release
};

}  // namespace vexa::store

#endif  // VEXA_STORE_CHAT_FILES_H_
