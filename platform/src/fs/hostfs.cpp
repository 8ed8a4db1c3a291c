/*
 * Creates folders with their missing parents, tests whether a path exists and gives the current
 * directory, all by direct system calls on host paths.
 */
#include "fs/hostfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qz::plat::detail {

bool makeHostDirs(const std::string& hostPath, unsigned mode) {
  if (hostPath.empty()) return false;
  std::string path = hostPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeHostDirs(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may create the folder between the stat and the mkdir; that counts as success
  // if it really is a folder.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hostExists(const std::string& hostPath) {
  struct stat st {};
  return lstat(hostPath.c_str(), &st) == 0;
}

std::string hostCurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size())) return buf.data();
  return "/";
}

}  // namespace qz::plat::detail
