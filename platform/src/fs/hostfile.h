// Host-side file helpers shared inside the platform library (not part of its API): failure
// reporting with the thread's last error, owned descriptors, sibling lock files, bounded whole
// reads and atomic replacement by rename. Paths here are host paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz/plat/result.h"

namespace qz::plat::detail {

// How long a writer waits for another process's lock on a shared file (registry hive, INI file,
// attribute store) before giving up with ERROR_SHARING_VIOLATION; scaled by QZ_TIME_SCALE.
constexpr std::chrono::milliseconds kFileLockTimeout{30000};

// Stores code as the thread's last error and returns it as an Error.
Error fail(DWORD code);
// The same for an errno value of an operation on host (ENOENT becomes 3 when the folder that
// should hold host is missing, 2 otherwise).
Error failErrno(int err, const std::string& host);

// ERROR_FILE_NOT_FOUND when host's parent folder exists, else ERROR_PATH_NOT_FOUND.
DWORD notFoundCode(const std::string& host);

// A descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An exclusive flock on a lock file that is never renamed over or removed (for "info.ini" it is
// "info.ini.lock" beside it). Released when the object goes, or when the process dies.
class HostFileLock {
 public:
  // Creates the lock file when needed and waits for the lock up to kFileLockTimeout (scaled).
  static Result<HostFileLock> acquire(const std::string& lockPath);

 private:
  explicit HostFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The whole content of a regular file, at most maxBytes (ERROR_FILE_TOO_LARGE beyond).
Result<std::string> readHostFile(const std::string& host, uint64_t maxBytes);

// Creates, exclusively and close-on-exec, a new temporary file in host's folder whose name
// starts with host's name; mode 0666 less the umask. Returns its descriptor and path.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> createTempBeside(const std::string& host);

// Replaces host by a file holding bytes: temporary file, fsync, rename over. An existing file
// keeps its mode and stored attributes; a read-only one is refused with ERROR_ACCESS_DENIED.
Status replaceHostFile(const std::string& host, std::string_view bytes);

// True when a file of this mode counts as read-only (no owner write bit).
inline bool isReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// Stored attribute bits (hidden, system, archive) of a host file; 0 when none are stored.
DWORD storedAttributes(const std::string& host);
// Stores (or, with 0, clears) the attribute bits of a host file.
Status storeAttributes(const std::string& host, DWORD bits);
// Drops the fallback store's entry of a file that is gone (the inode may be reused).
void forgetStoredAttributes(dev_t dev, ino_t ino);

// True when the test hook makes checkReadableWritable's probe fail.
bool writeProbeFails();

}  // namespace qz::plat::detail
