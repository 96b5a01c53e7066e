// The raw baselines of a history append, shared by the store's and the
// dispatch's benchmarks (Linux): the same bytes written with the fewest
// system calls, without the library around them. Abort on any failure.
#ifndef VEXA_BENCH_STORE_RAW_APPEND_H_
#define VEXA_BENCH_STORE_RAW_APPEND_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa::bench {

// The plain C way, as a program would write a log: fopen("a+"), fstat (the
// history must know whether the file is empty), one fwrite of the finished
// entry, fclose.
inline void RawAppendStdio(const std::string& path, const std::string& entry) {
  FILE* file = std::fopen(path.c_str(), "a+");
  if (file == nullptr) std::abort();
  struct stat st;
  ::fstat(fileno(file), &st);
  benchmark::DoNotOptimize(st.st_size);
  std::fwrite(entry.data(), 1, entry.size(), file);
  std::fclose(file);
}

// The floor of an append that opens and closes its file, as the library's
// do: the store's own four system calls (open without following a link,
// lseek to the end for the size that decides the header, one write of the
// finished entry, close) and nothing else.
inline void RawAppendOpened(const std::string& path, const std::string& entry) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (fd < 0 || size < 0) std::abort();
  benchmark::DoNotOptimize(size);
  if (::write(fd, entry.data(), entry.size()) < 0) std::abort();
  ::close(fd);
}

// For the price of opening per append: a descriptor kept open between
// appends, which the library does not do (no file of it stays open between
// calls). Per append one look at the path (statx, no times asked: still the
// file held? empty?) and one write of the finished entry; the path opened
// again only when it names another file.
class RawKeptFile {
 public:
  RawKeptFile() = default;
  RawKeptFile(const RawKeptFile&) = delete;
  RawKeptFile& operator=(const RawKeptFile&) = delete;
  ~RawKeptFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Append(const std::string& path, const std::string& entry) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE,
                &sx) != 0 ||
        sx.stx_ino != ino_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      struct stat st;
      if (fd_ < 0 || ::fstat(fd_, &st) != 0) std::abort();
      ino_ = st.st_ino;
      sx.stx_size = static_cast<uint64_t>(st.st_size);
    }
    benchmark::DoNotOptimize(sx.stx_size);
    if (::write(fd_, entry.data(), entry.size()) < 0) std::abort();
  }

 private:
  int fd_ = -1;
  ino_t ino_ = 0;
};

}  // namespace vexa::bench

#endif  // VEXA_BENCH_STORE_RAW_APPEND_H_
