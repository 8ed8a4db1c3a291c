// File attributes: read-only as the owner's write bit, hidden/system/archive in the extended
// attribute "user.DOSATTRIB", or in a store file under QZ_ROOT where user extended attributes
// are refused. See qz/plat/fs.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "fs/hostfile.h"
#include "fs/hostfs.h"
#include "qz/plat/config.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qz/plat/test_hooks.h"

namespace qz::plat {
namespace {

constexpr const char* kXattrName = "user.DOSATTRIB";
// Bits kept outside the permission bits and the file type.
constexpr DWORD kStoredBits =
    QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_SYSTEM | QZ_FILE_ATTRIBUTE_ARCHIVE;
// "0x" and at most eight hex digits.
constexpr std::size_t kXattrValueMax = 16;
// The fallback store holds one short line per marked file; it never grows near this.
constexpr uint64_t kStoreMaxBytes = 8u << 20;

// The test hooks' faults; always off without them.
std::atomic<bool> gRefuseXattrs{false};
std::atomic<bool> gFailWriteProbe{false};

// The store keeps "<device> <inode> 0x<bits>" lines: keyed by inode so that, like the extended
// attribute, the mark follows a rename; entries of files deleted through the platform go.
std::string storePath() { return config().root + "/dosattrib.store"; }

using StoreKey = std::pair<unsigned long long, unsigned long long>;
using Store = std::map<StoreKey, DWORD>;

Store parseStore(const std::string& text) {
  Store store;
  std::istringstream in(text);
  unsigned long long dev = 0, ino = 0;
  std::string bits;
  while (in >> dev >> ino >> bits) store[{dev, ino}] = static_cast<DWORD>(std::strtoul(bits.c_str(), nullptr, 16));
  return store;
}

Store readStore() {
  auto text = detail::readHostFile(storePath(), kStoreMaxBytes);
  return text ? parseStore(*text) : Store{};
}

template <typename Change>
Status changeStore(Change change) {
  if (!detail::makeHostDirs(config().root)) return detail::fail(QZ_ERROR_PATH_NOT_FOUND);
  auto lock = detail::HostFileLock::acquire(storePath() + ".lock");
  if (!lock) return Error{lock.error()};
  Store store = readStore();
  if (!change(store)) return Done{};
  std::string text;
  for (const auto& [key, bits] : store) {
    char line[80];
    std::snprintf(line, sizeof line, "%llu %llu 0x%x\n", key.first, key.second, bits);
    text += line;
  }
  auto temp = detail::createTempBeside(storePath());
  if (!temp) return Error{temp.error()};
  if (::write(temp->fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(temp->fd.release()) != 0 || ::rename(temp->path.c_str(), storePath().c_str()) != 0) {
    int err = errno;
    ::unlink(temp->path.c_str());
    return detail::failErrno(err, storePath());
  }
  return Done{};
}

bool xattrsRefused(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM; }

// getxattr / setxattr / removexattr, failing as an old tmpfs does when the test hook says so.
ssize_t readXattr(const std::string& host, char* buf, std::size_t size) {
  if (kTestHooks && gRefuseXattrs) {
    errno = ENOTSUP;
    return -1;
  }
  return ::getxattr(host.c_str(), kXattrName, buf, size);
}

int writeXattr(const std::string& host, DWORD bits) {
  if (kTestHooks && gRefuseXattrs) {
    errno = ENOTSUP;
    return -1;
  }
  if (bits == 0) {
    int rc = ::removexattr(host.c_str(), kXattrName);
    return rc != 0 && errno == ENODATA ? 0 : rc;
  }
  char value[kXattrValueMax];
  int n = std::snprintf(value, sizeof value, "0x%x", bits);
  return ::setxattr(host.c_str(), kXattrName, value, static_cast<std::size_t>(n), 0);
}

}  // namespace

namespace detail {

DWORD storedAttributes(const std::string& host) {
  char value[kXattrValueMax + 1] = {};
  ssize_t n = readXattr(host, value, kXattrValueMax);
  if (n > 0) return static_cast<DWORD>(std::strtoul(value, nullptr, 16)) & kStoredBits;
  if (n == 0 || !xattrsRefused(errno)) return 0;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return 0;
  const Store store = readStore();
  auto it = store.find({st.st_dev, st.st_ino});
  return it == store.end() ? 0 : it->second & kStoredBits;
}

Status storeAttributes(const std::string& host, DWORD bits) {
  bits &= kStoredBits;
  if (writeXattr(host, bits) == 0) return Done{};
  if (!xattrsRefused(errno)) return failErrno(errno, host);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return failErrno(errno, host);
  const StoreKey key{st.st_dev, st.st_ino};
  return changeStore([&](Store& store) {
    if (bits == 0) return store.erase(key) > 0;
    if (store.count(key) && store[key] == bits) return false;
    store[key] = bits;
    return true;
  });
}

void forgetStoredAttributes(dev_t dev, ino_t ino) {
  struct stat st {};
  if (::stat(storePath().c_str(), &st) != 0) return;  // no store: nothing to forget
  const StoreKey key{dev, ino};
  if (!readStore().count(key)) return;
  (void)changeStore([&](Store& store) { return store.erase(key) > 0; });
}

}  // namespace detail

Result<DWORD> fileAttributes(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  if (!host) return detail::fail(host.error());
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return detail::failErrno(errno, *host);
  DWORD bits = detail::storedAttributes(*host);
  if (S_ISDIR(st.st_mode)) bits |= QZ_FILE_ATTRIBUTE_DIRECTORY;
  if (detail::isReadOnlyMode(st.st_mode)) bits |= QZ_FILE_ATTRIBUTE_READONLY;
  return bits == 0 ? QZ_FILE_ATTRIBUTE_NORMAL : bits;
}

Status setFileAttributes(std::string_view windowsPath, DWORD attributes) {
  auto host = toHostPath(windowsPath);
  if (!host) return detail::fail(host.error());
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return detail::failErrno(errno, *host);
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = (attributes & QZ_FILE_ATTRIBUTE_READONLY)
                      ? static_cast<mode_t>(mode & ~static_cast<mode_t>(0222))
                      : static_cast<mode_t>(mode | S_IWUSR);
  if (wanted != mode && ::chmod(host->c_str(), wanted) != 0)
    return detail::failErrno(errno, *host);
  if (detail::storedAttributes(*host) == (attributes & kStoredBits)) return Done{};
  return detail::storeAttributes(*host, attributes);
}

#ifdef QZ_TEST_HOOKS
void setFsFaultsForTesting(const FsFaultsForTesting& faults) {
  gRefuseXattrs = faults.refuseUserXattrs;
  gFailWriteProbe = faults.failWriteProbe;
}
#endif

namespace detail {
bool writeProbeFails() { return kTestHooks && gFailWriteProbe; }
}  // namespace detail

}  // namespace qz::plat
