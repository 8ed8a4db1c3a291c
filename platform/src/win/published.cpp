// Published window records; see published.h.
#include "win/published.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "proc/procstat.h"
#include "qz/plat/config.h"
#include "sys/runtime_folder.h"

namespace qz::plat::detail {
namespace {

constexpr uint64_t kSequenceBits = 24;
constexpr uint64_t kSequenceMask = (uint64_t{1} << kSequenceBits) - 1;
// A record larger than this is damaged (titles are cut to kMaxRecordTitle when written).
constexpr size_t kMaxRecordBytes = 16 * 1024;
constexpr size_t kMaxRecordTitle = 8 * 1024;
constexpr const char* kRecordMagic = "QZWIN 1";

std::string hexHandle(HWND h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)));
  return buf;
}

std::string recordName(HWND h) { return "w-" + hexHandle(h); }

// Values are escaped so that a record is one field per line: '%', control bytes and DEL become
// %XX.
std::string escape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (c == '%' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;  // "%" needs two hex digits
    const int hi = hexDigit(v[i + 1]);
    const int lo = hexDigit(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<uint64_t> parseNumber(std::string_view v, int base) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::string s(v);
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return n;
}

HWND handleFrom(uint64_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }

// Whether the process of a record is the one that wrote it.
bool alive(pid_t pid, uint64_t startTime, std::map<pid_t, std::optional<uint64_t>>* cache) {
  std::optional<uint64_t> start;
  if (cache) {
    auto it = cache->find(pid);
    if (it != cache->end()) {
      start = it->second;
    } else {
      auto st = readProcStat(pid);
      if (st && !st->ended()) start = st->startTime;
      (*cache)[pid] = start;
    }
  } else {
    auto st = readProcStat(pid);
    if (st && !st->ended()) start = st->startTime;
  }
  return start && *start == startTime;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxRecordBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

struct OwnRecords {
  std::mutex mutex;
  std::set<uintptr_t> handles;
  pid_t pid = 0;  // the process the set belongs to (a forked child starts afresh)
  bool reportedFailure = false;
};

OwnRecords& own() {
  static auto* o = new OwnRecords;  // used until the very end of the process
  return *o;
}

}  // namespace

pid_t processOfHandle(HWND window) {
  return static_cast<pid_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)) >>
                            kSequenceBits);
}

uint64_t sequenceOfHandle(HWND window) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)) & kSequenceMask;
}

bool isOwnHandle(HWND window) { return window != nullptr && processOfHandle(window) == ::getpid(); }

Result<std::string> windowsFolder(bool create) {
  // Only this user may place records here: a record decides where messages go.
  if (create) return runtimeSubfolder("windows");
  return config().runtimeDir + "/windows";
}

uint64_t ownStartTime() {
  static std::atomic<pid_t> cachedPid{0};
  static std::atomic<uint64_t> cachedStart{0};
  const pid_t pid = ::getpid();
  if (cachedPid.load() != pid) {
    auto st = readProcStat(pid);
    cachedStart.store(st ? st->startTime : 0);
    cachedPid.store(pid);
  }
  return cachedStart.load();
}

std::string encodeRecord(const PublishedWindow& r) {
  std::string title = r.title.substr(0, kMaxRecordTitle);
  std::string out = kRecordMagic;
  out += "\nhandle=" + hexHandle(r.handle);
  out += "\nclass=" + escape(r.className);
  out += "\ntitle=" + escape(title);
  out += "\nparent=" + hexHandle(r.parent);
  out += "\nowner=" + hexHandle(r.owner);
  out += "\nvisible=" + std::string(r.visible ? "1" : "0");
  out += "\nid=" + std::to_string(static_cast<uint32_t>(r.controlId));
  out += "\npid=" + std::to_string(r.pid);
  out += "\ntid=" + std::to_string(r.threadId);
  out += "\nstart=" + std::to_string(r.startTime);
  out += "\n";
  return out;
}

std::optional<PublishedWindow> decodeRecord(const std::string& text) {
  PublishedWindow r;
  size_t pos = 0;
  bool first = true;
  std::set<std::string> seen;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return std::nullopt;  // a record always ends with a line feed
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (first) {
      if (line != kRecordMagic) return std::nullopt;
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    if (!seen.insert(key).second) return std::nullopt;
    if (key == "class" || key == "title") {
      auto v = unescape(value);
      if (!v) return std::nullopt;
      (key == "class" ? r.className : r.title) = std::move(*v);
      continue;
    }
    if (key == "visible") {
      if (value != "0" && value != "1") return std::nullopt;
      r.visible = value == "1";
      continue;
    }
    const bool hex = key == "handle" || key == "parent" || key == "owner";
    auto n = parseNumber(value, hex ? 16 : 10);
    if (!n) return std::nullopt;
    if (key == "handle") r.handle = handleFrom(*n);
    else if (key == "parent") r.parent = handleFrom(*n);
    else if (key == "owner") r.owner = handleFrom(*n);
    else if (key == "id") r.controlId = static_cast<int>(static_cast<uint32_t>(*n));
    else if (key == "pid") r.pid = static_cast<pid_t>(*n);
    else if (key == "tid") r.threadId = static_cast<DWORD>(*n);
    else if (key == "start") r.startTime = *n;
    // Unknown keys are skipped: a newer writer may add fields.
  }
  for (const char* k : {"handle", "class", "title", "pid", "tid", "start"})
    if (!seen.count(k)) return std::nullopt;
  if (r.handle == nullptr || processOfHandle(r.handle) != r.pid) return std::nullopt;
  return r;
}

void publishWindow(const PublishedWindow& record) {
  auto& o = own();
  auto folder = windowsFolder(true);
  bool ok = folder.ok();
  if (ok) {
    const std::string name = recordName(record.handle);
    const std::string temp = *folder + "/.tmp-" + name + "-" + std::to_string(::gettid());
    const std::string data = encodeRecord(record);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    ok = fd >= 0;
    if (ok) {
      ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      ::close(fd);
      ok = ok && ::rename(temp.c_str(), (*folder + "/" + name).c_str()) == 0;
      if (!ok) ::unlink(temp.c_str());
    }
  }
  std::lock_guard lock(o.mutex);
  if (o.pid != ::getpid()) {
    o.handles.clear();
    o.pid = ::getpid();
  }
  if (ok) {
    o.handles.insert(reinterpret_cast<uintptr_t>(record.handle));
  } else if (!o.reportedFailure) {
    o.reportedFailure = true;
    std::fprintf(stderr, "qorvane: windows of this process cannot be published in %s/windows\n",
                 config().runtimeDir.c_str());
  }
}

void unpublishWindow(HWND window) {
  auto& o = own();
  {
    std::lock_guard lock(o.mutex);
    if (o.pid != ::getpid() || o.handles.erase(reinterpret_cast<uintptr_t>(window)) == 0) return;
  }
  auto folder = windowsFolder(false);
  if (folder) ::unlink((*folder + "/" + recordName(window)).c_str());
}

void unpublishAllOwn() {
  auto& o = own();
  std::set<uintptr_t> handles;
  {
    std::lock_guard lock(o.mutex);
    if (o.pid != ::getpid()) return;
    handles.swap(o.handles);
  }
  auto folder = windowsFolder(false);
  if (!folder) return;
  for (uintptr_t h : handles) ::unlink((*folder + "/" + recordName(handleFrom(h))).c_str());
}

std::optional<PublishedWindow> readPublishedWindow(HWND window) {
  if (window == nullptr) return std::nullopt;
  auto folder = windowsFolder(false);
  if (!folder) return std::nullopt;
  const std::string path = *folder + "/" + recordName(window);
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  auto r = decodeRecord(*text);
  if (!r || r->handle != window) return std::nullopt;
  if (!alive(r->pid, r->startTime, nullptr)) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return r;
}

std::vector<PublishedWindow> otherProcessesWindows() {
  std::vector<PublishedWindow> out;
  auto folder = windowsFolder(false);
  if (!folder) return out;
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return out;
  std::map<pid_t, std::optional<uint64_t>> starts;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    const std::string path = *folder + "/" + std::string(name);
    if (name.starts_with("proc-") && name.ends_with(".sock")) {
      // The endpoint of a process that no longer exists.
      auto pid = parseNumber(name.substr(5, name.size() - 10), 10);
      if (pid && *pid != static_cast<uint64_t>(self) && !readProcStat(static_cast<pid_t>(*pid)))
        ::unlink(path.c_str());
      continue;
    }
    if (!name.starts_with("w-") || name.size() != 18) continue;
    auto value = parseNumber(name.substr(2), 16);
    if (!value || processOfHandle(handleFrom(*value)) == self) continue;
    auto text = readSmallFile(path);
    if (!text) continue;  // removed meanwhile
    auto r = decodeRecord(*text);
    if (!r) continue;
    if (!alive(r->pid, r->startTime, &starts)) {
      ::unlink(path.c_str());
      continue;
    }
    out.push_back(std::move(*r));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const PublishedWindow& a, const PublishedWindow& b) {
    if (a.pid != b.pid) return a.pid < b.pid;
    return sequenceOfHandle(a.handle) < sequenceOfHandle(b.handle);
  });
  return out;
}

}  // namespace qz::plat::detail
