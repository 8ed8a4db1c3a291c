// Platform settings from the environment; see qz/plat/config.h.
#include "qz/plat/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace qz::plat {
namespace {

// Neither is ever destroyed: threads that outlive main() (the window endpoint's) may still read
// the settings while the process exits.
std::mutex& g_configMutex = *new std::mutex;
// Null until the first config() call fills it.
std::unique_ptr<Config>& g_config = *new std::unique_ptr<Config>;

// Unset and empty variables look the same to the callers, which fall back to defaults for both.
std::string hostEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps a lone "/", so the root folder survives: "/srv//" gives "/srv", "//" gives "/".
std::string trimSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string homeFolder() {
  std::string home = hostEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

// "E=/media/usb0:removable;D=/srv/data:fixed"
void parseDrives(const std::string& spec, std::map<char, Drive>& drives) {
  std::stringstream in(spec);
  std::string item;
  while (std::getline(in, item, ';')) {
    if (item.size() < 3 || item[1] != '=' || !std::isalpha(static_cast<unsigned char>(item[0])))
      continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    std::string rest = item.substr(2);
    Drive d;
    // Only a last part that names a known kind is cut off. "E=/media/usb0:removable" gives
    // /media/usb0, while "D=/srv/a:b" keeps its colon as part of the path.
    if (auto colon = rest.rfind(':'); colon != std::string::npos) {
      std::string kind = lower(rest.substr(colon + 1));
      if (kind == "removable" || kind == "fixed") {
        d.type = kind == "removable" ? DriveType::Removable : DriveType::Fixed;
        rest.resize(colon);
      }
    }
    // Catches entries such as "E=:fixed", where nothing is left once the kind is removed.
    if (rest.empty()) continue;
    d.hostRoot = trimSlashes(rest);
    // Keys are upper case, and a later entry for the same letter replaces an earlier one.
    drives[letter] = d;
  }
}

std::unique_ptr<Config> readConfig() {
  auto c = std::make_unique<Config>();
  c->root = trimSlashes(hostEnv("QZ_ROOT"));
  if (c->root.empty()) c->root = homeFolder() + "/.local/share/qorvane/root";

  c->runtimeDir = trimSlashes(hostEnv("QZ_RUNTIME_DIR"));
  if (c->runtimeDir.empty()) {
    std::string xdg = hostEnv("XDG_RUNTIME_DIR");
    c->runtimeDir = !xdg.empty() ? trimSlashes(xdg) + "/qorvane"
                                 : "/tmp/qorvane-" + std::to_string(getuid());
  }

  // Set before QZ_DRIVES is parsed, so an entry for Z there can replace it.
  c->drives['Z'] = Drive{"/", DriveType::Fixed};
  parseDrives(hostEnv("QZ_DRIVES"), c->drives);

  if (std::string v = hostEnv("QZ_WINVER"); !v.empty()) {
    unsigned major = 0, minor = 0;
    char dot = 0;
    std::istringstream in(v);
    // "6.1" gives 6 and 1, and "10" gives 10 and 0. Text that does not start with a number leaves
    // the default version alone.
    if (in >> major) {
      if (in >> dot && dot == '.') in >> minor;
      c->winverMajor = major;
      c->winverMinor = minor;
    }
  }
  if (std::string v = hostEnv("QZ_ACP"); !v.empty()) {
    char* end = nullptr;
    unsigned long cp = std::strtoul(v.c_str(), &end, 10);
    // Out-of-range values such as 0 or 65536 are ignored and the default stays.
    if (end != v.c_str() && cp > 0 && cp < 65536) c->ansiCodePage = static_cast<unsigned>(cp);
  }
  if (std::string v = hostEnv("QZ_TIME_SCALE"); !v.empty()) {
    char* end = nullptr;
    double s = std::strtod(v.c_str(), &end);
    if (end != v.c_str() && s > 0 && s <= 1000) c->timeScale = s;
  }
  std::stringstream missing(hostEnv("QZ_BUILTIN_MISSING"));
  std::string item;
  while (std::getline(missing, item, ',')) {
    // For an all-blank item the search gives npos and everything is erased. The next line then
    // computes npos + 1, which wraps to 0 and is fine on an empty string.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    // Stored in lower case because builtinMissing() lowers its arguments before looking them up.
    if (!item.empty()) c->builtinMissing.insert(lower(item));
  }
  return c;
}

}  // namespace

const Config& config() {
  std::lock_guard lock(g_configMutex);
  if (!g_config) g_config = readConfig();
  return *g_config;
}

void reloadConfig() {
  // Parsed before the lock is taken, so the mutex is held just for the swap.
  auto fresh = readConfig();
  std::lock_guard lock(g_configMutex);
  g_config = std::move(fresh);
}

std::string driveHostRoot(char letter) {
  // Upper case to match the map's keys. A letter without an entry maps to a lower-case folder
  // under the root: 'E' gives <root>/drive_e.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const Config& c = config();
  if (auto it = c.drives.find(letter); it != c.drives.end()) return it->second.hostRoot;
  return c.root + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

DriveType driveType(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (!std::isalpha(static_cast<unsigned char>(letter))) return DriveType::NoRootDir;
  const Config& c = config();
  if (auto it = c.drives.find(letter); it != c.drives.end()) return it->second.type;
  // C counts as fixed even if its folder does not exist yet; other unmapped letters exist only
  // when their folder does.
  if (letter == 'C') return DriveType::Fixed;
  struct stat st {};
  if (stat(driveHostRoot(letter).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return DriveType::Fixed;
  return DriveType::NoRootDir;
}

bool builtinMissing(const std::string& module, const std::string& function) {
  const Config& c = config();
  std::string m = lower(module);
  // An entry "mod" hides the whole module, while "mod!func" hides that one function. With an empty
  // function name only the module entry is looked up.
  if (c.builtinMissing.count(m)) return true;
  return !function.empty() && c.builtinMissing.count(m + "!" + lower(function));
}

}  // namespace qz::plat
