// The program's log sink (see qz/gateway/log.h).
#include "qz/gateway/log.h"

#include <unistd.h>

#include <cstddef>

namespace qz::gateway {

Logger stderrLogger() {
  return [](std::string_view line) {
    // A line is cut to a bounded length, so one write() keeps it whole between threads.
    constexpr std::size_t kMaxLogLine = 2048;
    std::string text = "qz-gateway: ";
    text.append(line.substr(0, kMaxLogLine));
    text.push_back('\n');
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
}

}  // namespace qz::gateway
