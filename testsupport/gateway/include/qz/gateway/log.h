// The reference gateway's log: one line per event, handed to a sink the owner chooses (standard
// error for the program, nothing or a collector in tests).
//
// What is logged never holds a key, a password or decrypted file content: callers pass request
// paths (never queries), names, sizes and result codes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qz::gateway {

// Takes one line without its line feed. Called from any thread; the sink serialises itself.
using Logger = std::function<void(std::string_view line)>;

// Writes "qz-gateway: <line>\n" to standard error, one write per line.
Logger stderrLogger();

// Calls `log` when it is set.
inline void logLine(const Logger& log, std::string_view line) {
  if (log) log(line);
}

}  // namespace qz::gateway
