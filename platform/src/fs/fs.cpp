// Files and folders through the path mapping; see qz/plat/fs.h.
#include "qz/plat/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "fs/hostfile.h"
#include "qz/plat/path.h"

namespace qz::plat {
namespace {

using detail::fail;
using detail::failErrno;
using detail::UniqueFd;

// One value per thread, so a failure in one thread does not overwrite the code another is about to
// query.
thread_local DWORD tLastError = QZ_ERROR_SUCCESS;

// One read/write step of a copy.
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
// GetTempFileName's counter is 16 bits wide; 0 is not a name.
constexpr unsigned kTempNameCount = 0x10000;

// Maps a Windows path to the host name used by the calls below. "/data/x//" becomes "/data/x",
// while the root "/" keeps its only character.
Result<std::string> hostOf(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  if (!host) return fail(host.error());
  // A trailing separator names a folder; the file calls work on the name itself.
  std::string h = std::move(*host);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// Copies from the current position of one descriptor to the other until end of file. On failure
// the bytes already written stay, so the caller has to discard the target.
Status copyBytes(int from, int to, const std::string& toHost) {
  std::string buffer(kCopyChunkBytes, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, toHost);
    }
    if (n == 0) return Done{};
    // A write may take only part of the chunk: if 40000 of 65536 bytes go out, the next round
    // offers the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failErrno(errno, toHost);
      }
      done += w;
    }
  }
}

// rename that refuses to replace an existing target (EEXIST), also where renameat2 is missing.
int renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks for the target and renames in one step, so no other process can slip a file
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from file systems without RENAME_NOREPLACE, ENOSYS from kernels without the call.
  // Any other errno, EEXIST included, is the real answer and is left for the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also fails with EEXIST if the target exists, which keeps the no-replace promise. Until
  // the unlink, the file has both names.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

DWORD lastError() { return tLastError; }
void setLastError(DWORD code) { tLastError = code; }

// Translates errno alone, without knowing the path or the operation. Callers for which a code
// means something else handle it first, as seek does with EINVAL and removeDirectory with EEXIST.
// Codes not listed become QZ_ERROR_INVALID_FUNCTION.
DWORD windowsErrorFromErrno(int err) {
  switch (err) {
    case 0: return QZ_ERROR_SUCCESS;
    case ENOENT: return QZ_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return QZ_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return QZ_ERROR_ACCESS_DENIED;
    case EROFS: return QZ_ERROR_WRITE_PROTECT;
    case EBADF: return QZ_ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return QZ_ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return QZ_ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return QZ_ERROR_SHARING_VIOLATION;
    case EEXIST: return QZ_ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return QZ_ERROR_DIR_NOT_EMPTY;
    case EXDEV: return QZ_ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT: return QZ_ERROR_DISK_FULL;
    case EFBIG: return QZ_ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return QZ_ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return QZ_ERROR_INVALID_PARAMETER;
    case EIO: return QZ_ERROR_IO_DEVICE;
    default: return QZ_ERROR_INVALID_FUNCTION;
  }
}

// --- File ------------------------------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up the descriptor, since otherwise both destructors would close the same
// number.
File::File(File&& other) noexcept : fd_(other.fd_), existed_(other.existed_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    existed_ = other.existed_;
    other.fd_ = -1;
  }
  return *this;
}

// Works in three steps: turn access into open flags, refuse folders and read-only files from a
// stat, then open as the disposition asks. The returned File owns the descriptor and remembers
// whether the file was there before.
Result<File> File::open(std::string_view windowsPath, FileAccess access,
                        CreateDisposition disposition) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Write: flags |= O_WRONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
    default: return fail(QZ_ERROR_INVALID_PARAMETER);
  }
  const bool writes = access != FileAccess::Read;
  const bool truncates = disposition == CreateDisposition::CreateAlways ||
                         disposition == CreateDisposition::TruncateExisting;
  // Truncating needs write access. The test comes before any file system call, so a bad
  // combination leaves the file untouched.
  if (disposition == CreateDisposition::TruncateExisting && !writes)
    return fail(QZ_ERROR_INVALID_PARAMETER);

  // Windows refuses folders and, for writing, read-only files before touching anything: check
  // first, because O_TRUNC would already have emptied the file for root.
  struct stat st {};
  if (::stat(host->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);
    if (disposition == CreateDisposition::CreateNew) return fail(QZ_ERROR_FILE_EXISTS);
    if ((writes || truncates) && detail::isReadOnlyMode(st.st_mode))
      return fail(QZ_ERROR_ACCESS_DENIED);
  }

  // Only opens of an existing file use O_TRUNC; the creating opens below use the plain flags, as a
  // new file is empty anyway.
  const int openFlags = flags | (truncates ? O_TRUNC : 0);
  int fd = -1;
  bool existed = false;
  switch (disposition) {
    case CreateDisposition::CreateNew:
      // O_EXCL repeats the existence test inside the kernel, which catches a file created since
      // the stat above.
      fd = ::open(host->c_str(), flags | O_CREAT | O_EXCL, 0666);
      // The general translation would turn EEXIST into QZ_ERROR_ALREADY_EXISTS, but CreateNew
      // reports QZ_ERROR_FILE_EXISTS, as the stat check does.
      if (fd < 0 && errno == EEXIST) return fail(QZ_ERROR_FILE_EXISTS);
      break;
    case CreateDisposition::OpenExisting:
    case CreateDisposition::TruncateExisting:
      fd = ::open(host->c_str(), openFlags);
      existed = fd >= 0;
      break;
    case CreateDisposition::CreateAlways:
    case CreateDisposition::OpenAlways:
      // Open first, then create exclusively, so "it existed" is exact even when another
      // process creates or removes the file in between.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // ENOENT here leads to the exclusive create, and EEXIST there leads back here. Eight
        // rounds bound the loop if another process keeps creating and removing the file; after
        // that, the last errno is reported.
        fd = ::open(host->c_str(), openFlags);
        if (fd >= 0) {
          existed = true;
        } else if (errno == ENOENT) {
          fd = ::open(host->c_str(), flags | O_CREAT | O_EXCL, 0666);
          if (fd < 0 && errno != EEXIST) break;
        } else {
          break;
        }
      }
      break;
    default: return fail(QZ_ERROR_INVALID_PARAMETER);
  }
  if (fd < 0) return failErrno(errno, *host);
  // For these two dispositions a successful open also sets the last error, so callers can tell an
  // opened file from a new one. The others leave it alone on success.
  if (disposition == CreateDisposition::CreateAlways ||
      disposition == CreateDisposition::OpenAlways)
    setLastError(existed ? QZ_ERROR_ALREADY_EXISTS : QZ_ERROR_SUCCESS);
  return File(fd, existed);
}

// Makes one successful read, so it may return fewer bytes than asked for; 0 for a non-zero size
// means end of file. Only interruptions by a signal are retried.
Result<std::size_t> File::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(windowsErrorFromErrno(errno));
  }
}

// Unlike read, this loops until everything is written, so success returns the full size. After an
// error, part of the data may already be in the file and the position has moved by that much.
Result<std::size_t> File::write(const void* data, std::size_t size) {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(windowsErrorFromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<uint64_t> File::seek(int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  // lseek gives EINVAL for a position before the start, such as offset -20 from the end of a
  // 10-byte file. Seeking past the end is allowed and does not change the size.
  if (pos < 0) return fail(errno == EINVAL ? QZ_ERROR_NEGATIVE_SEEK : windowsErrorFromErrno(errno));
  return static_cast<uint64_t>(pos);
}

Result<uint64_t> File::size() const {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(windowsErrorFromErrno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status File::truncateHere() {
  // Seeking by 0 only reads the position, and it also rejects a closed File. At position 40 a
  // 100-byte file is cut to 40 bytes; a position past the end extends the file with zeros.
  auto pos = seek(0, SeekOrigin::Current);
  if (!pos) return Error{pos.error()};
  if (::ftruncate(fd_, static_cast<off_t>(*pos)) != 0) return fail(windowsErrorFromErrno(errno));
  return Done{};
}

Status File::flush() {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  if (::fsync(fd_) != 0) return fail(windowsErrorFromErrno(errno));
  return Done{};
}

Status File::close() {
  if (fd_ < 0) return fail(QZ_ERROR_INVALID_HANDLE);
  int fd = fd_;
  // Cleared before the close because Linux frees the descriptor even when close reports an error.
  // A second close from the destructor could hit a file that another thread has just opened under
  // the same number.
  fd_ = -1;
  if (::close(fd) != 0) return fail(windowsErrorFromErrno(errno));
  return Done{};
}

// --- Whole files -----------------------------------------------------------------------------

Result<uint64_t> fileSize(std::string_view windowsPath) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return failErrno(errno, *host);
  return S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
}

Status deleteFile(std::string_view windowsPath) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  struct stat st {};
  // lstat, because unlink removes a symbolic link itself and not its target. The result is also
  // needed after the unlink, when the inode can no longer be looked up by this name.
  if (::lstat(host->c_str(), &st) != 0) return failErrno(errno, *host);
  if (S_ISDIR(st.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);
  // unlink depends on the folder's permissions, not the file's, so the read-only rule has to be
  // enforced here.
  if (S_ISREG(st.st_mode) && detail::isReadOnlyMode(st.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);
  if (::unlink(host->c_str()) != 0) return failErrno(errno, *host);
  // With a link count above 1 the inode lives on under another name and keeps its mark. On the
  // last link the entry must go, since the file system may give the inode number to a new file.
  if (st.st_nlink <= 1) detail::forgetStoredAttributes(st.st_dev, st.st_ino);
  return Done{};
}

// Builds the copy in a temporary file and renames it into place, so the target name shows either
// the old content or the complete new one. Mode, access and write times and stored attributes
// follow the source.
Status copyFile(std::string_view fromPath, std::string_view toPath, bool failIfExists) {
  auto from = hostOf(fromPath);
  if (!from) return Error{from.error()};
  auto to = hostOf(toPath);
  if (!to) return Error{to.error()};

  UniqueFd source(::open(from->c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return failErrno(errno, *from);
  struct stat src {};
  if (::fstat(source.get(), &src) != 0) return failErrno(errno, *from);
  if (S_ISDIR(src.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);

  struct stat old {};
  const bool targetExists = ::stat(to->c_str(), &old) == 0;
  if (targetExists) {
    // Equal device and inode mean the same file, even when reached through a hard link or another
    // spelling of the path.
    if (old.st_dev == src.st_dev && old.st_ino == src.st_ino)
      return fail(failIfExists ? QZ_ERROR_FILE_EXISTS : QZ_ERROR_SHARING_VIOLATION);
    if (failIfExists) return fail(QZ_ERROR_FILE_EXISTS);
    if (S_ISDIR(old.st_mode) || detail::isReadOnlyMode(old.st_mode))
      return fail(QZ_ERROR_ACCESS_DENIED);
  }
  const DWORD attributes = detail::storedAttributes(*from);

  // Created beside the target because rename works only within one file system.
  auto temp = detail::createTempBeside(*to);
  if (!temp) return Error{temp.error()};
  // The error argument is built before the body runs, so the unlink cannot disturb the errno it
  // came from.
  auto discard = [&](Error e) {
    ::unlink(temp->path.c_str());
    return e;
  };
  // The data goes first: writing after futimens would reset the modification time.
  if (auto c = copyBytes(source.get(), temp->fd.get(), *to); !c) return discard(Error{c.error()});
  const struct timespec times[2] = {src.st_atim, src.st_mtim};
  // The mode is set through the open descriptor, so a read-only source does not get in the way.
  // fsync comes before the rename so that the new name does not reach the disk ahead of its data.
  // release hands the descriptor to close, whose result counts here, and stops UniqueFd from
  // closing it again.
  if (::fchmod(temp->fd.get(), src.st_mode & 07777) != 0 ||
      ::futimens(temp->fd.get(), times) != 0 || ::fsync(temp->fd.get()) != 0 ||
      ::close(temp->fd.release()) != 0)
    return discard(failErrno(errno, *to));
  if (failIfExists) {
    // The target may have appeared since the stat above, so failIfExists is enforced again at the
    // rename itself.
    if (renameNoReplace(temp->path, *to) != 0) {
      int err = errno;
      return discard(fail(err == EEXIST ? QZ_ERROR_FILE_EXISTS : windowsErrorFromErrno(err)));
    }
  } else if (::rename(temp->path.c_str(), to->c_str()) != 0) {
    return discard(failErrno(errno, *to));
  }
  if (targetExists) detail::forgetStoredAttributes(old.st_dev, old.st_ino);
  // Stored only after the rename, when the target name refers to the new inode. If this fails, the
  // copy is already in place although an error is returned.
  if (attributes != 0) return detail::storeAttributes(*to, attributes);
  return Done{};
}

// Tries a plain rename first, which keeps the inode and with it the stored attributes. Only EXDEV,
// meaning a different file system, falls back to copy and delete.
Status moveFile(std::string_view fromPath, std::string_view toPath, bool replaceExisting) {
  auto from = hostOf(fromPath);
  if (!from) return Error{from.error()};
  auto to = hostOf(toPath);
  if (!to) return Error{to.error()};
  struct stat src {};
  if (::lstat(from->c_str(), &src) != 0) return failErrno(errno, *from);
  struct stat old {};
  const bool targetExists = ::lstat(to->c_str(), &old) == 0;
  // rename would replace a read-only file without complaint, since it needs only folder
  // permissions, so the check is made beforehand. Without replaceExisting, renameNoReplace refuses
  // an existing target by itself.
  if (targetExists && replaceExisting &&
      (S_ISDIR(old.st_mode) || (S_ISREG(old.st_mode) && detail::isReadOnlyMode(old.st_mode))))
    return fail(QZ_ERROR_ACCESS_DENIED);

  int rc = replaceExisting ? ::rename(from->c_str(), to->c_str()) : renameNoReplace(*from, *to);
  if (rc == 0) {
    if (targetExists && replaceExisting) detail::forgetStoredAttributes(old.st_dev, old.st_ino);
    return Done{};
  }
  // Saved at once, as later calls may overwrite errno.
  const int err = errno;
  if (err == EEXIST || (err == ENOTEMPTY && !replaceExisting)) return fail(QZ_ERROR_ALREADY_EXISTS);
  // lstat has just found the source, so ENOENT most likely concerns the target's folder, and the
  // target path is passed along.
  if (err != EXDEV) return failErrno(err, err == ENOENT ? *to : *from);
  // Another file system: files are copied and the original removed; folders cannot move.
  if (S_ISDIR(src.st_mode)) return fail(QZ_ERROR_NOT_SAME_DEVICE);
  // The flag is inverted because copyFile asks whether to fail on an existing target. The source
  // is removed only after the copy has succeeded, so a failed copy leaves it where it was.
  if (auto c = copyFile(fromPath, toPath, !replaceExisting); !c) return c;
  if (::unlink(from->c_str()) != 0) return failErrno(errno, *from);
  detail::forgetStoredAttributes(src.st_dev, src.st_ino);
  return Done{};
}

Status replaceFileContents(std::string_view windowsPath, std::string_view bytes) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  return detail::replaceHostFile(*host, bytes);
}

// --- Folders ---------------------------------------------------------------------------------

Status createDirectory(std::string_view windowsPath) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  if (::mkdir(host->c_str(), 0755) == 0) return Done{};
  switch (errno) {
    case EEXIST: return fail(QZ_ERROR_ALREADY_EXISTS);
    // mkdir gives ENOENT when a parent folder is missing, so it becomes QZ_ERROR_PATH_NOT_FOUND
    // here instead of the file-not-found code of the general translation.
    case ENOENT:
    case ENOTDIR: return fail(QZ_ERROR_PATH_NOT_FOUND);
    default: return fail(QZ_ERROR_ACCESS_DENIED);
  }
}

Status removeDirectory(std::string_view windowsPath) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  struct stat st {};
  // Taken before the rmdir because device and inode are needed afterwards to drop the stored
  // attributes.
  if (::lstat(host->c_str(), &st) != 0) return failErrno(errno, *host);
  if (!S_ISDIR(st.st_mode)) return fail(QZ_ERROR_DIRECTORY);
  if (::rmdir(host->c_str()) != 0)
    return fail(errno == EEXIST ? QZ_ERROR_DIR_NOT_EMPTY : windowsErrorFromErrno(errno));
  detail::forgetStoredAttributes(st.st_dev, st.st_ino);
  return Done{};
}

bool pathExists(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0;
}

// Tests access by using it: a file is opened for reading and writing without changing its content,
// a folder is listed and a temporary file is created in it and removed.
Status checkReadableWritable(std::string_view windowsPath) {
  auto host = hostOf(windowsPath);
  if (!host) return Error{host.error()};
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return failErrno(errno, *host);
  // Checked separately because root can open a file for writing even when its write bits are off.
  if (detail::isReadOnlyMode(st.st_mode)) return fail(QZ_ERROR_ACCESS_DENIED);
  if (!S_ISDIR(st.st_mode)) {
    if (detail::writeProbeFails()) return fail(QZ_ERROR_ACCESS_DENIED);
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
    UniqueFd fd(::open(host->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failErrno(errno, *host);
    return Done{};
  }
  DIR* dir = ::opendir(host->c_str());
  if (!dir) return failErrno(errno, *host);
  ::closedir(dir);
  if (detail::writeProbeFails()) return fail(QZ_ERROR_ACCESS_DENIED);
  // The added name only serves to place the temporary file inside the folder instead of next to
  // it.
  auto probe = detail::createTempBeside(*host + "/qzprobe");
  if (!probe) return Error{probe.error()};
  ::unlink(probe->path.c_str());
  return Done{};
}

// Creates an empty file with a free name and returns its Windows path. The file stays behind to
// reserve the name, and the caller has to delete it.
Result<std::string> createTempFile(std::string_view folder, std::string_view prefix) {
  auto host = hostOf(folder);
  if (!host) return fail(QZ_ERROR_DIRECTORY);
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(QZ_ERROR_DIRECTORY);
  // Start where the last call of this process stopped (first: somewhere set by pid and time),
  // so that successive calls do not walk over the same taken names.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) ^
                                    static_cast<unsigned>(std::time(nullptr))};
  // At most three characters of the prefix are used: "abcd" with the number 0x1A2F gives
  // "abc1A2F.tmp".
  const std::string pre(prefix.substr(0, 3));
  for (unsigned attempt = 0; attempt < kTempNameCount; ++attempt) {
    // The atomic step gives concurrent callers different counter values. Counter 65536 maps to 0
    // and is skipped, and 65537 maps to 1.
    const unsigned unique = next.fetch_add(1) % kTempNameCount;
    if (unique == 0) continue;
    char name[24];
    std::snprintf(name, sizeof name, "%X.tmp", unique);
    const std::string file = pre + name;
    const std::string path = *host + "/" + file;
    // O_EXCL makes creation itself the test for a free name, so two processes cannot both get the
    // same one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      // Joined to the folder as the caller wrote it, so the result is a Windows path and not the
      // host path used for the open.
      return joinWindowsPath(folder, file);
    }
    // Only a taken name is worth another try; any other error ends the search.
    if (errno != EEXIST) return failErrno(errno, path);
  }
  return fail(QZ_ERROR_FILE_EXISTS);
}

}  // namespace qz::plat
