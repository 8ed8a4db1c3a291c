// Environment with Windows semantics and the well-known folders; see qz/plat/env.h.
#include "qz/plat/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "fs/hostfs.h"
#include "qz/plat/path.h"

// Answers environment look-ups by Windows rules on top of the host environment, and builds the
// well-known folders from the answers. Names match without regard to case. PATH is handled apart:
// reads return a converted copy of the host list until setEnv stores an override. The folder
// functions read their variables through getEnv, fall back to fixed C: paths when a variable is
// unset or empty, and partly create what they return, so asking for a folder can change the disk.
extern char** environ;

namespace qz::plat {
namespace {

// Held by getEnv and setEnv for the whole call. It is not recursive, so the helpers that run under
// it, such as realName, must not call getEnv.
std::mutex g_envMutex;
// The Windows view of PATH once a module has set it; the host PATH itself stays untouched.
std::optional<std::string> g_pathOverride;

bool isPath(const std::string& name) { return equalsIgnoreCase(name, "PATH"); }

// Name of the real variable matching name: exact case first, then any case.
std::optional<std::string> realName(const std::string& name) {
  if (std::getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string_view n(*e, static_cast<std::size_t>(eq - *e));
    if (equalsIgnoreCase(n, name)) return std::string(n);
  }
  return std::nullopt;
}

// An unset host PATH gives an empty string, so getEnv has a value for PATH in either case. Empty
// entries are dropped: "/usr/bin::/bin" yields two items.
std::string windowsViewOfHostPath() {
  const char* host = std::getenv("PATH");
  std::stringstream in(host ? host : "");
  std::string item, out;
  while (std::getline(in, item, ':')) {
    if (item.empty()) continue;
    if (!out.empty()) out += ';';
    out += toWindowsPath(item);
  }
  return out;
}

// Stops at three characters so that a drive root keeps its separator: "C:\Windows\" becomes
// "C:\Windows", while "C:\" stays as it is.
std::string withoutTrailingSeparator(std::string s) {
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// Creates a folder given in Windows form; failures show up later when the folder is used.
void ensureFolder(const std::string& windowsPath) {
  if (auto host = toHostPath(windowsPath)) detail::makeHostDirs(*host);
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::lock_guard lock(g_envMutex);
  if (isPath(name)) return g_pathOverride ? g_pathOverride : windowsViewOfHostPath();
  auto real = realName(name);
  if (!real) return std::nullopt;
  return std::string(std::getenv(real->c_str()));
}

// Old spellings are removed first. With Temp and TEMP both present, setting "temp" leaves one
// variable, spelled "temp"; otherwise a look-up could still find an old value.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(g_envMutex);
  if (isPath(name)) {
    // No value drops the override, and the host view shows again. An empty string is kept as an
    // override.
    g_pathOverride = value;
    return;
  }
  while (auto real = realName(name)) unsetenv(real->c_str());
  if (value) setenv(name.c_str(), value->c_str(), 1);
}

std::string userName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "user";
}

std::string windowsDirectory() {
  auto root = getEnv("SystemRoot");
  return withoutTrailingSeparator(root && !root->empty() ? *root : "C:\\Windows");
}

std::string systemDirectory() { return windowsDirectory() + "\\System32"; }

Result<std::string> knownFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::Windows: return windowsDirectory();
    case KnownFolder::System: return systemDirectory();
    case KnownFolder::ProgramFiles: {
      auto pf = getEnv("ProgramFiles");
      if (pf && !pf->empty()) return withoutTrailingSeparator(*pf);
      // The first two characters are the drive: "C:\Windows\System32" gives "C:\Program Files".
      return systemDirectory().substr(0, 2) + "\\Program Files";
    }
    case KnownFolder::Profile: {
      auto profile = getEnv("USERPROFILE");
      std::string p = profile && !profile->empty() ? withoutTrailingSeparator(*profile)
                                                   : "C:\\Users\\" + userName();
      // A Windows profile always holds these; modules rely on LocalLow in particular.
      for (const char* sub : {"\\AppData\\Roaming", "\\AppData\\Local\\Temp",
                              "\\AppData\\LocalLow"})
        ensureFolder(p + sub);
      return p;
    }
    case KnownFolder::AppData:
    case KnownFolder::LocalAppData: {
      auto profile = knownFolder(KnownFolder::Profile);
      if (!profile) return profile;
      std::string p = *profile + (folder == KnownFolder::AppData ? "\\AppData\\Roaming"
                                                                 : "\\AppData\\Local");
      ensureFolder(p);
      return p;
    }
  }
  return Error{QZ_ERROR_INVALID_PARAMETER};
}

// TMP wins over TEMP. A folder named by either is returned without being created; only the
// fallback below creates its folder.
std::string tempPath() {
  for (const char* name : {"TMP", "TEMP"}) {
    auto v = getEnv(name);
    if (v && !v->empty()) return withoutTrailingSeparator(*v) + "\\";
  }
  auto local = knownFolder(KnownFolder::LocalAppData);
  std::string temp = (local ? *local : std::string("C:\\Windows")) + "\\Temp";
  ensureFolder(temp);
  return temp + "\\";
}

}  // namespace qz::plat
