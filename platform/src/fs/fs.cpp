#include "qz/plat/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/hostfs.h"
#include "qz/plat/path.h"

namespace qz::plat {

Status createDirectory(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  if (!host) return Error{host.error()};
  if (::mkdir(host->c_str(), 0755) == 0) return Done{};
  switch (errno) {
    case EEXIST: return Error{QZ_ERROR_ALREADY_EXISTS};
    case ENOENT:
    case ENOTDIR: return Error{QZ_ERROR_PATH_NOT_FOUND};
    default: return Error{QZ_ERROR_ACCESS_DENIED};
  }
}

bool pathExists(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0;
}

}  // namespace qz::plat
