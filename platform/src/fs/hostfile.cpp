// Host-side file helpers; see fs/hostfile.h.
#include "fs/hostfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "qz/plat/fs.h"
#include "qz/plat/time.h"

namespace qz::plat::detail {
namespace {

// Works on the text alone, without touching the disk: "/a/b" gives "/a", "/a" gives "/", and a
// bare "b" gives "." so that callers can still stat or open the result.
std::string parentOf(const std::string& host) {
  auto slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

std::string nameOf(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

// write() may take only part of the bytes, so done moves on by what was accepted and the loop
// sends the rest. Empty bytes succeed without a call.
Status writeAll(int fd, std::string_view bytes, const std::string& host) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, host);
    }
    done += static_cast<std::size_t>(n);
  }
  return Done{};
}

}  // namespace

Error fail(DWORD code) {
  setLastError(code);
  return Error{code};
}

DWORD notFoundCode(const std::string& host) {
  struct stat st {};
  std::string parent = parentOf(host);
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return QZ_ERROR_FILE_NOT_FOUND;
  return QZ_ERROR_PATH_NOT_FOUND;
}

// err is a copy, so the stat() inside notFoundCode may change errno without altering the result.
Error failErrno(int err, const std::string& host) {
  if (err == ENOENT) return fail(notFoundCode(host));
  return fail(windowsErrorFromErrno(err));
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // On self-assignment the close below would leave the object holding a descriptor that is no
  // longer open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Result<HostFileLock> HostFileLock::acquire(const std::string& lockPath) {
  // Close-on-exec matters for the lock too: a flock lasts while any copy of the descriptor is
  // open, so a program started meanwhile could keep it held.
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return failErrno(errno, lockPath);
  // flock has no timeout of its own: poll with a growing pause, bounded by the scaled limit.
  const auto deadline = std::chrono::steady_clock::now() + scaled(kFileLockTimeout);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return HostFileLock(std::move(fd));
    // An interrupted call is treated like a busy lock and still passes the deadline check below.
    if (errno != EWOULDBLOCK && errno != EINTR) return failErrno(errno, lockPath);
    if (std::chrono::steady_clock::now() >= deadline) return fail(QZ_ERROR_SHARING_VIOLATION);
    std::this_thread::sleep_for(pause);
    // The pause runs 1, 2, 4, 8, 16, 32 ms and then stays at 32, the first step that is not below
    // 20.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

Result<std::string> readHostFile(const std::string& host, uint64_t maxBytes) {
  UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno(errno, host);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno(errno, host);
  // Opening a folder read-only succeeds on Linux, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(QZ_ERROR_FILE_TOO_LARGE);
  std::string out;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, host);
    }
    if (n == 0) break;
    // Checked again while reading, as the file may grow after fstat. A file of exactly maxBytes
    // still passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return fail(QZ_ERROR_FILE_TOO_LARGE);
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// For "/d/a.ini" the path is like "/d/.a.ini.123-0.qztmp". The process id separates processes and
// the counter separates threads. Staying in the same folder lets the later rename work within one
// file system.
Result<TempFile> createTempBeside(const std::string& host) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = parentOf(host) + "/." + nameOf(host) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%d-%u.qztmp", static_cast<int>(::getpid()),
                  counter.fetch_add(1));
    std::string path = stem + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    // A name already taken, perhaps left by an ended process with the same id, just moves on to
    // the next counter value.
    if (errno != EEXIST) return failErrno(errno, path);
  }
  return fail(QZ_ERROR_FILE_EXISTS);
}

Status replaceHostFile(const std::string& host, std::string_view bytes) {
  struct stat st {};
  const bool exists = ::stat(host.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return failErrno(errno, host);
  if (exists && (S_ISDIR(st.st_mode) || isReadOnlyMode(st.st_mode)))
    return fail(QZ_ERROR_ACCESS_DENIED);
  // Read before the rename, after which host names a different inode.
  const DWORD attributes = exists ? storedAttributes(host) : 0;

  auto temp = createTempBeside(host);
  if (!temp) return Error{temp.error()};
  // The error passed in is already built when unlink runs, so the cleanup cannot change the code
  // reported.
  auto discard = [&](Error e) {
    ::unlink(temp->path.c_str());
    return e;
  };
  if (auto w = writeAll(temp->fd.get(), bytes, host); !w) return discard(Error{w.error()});
  // The temporary file was created with 0666 less the umask, so the old permission bits are copied
  // over. A new file keeps that default.
  if (exists && ::fchmod(temp->fd.get(), st.st_mode & 07777) != 0)
    return discard(failErrno(errno, host));
  // The content must reach the disk before the rename, or a crash could leave host naming an
  // incomplete file.
  if (::fsync(temp->fd.get()) != 0) return discard(failErrno(errno, host));
  // Closed by hand to see a late write error; release() keeps the destructor from closing the same
  // number again.
  if (::close(temp->fd.release()) != 0) return discard(failErrno(errno, host));
  if (::rename(temp->path.c_str(), host.c_str()) != 0) return discard(failErrno(errno, host));
  if (exists) forgetStoredAttributes(st.st_dev, st.st_ino);
  // The new content is already in place here, so an error from this step does not mean the old
  // file is still there.
  if (attributes != 0) return storeAttributes(host, attributes);
  return Done{};
}

}  // namespace qz::plat::detail
