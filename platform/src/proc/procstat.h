// Reading /proc/<pid>/stat: the fields the process facility needs (state, parent, start time).
// Internal to the platform library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qz::plat::detail {

struct ProcStat {
  char state = '?';        // R, S, D, Z (zombie), X (dead), ...
  pid_t ppid = 0;
  uint64_t startTime = 0;  // clock ticks after boot

  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The stat record of a process, or nothing when it does not exist (or the record is damaged).
std::optional<ProcStat> readProcStat(pid_t pid);
// The stat record of one thread of a process (/proc/<pid>/task/<tid>/stat).
std::optional<ProcStat> readThreadStat(pid_t pid, pid_t tid);

}  // namespace qz::plat::detail
