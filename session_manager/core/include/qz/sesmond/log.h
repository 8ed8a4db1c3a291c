// Sesmond's one logging entry. Every operation reports through it with a level (0 requests and
// errors, 2 results, 3 details) and a printf-style format. This deliverable writes no log file:
// the entry checks its arguments at compile time and discards them. "LogLevel" and the log folder
// are kept so that a logging implementation can use both. Secrets are never passed here.
#pragma once

namespace qz::sesmond {

inline constexpr int kLogRequest = 0;
inline constexpr int kLogResult = 2;
inline constexpr int kLogDetail = 3;

[[gnu::format(printf, 2, 3)]] inline void sesmondLog(int level, const char* format, ...) {
  (void)level;
  (void)format;
}

}  // namespace qz::sesmond
