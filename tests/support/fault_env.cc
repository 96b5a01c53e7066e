// FaultEnv: forwarding, faults and the record of writes.
#include "tests/support/fault_env.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <utility>

namespace vexa::testing {

namespace {

class FaultAppendableFile final : public port::AppendableFile {
 public:
  // count: the appends made; open: the files open now.
  FaultAppendableFile(std::unique_ptr<port::AppendableFile> base, FaultEnv* env,
                      std::atomic<int>* count, std::atomic<int>* open)
      : base_(std::move(base)), env_(env), count_(count), open_(open) {
    ++*open_;
  }
  ~FaultAppendableFile() override { --*open_; }
  bool Size(uint64_t* size) override {
    if (env_->fail_append_size) return false;
    return base_->Size(size);
  }
  bool Append(const void* data, size_t n) override {
    if (env_->throw_in_append) throw std::bad_alloc();
    if (env_->fail_append_write) return false;
    ++*count_;
    return base_->Append(data, n);
  }

 private:
  std::unique_ptr<port::AppendableFile> base_;
  FaultEnv* env_;
  std::atomic<int>* count_;
  std::atomic<int>* open_;
};

// Fails a read that asks past byte `limit` of the file, once the bytes up to
// it have come.
class FaultReadableFile final : public port::ReadableFile {
 public:
  FaultReadableFile(std::unique_ptr<port::ReadableFile> base, uint64_t limit)
      : base_(std::move(base)), left_(limit) {}
  bool Size(uint64_t* size) override { return base_->Size(size); }
  bool Read(void* buffer, size_t n, size_t* got) override {
    const bool cut = n > left_;
    const size_t ask = cut ? static_cast<size_t>(left_) : n;
    if (!base_->Read(buffer, ask, got)) return false;
    left_ -= *got;
    return !(cut && *got == ask);
  }

 private:
  std::unique_ptr<port::ReadableFile> base_;
  uint64_t left_;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void FaultEnv::SetCurrentDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  current_dir_ = path;
}

std::vector<std::string> FaultEnv::ReplacedPaths() {
  std::lock_guard<std::mutex> lock(mu_);
  return replaced_;
}

int FaultEnv::ReplaceCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  int count = 0;
  for (const auto& path : replaced_) count += EndsWith(path, name) ? 1 : 0;
  return count;
}

void FaultEnv::ClearRecord() {
  std::lock_guard<std::mutex> lock(mu_);
  replaced_.clear();
  append_count_ = 0;
  appendable_opens_ = 0;
}

bool FaultEnv::CreateDir(const std::string& path) {
  if (fail_create_dir) return false;
  return target()->CreateDir(path);
}

bool FaultEnv::GetCurrentDir(std::string* path) {
  if (fail_get_cwd) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_dir_) {
      *path = *current_dir_;
      return true;
    }
  }
  return target()->GetCurrentDir(path);
}

port::CivilTime FaultEnv::LocalNow() {
  return local_now_ ? *local_now_ : target()->LocalNow();
}

int64_t FaultEnv::UtcNowSeconds() {
  return utc_now_ ? *utc_now_ : target()->UtcNowSeconds();
}

std::unique_ptr<port::ReadableFile> FaultEnv::OpenReadable(const std::string& path) {
  if (throw_in_read) throw std::bad_alloc();
  if (fail_read) return nullptr;
  auto file = target()->OpenReadable(path);
  const long after = fail_read_after;
  if (!file || after < 0) return file;
  return std::make_unique<FaultReadableFile>(std::move(file), static_cast<uint64_t>(after));
}

bool FaultEnv::WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) {
  if (throw_in_replace) throw std::bad_alloc();
  if (fail_replace) return false;
  const long partial = replace_partial_bytes;
  if (partial >= 0) {
    std::ofstream temp(path + port::kReplaceTempSuffix + ".cut-short",
                       std::ios::binary | std::ios::trunc);
    temp.write(static_cast<const char*>(data),
               static_cast<std::streamsize>(static_cast<size_t>(partial) < n ? partial : n));
    return false;
  }
  if (!target()->WriteFileViaTemp(path, data, n, sync)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  replaced_.push_back(path);
  return true;
}

bool FaultEnv::SyncDirectory(const std::string& dir) {
  if (fail_dir_sync) return false;
  return target()->SyncDirectory(dir);
}

std::unique_ptr<port::AppendableFile> FaultEnv::OpenAppendable(const std::string& path) {
  if (fail_append_open) return nullptr;
  auto file = target()->OpenAppendable(path);
  if (!file) return nullptr;
  ++appendable_opens_;
  return std::make_unique<FaultAppendableFile>(std::move(file), this, &append_count_,
                                               &appendables_open_);
}

bool FaultEnv::Md5(const void* data, size_t n, uint8_t digest[16]) {
  if (fail_md5) {
    std::memset(digest, 0, 16);
    return false;
  }
  return target()->Md5(data, n, digest);
}

}  // namespace vexa::testing
