// The folders of named objects under $QZ_RUNTIME_DIR (mutex lock files, mailslots, published
// windows) and the Windows codes of the failures met there. Internal to the platform library.
#pragma once

#include <string>
#include <string_view>

#include "qz/plat/result.h"

namespace qz::plat::detail {

// The Windows error for an errno of a file or socket call on a named object.
Error errnoError(int e);

// Creates the folder (0700) when missing and checks it: owned by this user and not writable by
// others; with `mustBePrivate` not even readable by others, and not a symbolic link.
// ERROR_ACCESS_DENIED for a folder that fails the check.
Status ensureFolder(const std::string& path, bool mustBePrivate);

// $QZ_RUNTIME_DIR/<name>, both checked (the runtime folder as this user's, the subfolder as
// private) and created when missing.
Result<std::string> runtimeSubfolder(std::string_view name);

}  // namespace qz::plat::detail
