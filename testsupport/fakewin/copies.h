// Copies of qz_fakewin started by spawn lines, each running a nested script with its standard
// output on a pipe to this program.
//
// One relay thread per copy passes the copy's lines on, with the spawn's name in front
// ("tabproc WINDOW tab 0x..."), and tells the main thread through thread messages:
//   kCopyReady     wParam = index: the copy printed READY;
//   kCopyTimedOut  wParam = index: no READY within kCopyReadyTimeout (the copy is then killed);
//   kCopyEnded     wParam = index, lParam = exit code (128 + signal number when killed).
// The relay reaps its copy, so no zombie is left behind.
//
// Ownership: SpawnedCopies owns the pipes and the relay threads. end() (run by the destructor
// too) ends the copies still running, SIGTERM and then SIGKILL after kCopyEndGrace, and joins the
// relays. A copy also gets SIGTERM from the kernel when this program dies first (the copy asks
// for it with PR_SET_PDEATHSIG). The two bounds are real time: they bound a hang of another
// process, they are not behaviour that a test scales.
//
// Return contract: start() gives the copy's index, or nothing with `error` set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz/plat/message.h"

namespace qz::fakewin {

inline constexpr UINT kCopyReady = plat::msg::App + 1;
inline constexpr UINT kCopyTimedOut = plat::msg::App + 2;
inline constexpr UINT kCopyEnded = plat::msg::App + 3;

inline constexpr std::chrono::seconds kCopyReadyTimeout{60};
inline constexpr std::chrono::seconds kCopyEndGrace{5};
inline constexpr std::size_t kMaxRelayLineBytes = 4096;  // longer output is passed on in pieces

class SpawnedCopies {
 public:
  // Notices go to the thread `noticeThread` (it must have a message queue).
  explicit SpawnedCopies(DWORD noticeThread);
  ~SpawnedCopies();
  SpawnedCopies(const SpawnedCopies&) = delete;
  SpawnedCopies& operator=(const SpawnedCopies&) = delete;

  // Starts `program` with `argv` (argv[0] included) and the environment of this process.
  std::optional<std::size_t> start(const std::string& name, const std::string& program,
                                   const std::vector<std::string>& argv, std::string& error);

  const std::string& name(std::size_t index) const;

  void end();

 private:
  struct Copy;
  void relay(Copy& copy, std::size_t index);

  DWORD noticeThread_;
  std::vector<std::unique_ptr<Copy>> copies_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
};

}  // namespace qz::fakewin
