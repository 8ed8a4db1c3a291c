// Runtime folders of named objects; see runtime_folder.h.
#include "sys/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qz/plat/config.h"

namespace qz::plat::detail {

// Prepares directories for named objects and turns failures into Windows error codes.
// runtimeSubfolder passes the parent and then the child through ensureFolder, whose failed system
// calls are mapped here; an errno without a case of its own becomes access denied.
Error errnoError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return Error{QZ_ERROR_PATH_NOT_FOUND};
    case ENAMETOOLONG: return Error{QZ_ERROR_FILENAME_EXCED_RANGE};
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOLCK: return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
    default: return Error{QZ_ERROR_ACCESS_DENIED};
  }
}

Status ensureFolder(const std::string& path, bool mustBePrivate) {
  // An existing path is no failure here. It goes through the same type, owner and mode checks as a
  // new folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno);
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link in place of a private folder fails the
  // directory test below.
  const int rc = mustBePrivate ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return errnoError(errno);
  if (!S_ISDIR(st.st_mode)) return Error{QZ_ERROR_PATH_NOT_FOUND};
  // Mode 0755 passes with 022 but fails with 077, because 0755 & 077 is 055.
  const mode_t forbidden = mustBePrivate ? 077 : 022;
  if (st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0)
    return Error{QZ_ERROR_ACCESS_DENIED};
  return Done{};
}

Result<std::string> runtimeSubfolder(std::string_view name) {
  const std::string runtime = config().runtimeDir;
  // The parent comes first because mkdir creates only one level.
  if (auto s = ensureFolder(runtime, false); !s) return Error{s.error()};
  std::string folder = runtime + "/" + std::string(name);
  if (auto s = ensureFolder(folder, true); !s) return Error{s.error()};
  return folder;
}

}  // namespace qz::plat::detail
