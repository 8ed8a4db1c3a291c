// Files and folders through the path mapping. (The first pieces: more come with the modules that
// need them.)
#pragma once

#include <string_view>

#include "qz/plat/result.h"

namespace qz::plat {

// CreateDirectoryA: creates one folder (its parent must exist). ERROR_ALREADY_EXISTS when the
// name exists, ERROR_PATH_NOT_FOUND when the parent is missing, ERROR_ACCESS_DENIED otherwise.
Status createDirectory(std::string_view windowsPath);

// True when a file or folder of that name exists (GetFileAttributesA succeeds).
bool pathExists(std::string_view windowsPath);

}  // namespace qz::plat
