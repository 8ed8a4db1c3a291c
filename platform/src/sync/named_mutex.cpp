// Named mutexes over flock lock files; see qz/plat/named_mutex.h.
#include "qz/plat/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "qz/plat/config.h"
#include "sys/runtime_folder.h"
#include "qz/plat/time.h"
#include "sync/owner_lock.h"

namespace qz::plat {
namespace detail::named_mutex {

// One open lock file; closing it drops every flock taken through it.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { reset(); }

  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace detail::named_mutex

using detail::Clock;
using detail::named_mutex::LockFile;

struct NamedMutex::Object {
  // Declared in this order so that .lock is closed before .open: a process that still shows as
  // a holder of .open never leaves a stale hold on .lock behind it.
  LockFile openFile;  // shared flock for the life of the object in this process
  LockFile lockFile;  // exclusive flock while a thread of this process owns the object
  detail::OwnerLock owner;  // which thread owns it here, and how many times
  bool fileLockHeld = false;  // read and written only by the owner thread
};

namespace {

// First byte of the .lock file: whether an owner holds it. An owner that ends without releasing
// leaves kOwned behind, which the next owner reports as abandoned.
constexpr char kOwned = '1';
constexpr char kFree = '0';

// Back-off of the flock polls (real time: it is a polling period, not a timeout).
constexpr auto kFirstPollDelay = std::chrono::milliseconds(1);
constexpr auto kLongestPollDelay = std::chrono::milliseconds(50);

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<NamedMutex::Object>> objects;  // by file stem
};

Registry& registry() {
  static Registry r;
  return r;
}

using detail::ensureFolder;
using detail::errnoError;

Result<LockFile> openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError(errno);
  return LockFile(fd);
}

// flock without waiting; 0, or the errno (EWOULDBLOCK when someone else holds a conflicting lock).
int tryFlock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

enum class Poll { Acquired, TimedOut, Failed };

// Takes an exclusive flock by polling with back-off until the deadline (flock has no timeout).
Poll pollExclusive(int fd, Clock::time_point deadline, int* error) {
  auto delay = kFirstPollDelay;
  for (;;) {
    const int e = tryFlock(fd, LOCK_EX);
    if (e == 0) return Poll::Acquired;
    if (e != EWOULDBLOCK) {
      *error = e;
      return Poll::Failed;
    }
    const auto now = Clock::now();
    if (now >= deadline) return Poll::TimedOut;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, kLongestPollDelay);
  }
}

int writeMarker(int fd, char value) {
  for (;;) {
    if (pwrite(fd, &value, 1, 0) == 1) return 0;
    if (errno != EINTR) return errno;
  }
}

bool markerSaysOwned(int fd) {
  char value = 0;
  for (;;) {
    const ssize_t n = pread(fd, &value, 1, 0);
    if (n == 1) return value == kOwned;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool plainNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

Result<std::string> namedMutexFileStem(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return Error{QZ_ERROR_INVALID_NAME};
  if (name.size() > kMaxMutexFileStemLength) return Error{QZ_ERROR_FILENAME_EXCED_RANGE};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (plainNameByte(c)) {
      stem += ch;
    } else {
      stem += '%';
      stem += kHex[c >> 4];
      stem += kHex[c & 0xF];
    }
  }
  if (stem.size() > kMaxMutexFileStemLength) return Error{QZ_ERROR_FILENAME_EXCED_RANGE};
  return stem;
}

Result<NamedMutex> NamedMutex::create(std::string_view name, bool initialOwner) {
  return openOrCreate(name, true, initialOwner);
}

Result<NamedMutex> NamedMutex::open(std::string_view name) {
  return openOrCreate(name, false, false);
}

Result<NamedMutex> NamedMutex::openOrCreate(std::string_view name, bool create, bool initialOwner) {
  auto stem = namedMutexFileStem(name);
  if (!stem) return Error{stem.error()};

  NamedMutex handle;
  handle.name_ = std::string(name);

  // One object per name in this process: a second handle finds the first one's object.
  Registry& reg = registry();
  std::lock_guard registryLock(reg.mutex);
  if (auto live = reg.objects[*stem].lock()) {
    handle.object_ = std::move(live);
    handle.alreadyExisted_ = true;
    return handle;
  }

  const std::string runtimeDir = config().runtimeDir;
  const std::string folder = runtimeDir + "/mutex";
  if (auto s = ensureFolder(runtimeDir, false); !s) return Error{s.error()};
  if (auto s = ensureFolder(folder, true); !s) return Error{s.error()};
  const std::string base = folder + "/" + *stem;

  // The guard makes "test .open, then hold it shared" one step for all processes.
  auto guard = openLockFile(base + ".guard");
  if (!guard) return Error{guard.error()};
  int error = 0;
  switch (pollExclusive(guard->fd(), Clock::now() + scaled(kMutexOpenTimeout), &error)) {
    case Poll::Acquired: break;
    case Poll::TimedOut: return Error{QZ_ERROR_TIMEOUT};
    case Poll::Failed: return errnoError(error);
  }

  auto openFile = openLockFile(base + ".open");
  if (!openFile) return Error{openFile.error()};
  const int test = tryFlock(openFile->fd(), LOCK_EX);
  if (test != 0 && test != EWOULDBLOCK) return errnoError(test);
  const bool existed = test == EWOULDBLOCK;
  if (!existed && !create) return Error{QZ_ERROR_FILE_NOT_FOUND};
  // Under the guard nobody else holds .open exclusively, so the shared lock is granted at once.
  if (int e = tryFlock(openFile->fd(), LOCK_SH); e != 0) return errnoError(e);

  auto lockFile = openLockFile(base + ".lock");
  if (!lockFile) return Error{lockFile.error()};

  auto object = std::make_shared<Object>();
  object->openFile = std::move(*openFile);
  object->lockFile = std::move(*lockFile);
  if (!existed) {
    // A new object: whatever an earlier generation's owner left in the marker is history.
    if (int e = writeMarker(object->lockFile.fd(), kFree); e != 0) return errnoError(e);
    if (initialOwner) {
      // Nobody else holds the object, so nobody holds .lock: ownership is immediate.
      object->owner.acquire(Clock::now());
      if (int e = tryFlock(object->lockFile.fd(), LOCK_EX); e != 0) return errnoError(e);
      if (int e = writeMarker(object->lockFile.fd(), kOwned); e != 0) return errnoError(e);
      object->fileLockHeld = true;
    }
  }

  // Forget the names whose objects are gone, then remember this one.
  std::erase_if(reg.objects, [](const auto& entry) { return entry.second.expired(); });
  reg.objects[*stem] = object;
  handle.object_ = std::move(object);
  handle.alreadyExisted_ = existed;
  return handle;
}

NamedMutex::NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

Result<WaitResult> NamedMutex::wait(std::chrono::milliseconds timeout) {
  if (!object_) return Error{QZ_ERROR_INVALID_HANDLE};
  if (timeout == kWaitForever) return Error{QZ_ERROR_INVALID_PARAMETER};
  const auto deadline = *detail::deadlineAfter(timeout);

  Object& o = *object_;
  const auto outcome = o.owner.acquire(deadline);
  if (outcome == detail::OwnerLock::Outcome::TimedOut) return WaitResult::TimedOut;
  const bool abandonedHere = outcome == detail::OwnerLock::Outcome::Abandoned;
  // A deeper level, or a thread of this process that ended owning it: the file lock is ours.
  if (o.fileLockHeld) return abandonedHere ? WaitResult::Abandoned : WaitResult::Signaled;

  int error = 0;
  switch (pollExclusive(o.lockFile.fd(), deadline, &error)) {
    case Poll::Acquired: break;
    case Poll::TimedOut:
      o.owner.release();
      return WaitResult::TimedOut;
    case Poll::Failed:
      o.owner.release();
      return errnoError(error);
  }
  const bool abandoned = markerSaysOwned(o.lockFile.fd());
  if (int e = writeMarker(o.lockFile.fd(), kOwned); e != 0) {
    flock(o.lockFile.fd(), LOCK_UN);
    o.owner.release();
    return errnoError(e);
  }
  o.fileLockHeld = true;
  return abandoned || abandonedHere ? WaitResult::Abandoned : WaitResult::Signaled;
}

Status NamedMutex::release() {
  if (!object_) return Error{QZ_ERROR_INVALID_HANDLE};
  Object& o = *object_;
  const uint32_t levels = o.owner.recursionCount();
  if (levels == 0) return Error{QZ_ERROR_NOT_OWNER};
  if (levels == 1 && o.fileLockHeld) {
    // The marker byte exists already (written when the object was created), so overwriting it
    // in place cannot fail for lack of space.
    (void)writeMarker(o.lockFile.fd(), kFree);
    flock(o.lockFile.fd(), LOCK_UN);
    o.fileLockHeld = false;
  }
  o.owner.release();
  return Done{};
}

uint32_t NamedMutex::recursionCount() const {
  return object_ ? object_->owner.recursionCount() : 0;
}

void NamedMutex::close() {
  object_.reset();
  alreadyExisted_ = false;
}

}  // namespace qz::plat
