// Creating private folders on the host side (mkdir -p with mode 0700 for new levels).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace qzv::core {

inline bool isHostFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes every missing level of a host folder with the given mode; levels that exist are left as
// they are. True when the folder exists afterwards.
inline bool makeHostFolders(const std::string& folder, mode_t mode) {
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string level = folder.substr(0, pos);
    if (::mkdir(level.c_str(), mode) != 0 && errno != EEXIST && !isHostFolder(level)) return false;
  }
  return isHostFolder(folder);
}

}  // namespace qzv::core
