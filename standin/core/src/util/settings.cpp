// The stand-in's settings from the environment and the configuration file; see
// qzv/core/settings.h.
#include "qzv/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qz/common/install_paths.h"
#include "qz/plat/env.h"
#include "qz/plat/path.h"

namespace qzv::core::settings {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What tells one version of the file from the next.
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

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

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

// Reads the whole file, at most kMaxFileBytes; nothing for anything else than a regular file of
// that size read to its end. `identity` gets the identity of what was read.
std::optional<std::string> readWhole(const std::string& hostPath, FileIdentity& identity) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
  Descriptor fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  identity = identityOf(st);
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxFileBytes) return std::nullopt;  // it grew while being read
  text.resize(got);
  return text;
}

// The parsed file, kept for the path and identity it was read from.
struct Kept {
  std::string hostPath;
  FileIdentity identity;
  Table table;
};

std::mutex g_mutex;
std::optional<Kept> g_kept;  // guarded by g_mutex

}  // namespace

std::optional<Table> parse(std::string_view text) {
  Table table;
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (++lines > kMaxLines) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;  // a key alone
    std::string value(trimBlanks(line.substr(gap)));
    for (char& c : value)
      if (c == '\t') c = ' ';
    table[lowerAscii(line.substr(0, gap))] = std::move(value);
  }
  return table;
}

std::string filePath() {
  return qz::common::installPath(qz::common::ProgramFilesRule::Shell,
                                 std::string(qz::common::kConfFolder) + "\\" + std::string(kFileName));
}

std::optional<std::string> fromFile(std::string_view key) {
  auto host = qz::plat::toHostPath(filePath());
  std::lock_guard lock(g_mutex);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) {
    g_kept.reset();  // no file: nothing kept, so a new one is read when it appears
    return std::nullopt;
  }
  if (!g_kept || g_kept->hostPath != *host || !(g_kept->identity == identityOf(st))) {
    Kept fresh;
    fresh.hostPath = *host;
    auto text = readWhole(*host, fresh.identity);
    auto table = text ? parse(*text) : std::nullopt;
    if (table) fresh.table = std::move(*table);  // an ignored file keeps an empty table
    g_kept = std::move(fresh);
  }
  auto it = g_kept->table.find(lowerAscii(key));
  if (it == g_kept->table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> value(std::string_view key) {
  if (auto fromEnvironment = qz::plat::getEnv(std::string(kEnvironmentPrefix) + std::string(key)))
    return fromEnvironment;
  return fromFile(key);
}

}  // namespace qzv::core::settings
