// Small host file-system helpers shared inside the platform library (not part of its API).
#pragma once

#include <string>

namespace qz::plat::detail {

// mkdir -p with mode 0755 (or the given mode for the last component); true when the folder exists
// afterwards.
bool makeHostDirs(const std::string& hostPath, unsigned mode = 0755);

// True when the host path exists (without following a final symbolic link).
bool hostExists(const std::string& hostPath);

// The host's current directory.
std::string hostCurrentDirectory();

}  // namespace qz::plat::detail
