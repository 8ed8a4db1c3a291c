// /proc/<pid>/stat records; see proc/procstat.h.
#include "proc/procstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qz::plat::detail {
namespace {

// A stat record is one line of 52 numeric fields after a command name of at most 16 bytes.
constexpr std::size_t kStatRecordLimit = 4096;

// Field 22 (starttime) is the 20th field after the command name's closing parenthesis.
constexpr int kStartTimeIndex = 19;

}  // namespace

namespace {

std::optional<ProcStat> readStatRecord(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kStatRecordLimit, '\0');
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, text.data() + used, text.size() - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used >= text.size() - 1) break;
  }
  ::close(fd);
  text.resize(used);

  // The command name may itself hold ") ": the record's own parenthesis is the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  const char* p = text.c_str() + close + 2;
  ProcStat st;
  st.state = *p++;
  for (int index = 1; index <= kStartTimeIndex; ++index) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || errno != 0) return std::nullopt;
    if (index == 1) st.ppid = static_cast<pid_t>(value);
    if (index == kStartTimeIndex) st.startTime = static_cast<uint64_t>(value);
    p = end;
  }
  return st;
}

}  // namespace

std::optional<ProcStat> readProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return readStatRecord(path);
}

std::optional<ProcStat> readThreadStat(pid_t pid, pid_t tid) {
  if (pid <= 0 || tid <= 0) return std::nullopt;
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
                static_cast<int>(tid));
  return readStatRecord(path);
}

}  // namespace qz::plat::detail
