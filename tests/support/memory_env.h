// An Env that keeps directories and files in memory, with a fixed clock, so
// that a test or a fuzzer can open accounts, save and append at full speed and
// start every case from an empty disk. Header only: the fuzzers include it
// without the test libraries. Not safe for use from two threads at once.
#ifndef VEXA_TESTS_SUPPORT_MEMORY_ENV_H_
#define VEXA_TESTS_SUPPORT_MEMORY_ENV_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "port/env.h"

namespace vexa::testing {

class MemoryEnv final : public port::Env {
 public:
  void Clear() {
    dirs_.clear();
    files_.clear();
  }

  bool CreateDir(const std::string& path) override {
    dirs_.insert(path);
    return true;
  }
  bool GetCurrentDir(std::string* path) override {
    *path = "/fuzz";
    return true;
  }
  port::CivilTime LocalNow() override {
    port::CivilTime t;
    t.year = 2010;
    t.month = 6;
    t.day = 22;
    return t;
  }
  int64_t UtcNowSeconds() override { return 1277197503; }
  bool FileExists(const std::string& path) override { return files_.count(path) != 0; }
  bool GetFileSize(const std::string& path, uint64_t* size) override {
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    *size = it->second.size();
    return true;
  }
  // Reads a copy taken at the open, as an open file keeps the version it
  // opened.
  std::unique_ptr<port::ReadableFile> OpenReadable(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    return std::make_unique<Reader>(it->second);
  }
  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool) override {
    files_[path].assign(static_cast<const char*>(data), n);
    return true;
  }
  bool SyncDirectory(const std::string&) override { return true; }
  std::unique_ptr<port::AppendableFile> OpenAppendable(const std::string& path) override {
    return std::make_unique<File>(&files_[path]);
  }
  bool Md5(const void* data, size_t n, uint8_t digest[16]) override {
    return port::Md5(data, n, digest);
  }

 private:
  class File final : public port::AppendableFile {
   public:
    explicit File(std::string* bytes) : bytes_(bytes) {}
    bool Size(uint64_t* size) override {
      *size = bytes_->size();
      return true;
    }
    bool Append(const void* data, size_t n) override {
      bytes_->append(static_cast<const char*>(data), n);
      return true;
    }

   private:
    std::string* bytes_;
  };

  class Reader final : public port::ReadableFile {
   public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    bool Size(uint64_t* size) override {
      *size = bytes_.size();
      return true;
    }
    bool Read(void* buffer, size_t n, size_t* got) override {
      *got = bytes_.copy(static_cast<char*>(buffer), n, position_);
      position_ += *got;
      return true;
    }

   private:
    const std::string bytes_;
    size_t position_ = 0;
  };

  std::set<std::string> dirs_;
  std::map<std::string, std::string> files_;
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_MEMORY_ENV_H_
