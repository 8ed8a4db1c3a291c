// The stand-in's settings from the environment and the configuration file; see
// qzv/core/settings.h.
#include "qzv/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qz/common/install_paths.h"
#include "qz/plat/config.h"
#include "qz/plat/env.h"
#include "qz/plat/path.h"
#include "util/file_identity.h"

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

using files::FileIdentity;
using files::identityOf;

using files::Descriptor;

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
  bool settled = false;  // the identity will change with the file (util/file_identity.h)
  Table table;
};

// The file found absent: no entry of its name, in any case, in its folder, which existed at
// the exact host path of its Windows form. While that folder keeps its (settled) identity its
// entries are the same, so the path mapping would give the same answer: one stat of the folder
// stands for the mapping's walk and folder scan.
struct Absent {
  std::string exactHostPath;
  FileIdentity folder;
};

std::mutex g_mutex;
std::optional<Kept> g_kept;      // guarded by g_mutex
std::optional<Absent> g_absent;  // guarded by g_mutex

// The host path a drive-letter Windows path maps to when every component exists in the case
// given ("X:\a\b" -> "<drive X folder>/a/b"); nothing for any other form (relative, UNC, empty,
// "." or ".." components), which always takes the platform's mapping.
std::optional<std::string> exactHostPath(std::string_view windowsPath) {
  if (!qz::plat::isAbsoluteWindowsPath(windowsPath)) return std::nullopt;
  std::string host = qz::plat::driveHostRoot(windowsPath[0]);
  std::string_view rest = windowsPath.substr(3);
  if (rest.empty()) return std::nullopt;
  while (true) {
    const std::size_t end = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, end);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (host.empty() || host.back() != '/') host += '/';
    host += part;
    if (end == std::string_view::npos) return host;
    rest.remove_prefix(end + 1);
  }
}

std::string parentOf(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  return slash == 0 ? std::string("/") : hostPath.substr(0, slash);
}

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
  const std::string windowsPath = filePath();
  const std::optional<std::string> exact = exactHostPath(windowsPath);
  std::lock_guard lock(g_mutex);
  if (g_absent && exact && g_absent->exactHostPath == *exact) {
    struct stat folder {};
    if (::stat(parentOf(*exact).c_str(), &folder) == 0 && identityOf(folder) == g_absent->folder) {
      g_kept.reset();
      return std::nullopt;
    }
  }
  g_absent.reset();

  // The mapping takes an existing exact path as it is; only otherwise does it walk and scan.
  std::string host;
  struct stat st {};
  if (exact && ::stat(exact->c_str(), &st) == 0) {
    host = *exact;
  } else {
    const timespec before = files::settleClock();
    struct stat folder {};
    const bool folderKnown =
        exact && ::stat(parentOf(*exact).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    auto mapped = qz::plat::toHostPath(windowsPath);
    if (!mapped || ::stat(mapped->c_str(), &st) != 0) {
      g_kept.reset();  // no file: nothing kept, so a new one is read when it appears
      struct stat entry {};
      if (folderKnown && mapped && *mapped == *exact && ::lstat(exact->c_str(), &entry) != 0 &&
          errno == ENOENT && files::isSettled(identityOf(folder), before)) {
        g_absent = Absent{*exact, identityOf(folder)};
      }
      return std::nullopt;
    }
    host = std::move(*mapped);
  }
  if (!g_kept || !g_kept->settled || g_kept->hostPath != host ||
      !(g_kept->identity == identityOf(st))) {
    Kept fresh;
    fresh.hostPath = host;
    const timespec before = files::settleClock();
    auto text = readWhole(host, fresh.identity);
    fresh.settled = files::isSettled(fresh.identity, before);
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
