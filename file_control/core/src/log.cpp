// The file control's start-up log; see qz/filectl/log.h.
#include "qz/filectl/log.h"

#include <cstdio>
#include <mutex>

#include "qz/common/install_paths.h"
#include "qz/common/nt6.h"
#include "qz/filectl/control_state.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/plat/time.h"

namespace qz::filectl {
namespace {

// The formatted line: the prefix (at most 60 bytes), the message, the line feed.
constexpr std::size_t kLogLineMax = kLogMessageMax + 128;

// The file opened for appending (fopen "a"): created when missing, written at its end.
plat::Result<plat::File> openForAppend(const std::string& windowsPath) {
  auto file = plat::File::open(windowsPath, plat::FileAccess::Write,
                               plat::CreateDisposition::OpenAlways);
  if (!file) return file;
  // OpenAlways leaves the position at the start of an existing file, so without this seek a new
  // line would overwrite the oldest ones.
  if (!file->seek(0, plat::SeekOrigin::End)) return plat::Error{plat::lastError()};
  return file;
}

}  // namespace

std::string startInfoLogFolder() {
  // From Windows Vista on, ordinary users cannot write below Program Files, so the log goes to a
  // per-user folder there.
  if (common::isNt6System()) return common::ensurePerUserFolder(common::kLogFolder);
  return common::installPath(common::ProgramFilesRule::Shell, common::kLogFolder);
}

std::string startInfoLogPath() {
  return plat::joinWindowsPath(startInfoLogFolder(), kStartInfoLogName);
}

// Builds one complete line. A tm with year 124, month 2 and day 5 starts it with "2024/03/05", as
// tm counts years from 1900 and months from 0.
std::string formatStartInfoLine(const std::tm& local, unsigned long pid, std::string_view message) {
  std::string text(message.substr(0, kLogMessageMax));
  // Line breaks and zero bytes become blanks, so one message cannot spread over several log lines.
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  char prefix[128];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d PID (%lu) (%.*s) ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, pid,
                              static_cast<int>(kLogModuleName.size()), kLogModuleName.data());
  std::string line(prefix, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += text;
  line += '\n';
  if (line.size() > kLogLineMax) line.resize(kLogLineMax);
  return line;
}

// Creates the file if it is missing and closes it again at once; 0 means that it can be opened for
// writing.
int prepareStartInfoLog() {
  std::lock_guard<std::mutex> lock(moduleState().logLock);
  return openForAppend(startInfoLogPath()) ? 0 : -1;
}

int writeStartInfo(std::string_view message) {
  const std::time_t now = static_cast<std::time_t>(plat::wallClockSeconds());
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line =
      formatStartInfoLine(local, static_cast<unsigned long>(plat::currentProcessId()), message);
  // Taken after the line is formatted, to hold it briefly. The mutex is not recursive, so a caller
  // must not hold logLock already.
  std::lock_guard<std::mutex> lock(moduleState().logLock);
  // Opened anew for each line and closed on return, so no handle stays open between messages.
  auto file = openForAppend(startInfoLogPath());
  if (!file || !file->write(line)) return -1;
  return 0;
}

}  // namespace qz::filectl
