// FaultEnv: an Env that forwards to a real one, with a clock and a current
// directory the test sets, switches that make operations fail or throw, and a
// record of what was written.
#ifndef VEXA_TESTS_SUPPORT_FAULT_ENV_H_
#define VEXA_TESTS_SUPPORT_FAULT_ENV_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/env.h"

namespace vexa::testing {

class FaultEnv final : public port::EnvWrapper {
 public:
  explicit FaultEnv(port::Env* base = port::Env::Default()) : EnvWrapper(base) {}

  // The clock: unset, the real one.
  void SetUtcNow(int64_t seconds) { utc_now_ = seconds; }
  void SetLocalNow(const port::CivilTime& time) { local_now_ = time; }
  // The current directory GetCurrentDir reports: unset, the real one.
  void SetCurrentDir(const std::string& path);

  // Faults. Each applies to every later call until reset.
  std::atomic<bool> fail_create_dir{false};
  std::atomic<bool> fail_get_cwd{false};
  // Reads: OpenReadable opens nothing; with
  // fail_read_after >= 0 the open succeeds, and a read that asks past that
  // many bytes of the file fails once they have come.
  std::atomic<bool> fail_read{false};
  std::atomic<long> fail_read_after{-1};
  // The replace fails before anything is written.
  std::atomic<bool> fail_replace{false};
  // >= 0: the replace is cut short as by a kill: a temporary file beside the
  // target receives only this many bytes and stays, the target is untouched,
  // and the replace fails.
  std::atomic<long> replace_partial_bytes{-1};
  // The new file is in place, but flushing its directory fails.
  std::atomic<bool> fail_dir_sync{false};
  std::atomic<bool> fail_append_open{false};
  std::atomic<bool> fail_append_size{false};
  std::atomic<bool> fail_append_write{false};
  // The crypto call refuses, as an OpenSSL allowing FIPS algorithms only does.
  std::atomic<bool> fail_md5{false};
  // Each throws std::bad_alloc from inside the operation: a read
  // (OpenReadable), a replace (before anything is written) or an append's
  // write.
  std::atomic<bool> throw_in_read{false};
  std::atomic<bool> throw_in_replace{false};
  std::atomic<bool> throw_in_append{false};

  // What reached the real Env: the paths given to successful replaces, and
  // the number of appends.
  std::vector<std::string> ReplacedPaths();
  // Successful replaces whose path ends in name.
  int ReplaceCount(const std::string& name);
  int append_count() const { return append_count_; }
  // Files opened for appending, and of them those still open now.
  int appendable_opens() const { return appendable_opens_; }
  int appendables_open() const { return appendables_open_; }
  void ClearRecord();

  bool CreateDir(const std::string& path) override;
  bool GetCurrentDir(std::string* path) override;
  port::CivilTime LocalNow() override;
  int64_t UtcNowSeconds() override;
  std::unique_ptr<port::ReadableFile> OpenReadable(const std::string& path) override;
  bool WriteFileViaTemp(const std::string& path, const void* data, size_t n, bool sync) override;
  bool SyncDirectory(const std::string& dir) override;
  std::unique_ptr<port::AppendableFile> OpenAppendable(const std::string& path) override;
  bool Md5(const void* data, size_t n, uint8_t digest[16]) override;

 private:
  std::optional<int64_t> utc_now_;
  std::optional<port::CivilTime> local_now_;
  std::mutex mu_;
  std::optional<std::string> current_dir_;
  std::vector<std::string> replaced_;
  std::atomic<int> append_count_{0};
  std::atomic<int> appendable_opens_{0};
  std::atomic<int> appendables_open_{0};
};

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_FAULT_ENV_H_
