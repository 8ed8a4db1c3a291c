// Helpers of the transfer benchmarks: a temporary folder, test files, and child programs with
// their output, exit status and peak memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::bench {

// SIGINT and SIGTERM set a flag instead of ending the process, so the children are stopped and
// the temporary folder removed; interrupted() reads it (Child::wait gives up when it is set).
void catchInterrupts();
bool interrupted();

// MiB per second of bytes moved in seconds (0 when no time passed).
double mibPerSecond(uint64_t bytes, double seconds);

// A folder under the system's temporary folder (mode 0700), removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string prefix) : prefix_(std::move(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool create();
  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder behind (to look at the logs of a run).
  void keep() { keep_ = true; }

 private:
  std::string prefix_;
  bool keep_ = false;
  std::filesystem::path path_;
};

// A file of `bytes` random bytes (replaced when it exists). False and why on a failure.
bool writeRandomFile(const std::string& path, uint64_t bytes, std::string* why);

// Whether two files hold the same bytes (why tells the first difference or failure).
bool sameContent(const std::string& a, const std::string& b, std::string* why);

// At most `max` bytes of the end of a file (a child's log for a failure's reason).
std::string fileTail(const std::filesystem::path& path, std::size_t max);

// How a child ended.
struct ChildEnd {
  bool exited = false;
  int code = -1;          // exit status, or the signal number
  long maxRssKib = 0;     // peak resident memory (wait4's ru_maxrss)
  double seconds = 0;     // wall time from start to end
  double cpuSeconds = 0;  // user and system time
};

// User and system time this process has used so far (all its threads).
double ownCpuSeconds();

// A child program (no shell) with standard input from /dev/null, standard error to a file and
// standard output to a file or, with captureLines, to a pipe read line by line (each line with
// the time it arrived). The destructor ends it (SIGTERM, then SIGKILL after a grace period); it
// also dies with this process (PR_SET_PDEATHSIG).
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  bool start(const std::vector<std::string>& argv, const std::filesystem::path& out,
             const std::filesystem::path& err, bool captureLines = false);
  bool running();
  // Waits up to timeout for the end (reading captured lines meanwhile); nothing on a time-out.
  std::optional<ChildEnd> wait(std::chrono::milliseconds timeout);
  void stop();

  pid_t pid() const { return pid_; }
  // User and system time the running child has used so far (0 when unknown).
  double cpuSeconds() const;
  const std::vector<Line>& lines() const { return lines_; }
  std::string errorTail() const;
  const std::filesystem::path& outputPath() const { return out_; }

 private:
  void readLines(int waitMs);
  bool reap(int options);

  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string partial_;
  std::vector<Line> lines_;
  std::chrono::steady_clock::time_point started_;
  std::optional<ChildEnd> end_;
  std::filesystem::path out_, err_;
};

}  // namespace qz::bench
