// What tells one version of a file or folder from the next, for the core's caches of what it
// reads from disk (the settings file and where it lies, certificate files).
//
// A cache keeps what it read together with the identity of the file (device, inode, size,
// modification and change times to the nanosecond) and serves it again while a new stat gives
// the same identity. File times come from a coarse clock, and some file systems keep whole
// seconds only, so two changes close together can leave one identity: a cache keeps something
// only when its identity has settled, that is when both times lay further back than the settle
// time at a moment taken before the stat. Any later change then gives a later change time.
//
// The settle time: the environment variable "QZ_FileSettleMilliseconds" (0..60000) when set,
// else kSettleFine for times with a part below the second, kSettleCoarse for times in whole
// seconds. It comes from the environment only, since the settings file is itself cached by it.
// Thread safety: no state; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace qzv::core::files {

// A clock tick and the granularity of file systems with sub-second times (10 ms), with room.
inline constexpr std::chrono::milliseconds kSettleFine{100};
// File systems with 1 or 2 second times, with room.
inline constexpr std::chrono::milliseconds kSettleCoarse{3000};
inline constexpr std::chrono::milliseconds kMaxSettle{60000};
inline constexpr const char* kSettleEnvironment = "QZ_FileSettleMilliseconds";

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

inline FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// An open descriptor of a file being read, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The wall-clock time to judge a stat by; take it before that stat.
timespec settleClock();

// True when `identity` (stat taken after `before`) will change with any later change.
bool isSettled(const FileIdentity& identity, const timespec& before);

}  // namespace qzv::core::files
