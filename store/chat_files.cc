// The history files kept open between appends: lookup by path, the check that
// the path still names the kept file, and eviction of the least recently used.
#include "store/chat_files.h"

#include <utility>

namespace vexa::store {

port::AppendableFile* ChatFiles::Acquire(port::Env* env, const std::string& path, bool* size_known,
                                         uint64_t* size) {
  acquired_ = nullptr;
  Entry* slot = nullptr;  // where a newly opened file goes
  for (Entry& e : entries_) {
    if (e.file && e.path == path) {
      if (e.file->StillAt(path, size)) {
        e.last_use = ++use_clock_;
        *size_known = true;
        acquired_ = &e;
        return e.file.get();
      }
      // Deleted, moved or replaced since: this file is no longer the history.
      e.file.reset();
      slot = &e;
      break;
    }
    if (slot == nullptr || !e.file || (slot->file && e.last_use < slot->last_use)) slot = &e;
  }
  // The path string first: should it throw, nothing has changed.
  std::string kept_path = path;
  std::unique_ptr<port::AppendableFile> file = env->OpenAppendable(path);
  if (!file) return nullptr;
  *size_known = file->Size(size);
  slot->file = std::move(file);
  slot->path = std::move(kept_path);
  slot->last_use = ++use_clock_;
  acquired_ = slot;
  return slot->file.get();
}

void ChatFiles::Release(port::Env* env) noexcept {
  if (acquired_ != nullptr && !env->AppendablesMayStayOpen()) acquired_->file.reset();
  acquired_ = nullptr;
}

void ChatFiles::Clear() noexcept {
  for (Entry& e : entries_) e.file.reset();
  acquired_ = nullptr;
}

size_t ChatFiles::open_count() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.file ? 1 : 0;
  return n;
}

}  // namespace vexa::store
