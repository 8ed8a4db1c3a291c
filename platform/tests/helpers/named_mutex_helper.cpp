// Helper process for the sync tests.
//
//   named_mutex_helper hold <name> <status file> own|open
//       Creates the named mutex, takes it with "own", writes "existed=<0|1> wait=<code>" to the
//       status file (renamed into place, so a reader never sees half of it), then stays until it
//       is killed (at most kLongestHold).
//   named_mutex_helper faults
//       Creates three unnamed locks and starts three threads, printing "lock ok", "lock fail <code>",
//       "thread ok" or "thread fail <code>" per attempt (QZ_FAIL_LOCK_CREATE, QZ_FAIL_THREAD_START).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "qz/plat/named_mutex.h"
#include "qz/plat/sync.h"
#include "qz/plat/thread.h"

namespace {

constexpr auto kLongestHold = std::chrono::seconds(120);
constexpr auto kOwnTimeout = std::chrono::milliseconds(10000);

bool writeStatus(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "we");
  if (!f) return false;
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int hold(const std::string& name, const std::string& statusPath, bool own) {
  auto mutex = qz::plat::NamedMutex::create(name);
  if (!mutex) {
    writeStatus(statusPath, "error=" + std::to_string(mutex.error()) + "\n");
    return 2;
  }
  std::string waitText = "-";
  if (own) {
    auto r = mutex->wait(kOwnTimeout);
    waitText = r ? std::to_string(static_cast<unsigned>(*r)) : "error" + std::to_string(r.error());
  }
  if (!writeStatus(statusPath, "existed=" + std::to_string(mutex->alreadyExisted() ? 1 : 0) +
                                   " wait=" + waitText + "\n"))
    return 3;
  std::this_thread::sleep_for(kLongestHold);
  return 0;
}

int faults() {
  for (int i = 0; i < 3; ++i) {
    auto lock = qz::plat::RecursiveLock::create();
    if (lock) std::printf("lock ok\n");
    else std::printf("lock fail %u\n", lock.error());
  }
  for (int i = 0; i < 3; ++i) {
    auto thread = qz::plat::Thread::start([] { return DWORD{0}; });
    if (thread) {
      thread->wait(std::chrono::milliseconds(10000));
      std::printf("thread ok\n");
    } else {
      std::printf("thread fail %u\n", thread.error());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
    const bool own = std::strcmp(argv[4], "own") == 0;
    return hold(argv[2], argv[3], own);
  }
  if (argc == 2 && std::strcmp(argv[1], "faults") == 0) return faults();
  std::fprintf(stderr, "usage: %s hold <name> <status file> own|open | faults\n", argv[0]);
  return 64;
}
