// Text from a peer made fit for a log line: printable ASCII stays, every other byte (control
// bytes, DEL, bytes above 0x7F) and the backslash are written as \xNN in upper-case hex, so a
// peer can neither break a log line nor forge one. Long texts are cut at `limit` input bytes and
// marked with "...".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::common {

inline constexpr std::size_t kLogTextLimit = 256;

std::string escapeForLog(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace qz::common
