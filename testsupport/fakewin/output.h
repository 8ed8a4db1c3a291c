// The event lines of qz_fakewin on standard output ("READY", "WINDOW frame 0x...", "CLOSE frame",
// ...), one write per line so that the main thread and the relays of started copies never mix
// within a line, and nothing waits in a buffer when a test reads the output.
//
// Callers pass lines without the line break; a line is cut at kMaxOutputLineBytes and never
// carries CR, LF or NUL (they are replaced by blanks). A write to a closed output is dropped
// (SIGPIPE is ignored by the program).
#pragma once

#include <cstddef>
#include <string_view>

namespace qz::fakewin {

inline constexpr std::size_t kMaxOutputLineBytes = 8192;

void emitLine(std::string_view line);

}  // namespace qz::fakewin
