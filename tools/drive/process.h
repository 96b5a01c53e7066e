// A child process with pipes, for programs that drive our other programs (the
// demo, the end-to-end tests, the server benchmark): start it, write to its
// input, read its output line by line (or whole) with a deadline, and stop
// it. Every wait is bounded. POSIX.
#ifndef VEXA_TOOLS_DRIVE_PROCESS_H_
#define VEXA_TOOLS_DRIVE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::drive {

using Clock = std::chrono::steady_clock;

// The moment `seconds` from now.
Clock::time_point In(double seconds);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name on PATH
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing) ours
  std::string cwd;                // empty: ours
  bool pipe_stdin = true;         // else /dev/null
  bool pipe_stdout = true;        // else inherited
  std::string stderr_path;        // empty: inherited; else appended to this file
  // Extra descriptors for the child: {descriptor in the child, ours}.
  std::vector<std::pair<int, int>> extra_fds;
  // A process group of its own, so that a signal meant for us (Ctrl+C at a
  // terminal) reaches the child only through us; else ours, so that such a
  // signal stops it with us (a benchmark's servers and clients).
  bool own_process_group = true;
};

class Process {
 public:
  static std::unique_ptr<Process> Start(const SpawnOptions& options, std::string* error);
  // Kills a child that is still running, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of text to the child's input; false once the child has closed it.
  bool Write(std::string_view text);
  void CloseInput();

  // The next line of output without its line end; nothing at the deadline or
  // at the end of output (see output_ended()).
  std::optional<std::string> ReadLine(Clock::time_point deadline);
  bool output_ended() const { return output_ended_; }
  // All the output still to come, as it is, until it ends or the deadline.
  std::string ReadToEnd(Clock::time_point deadline);

  // Sends a signal; no effect once the child has been reaped.
  void Signal(int signal);
  // The exit status (the code, or 128 + the signal), or nothing at the deadline.
  std::optional<int> Wait(Clock::time_point deadline);
  // SIGKILL, then reaps.
  void Kill();
  // For a child that will not stop: its state and signal masks, thread by
  // thread, from /proc, and the threads' stacks when gdb is on PATH (bounded).
  std::string Describe() const;

 private:
  Process() = default;
  // Appends what comes next to buffer_ (or marks the end of output); false
  // at the deadline, or when there is no more output to wait for.
  bool ReadMore(Clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool output_ended_ = false;
  std::optional<int> status_;
};

// Looks a program name up on PATH; empty when it is not there.
std::string FindOnPath(const std::string& name);

// A fresh directory below the system's temporary directory; removed with its
// contents when the object goes, unless kept.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vexa");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace vexa::drive

#endif  // VEXA_TOOLS_DRIVE_PROCESS_H_
