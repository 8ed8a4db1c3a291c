// Event lines on standard output; see output.h.
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qz::fakewin {

// Cuts, cleans and terminates the text before taking the lock, then writes it straight to the
// descriptor under that lock until the last byte is out.
void emitLine(std::string_view line) {
  static std::mutex mutex;
  std::string text(line.substr(0, kMaxOutputLineBytes));
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  text += '\n';
  std::lock_guard lock(mutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Giving up here may leave a cut line; callers are not told.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qz::fakewin
