// Mailslots over AF_UNIX datagram sockets; see qz/plat/mailslot.h.
#include "qz/plat/mailslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "qz/plat/config.h"
#include "sys/runtime_folder.h"
#include "qz/plat/time.h"

namespace qz::plat {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMailslotPrefix = "\\\\.\\mailslot\\";
constexpr const char* kFolderName = "/mailslot";
constexpr const char* kLockSuffix = ".lock";

// A stale file can vanish, or a live server can end, between bind and the probe; each attempt
// then starts over. More than a few means something keeps interfering.
constexpr int kBindAttempts = 4;

// Back-off of the flock polls (real time: it is a polling period, not a timeout).
constexpr auto kFirstPollDelay = std::chrono::milliseconds(1);
constexpr auto kLongestPollDelay = std::chrono::milliseconds(50);

static_assert(kMaxMailslotSocketPath < sizeof(sockaddr_un{}.sun_path));

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using detail::ensureFolder;
using detail::errnoError;

std::string mailslotFolder() { return config().runtimeDir + kFolderName; }

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());  // size checked by mailslotSocketPath
  return address;
}

// connect() on a datagram socket: 0 or the errno.
int connectTo(int fd, const std::string& path) {
  const sockaddr_un address = socketAddress(path);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Takes an exclusive flock by polling with back-off until the deadline (flock has no timeout).
Status lockExclusive(int fd, Clock::time_point deadline) {
  auto delay = kFirstPollDelay;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Done{};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errnoError(errno);
    const auto now = Clock::now();
    if (now >= deadline) return Error{QZ_ERROR_TIMEOUT};
    std::this_thread::sleep_for(std::min<Clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, kLongestPollDelay);
  }
}

// What the head of a server's queue holds.
struct Head {
  enum Kind { None, Ours, Foreign } kind = None;
  std::size_t size = 0;  // the whole message's length
};

// recvmsg with the sender's credentials: peeks at the head (peek) or consumes it into buffer
// (a message longer than size is cut, and the rest discarded with it). Any descriptors a sender
// attached do not fit the control buffer and are never installed here.
Result<Head> receive(int fd, void* buffer, std::size_t size, bool peek) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = size > 0 ? &io : nullptr;
  msg.msg_iovlen = size > 0 ? 1 : 0;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const int flags = MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC | (peek ? MSG_PEEK : 0);
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Head{};
    return errnoError(errno);
  }
  Head head{Head::Foreign, static_cast<std::size_t>(n)};
  // A message without credentials counts as foreign: only a proven sender of this user is heard.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred sender{};
    std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
    if (sender.uid == ::geteuid()) head.kind = Head::Ours;
  }
  return head;
}

// The head of the queue after dropping foreign messages (at most kMaxForeignDropsPerCall; when
// more keep coming, None for this call).
Result<Head> ownHead(int fd) {
  for (std::size_t dropped = 0;; ++dropped) {
    auto head = receive(fd, nullptr, 0, /*peek=*/true);
    if (!head || head->kind != Head::Foreign) return head;
    if (dropped == kMaxForeignDropsPerCall) return Head{};
    if (auto gone = receive(fd, nullptr, 0, /*peek=*/false); !gone) return Error{gone.error()};
  }
}

bool plainNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

unsigned char asciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

Result<std::string> mailslotFileName(std::string_view name) {
  if (name.size() <= kMailslotPrefix.size() || name.find('\0') != std::string_view::npos)
    return Error{QZ_ERROR_INVALID_NAME};
  for (std::size_t i = 0; i < kMailslotPrefix.size(); ++i) {
    if (asciiLower(static_cast<unsigned char>(name[i])) != kMailslotPrefix[i])
      return Error{QZ_ERROR_INVALID_NAME};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (char ch : name.substr(kMailslotPrefix.size())) {
    const unsigned char c = asciiLower(static_cast<unsigned char>(ch));
    if (plainNameByte(c)) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 0xF];
    }
  }
  return file;
}

Result<std::string> mailslotSocketPath(std::string_view name) {
  auto file = mailslotFileName(name);
  if (!file) return Error{file.error()};
  std::string path = mailslotFolder() + "/" + *file;
  if (path.size() > kMaxMailslotSocketPath) return Error{QZ_ERROR_FILENAME_EXCED_RANGE};
  return path;
}

// ---- server -------------------------------------------------------------------------------------

Result<MailslotServer> MailslotServer::create(std::string_view name) {
  auto path = mailslotSocketPath(name);
  if (!path) return Error{path.error()};
  if (auto s = ensureFolder(config().runtimeDir, false); !s) return Error{s.error()};
  if (auto s = ensureFolder(mailslotFolder(), true); !s) return Error{s.error()};

  // Held until this creation is done: the probe and the removal of a stale file are one step
  // for all creators.
  Fd lock(::open((*path + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return errnoError(errno);
  if (auto s = lockExclusive(lock.get(), Clock::now() + scaled(kMailslotCreateTimeout)); !s)
    return Error{s.error()};

  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return errnoError(errno);
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return errnoError(errno);

  const sockaddr_un address = socketAddress(*path);
  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      bound = true;
      break;
    }
    if (errno != EADDRINUSE) return errnoError(errno);
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // its server just ended and removed it
      return errnoError(errno);
    }
    // Never remove something that is not a socket: nothing of ours puts it there.
    if (!S_ISSOCK(st.st_mode)) return Error{QZ_ERROR_ACCESS_DENIED};
    Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return errnoError(errno);
    const int e = connectTo(probe.get(), *path);
    if (e == 0) return Error{QZ_ERROR_ALREADY_EXISTS};
    if (e == ENOENT) continue;
    if (e != ECONNREFUSED) return errnoError(e);
    // Nobody is bound there: the server was killed without closing.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return errnoError(errno);
  }
  if (!bound) return Error{QZ_ERROR_ACCESS_DENIED};

  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    const int e = errno;
    ::unlink(path->c_str());
    return errnoError(e);
  }
  MailslotServer server;
  server.fd_ = socket.release();
  server.path_ = std::move(*path);
  server.device_ = st.st_dev;
  server.inode_ = st.st_ino;
  return server;
}

MailslotServer::MailslotServer(MailslotServer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

MailslotServer& MailslotServer::operator=(MailslotServer&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

MailslotServer::~MailslotServer() { close(); }

void MailslotServer::close() {
  if (fd_ < 0) return;
  // Removed while the socket is still open: a creator removes only a file nobody answers at, so
  // while we answer, the file at the path is either ours or was never replaced by one of them.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Result<std::optional<DWORD>> MailslotServer::nextMessageSize() {
  if (fd_ < 0) return Error{QZ_ERROR_INVALID_HANDLE};
  auto head = ownHead(fd_);
  if (!head) return Error{head.error()};
  if (head->kind == Head::None) return std::optional<DWORD>{};
  return std::optional<DWORD>{static_cast<DWORD>(head->size)};
}

Result<DWORD> MailslotServer::read(void* buffer, DWORD size) {
  if (fd_ < 0) return Error{QZ_ERROR_INVALID_HANDLE};
  if (buffer == nullptr && size != 0) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto head = ownHead(fd_);
  if (!head) return Error{head.error()};
  if (head->kind == Head::None) return Error{QZ_ERROR_SEM_TIMEOUT};
  if (head->size > size) {
    // Dropped whole (see the header): left queued it would block every later read.
    if (auto gone = receive(fd_, nullptr, 0, /*peek=*/false); !gone) return Error{gone.error()};
    return Error{QZ_ERROR_INSUFFICIENT_BUFFER};
  }
  auto got = receive(fd_, buffer, size, /*peek=*/false);
  if (!got) return Error{got.error()};
  // One reader per handle, so this is the message just peeked at; checked all the same.
  if (got->kind != Head::Ours || got->size > size) {
    if (size > 0) std::memset(buffer, 0, size);
    return Error{got->kind == Head::Ours ? QZ_ERROR_INSUFFICIENT_BUFFER : QZ_ERROR_SEM_TIMEOUT};
  }
  return static_cast<DWORD>(got->size);
}

// ---- client -------------------------------------------------------------------------------------

Result<MailslotClient> MailslotClient::open(std::string_view name) {
  auto path = mailslotSocketPath(name);
  if (!path) return Error{path.error()};
  // Only a private folder of this user proves that the slot there is one of ours.
  struct stat st {};
  if (::lstat(mailslotFolder().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error{QZ_ERROR_FILE_NOT_FOUND};
    return errnoError(errno);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error{QZ_ERROR_ACCESS_DENIED};

  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return errnoError(errno);
  const int e = connectTo(socket.get(), *path);
  if (e == ENOENT || e == ECONNREFUSED) return Error{QZ_ERROR_FILE_NOT_FOUND};
  if (e != 0) return errnoError(e);
  MailslotClient client;
  client.fd_ = socket.release();
  return client;
}

MailslotClient::MailslotClient(MailslotClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

MailslotClient& MailslotClient::operator=(MailslotClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MailslotClient::~MailslotClient() { close(); }

void MailslotClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<DWORD> MailslotClient::write(const void* data, DWORD size) {
  if (fd_ < 0) return Error{QZ_ERROR_INVALID_HANDLE};
  if (size > kMaxMailslotMessage || (data == nullptr && size != 0))
    return Error{QZ_ERROR_INVALID_PARAMETER};
  ssize_t n;
  do {
    n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<DWORD>(n);  // a datagram goes whole or not at all
  switch (errno) {
    case EAGAIN:  // the server's queue is full
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNREFUSED:  // the server went away
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE:
    case ENOENT: return Error{QZ_ERROR_FILE_NOT_FOUND};
    case EMSGSIZE: return Error{QZ_ERROR_INVALID_PARAMETER};
    default: return errnoError(errno);
  }
}

Status sendToMailslot(std::string_view name, std::string_view bytes) {
  if (bytes.size() > kMaxMailslotMessage) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto client = MailslotClient::open(name);
  if (!client) return Error{client.error()};
  auto written = client->write(bytes.data(), static_cast<DWORD>(bytes.size()));
  if (!written) return Error{written.error()};
  return Done{};
}

}  // namespace qz::plat
