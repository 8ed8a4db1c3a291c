// Windows-form paths on a Linux tree.
//
// "X:\rest" maps to $QZ_ROOT/drive_x/rest; "Z:\" is the host root "/"; QZ_DRIVES adds drives.
// Both "\" and "/" separate components. Relative paths are relative to the current directory.
// Look-ups try the exact case first, then match each component without regard to case in its
// parent folder (first match in directory order); names that do not exist yet keep the case
// given. UNC paths ("\\server\share", "\\.\...") are not files: ERROR_BAD_NETPATH.
#pragma once

#include <string>
#include <string_view>

#include "qz/plat/result.h"

namespace qz::plat {

// Host path of a Windows-form path, with the case fallback applied to existing components.
Result<std::string> toHostPath(std::string_view windowsPath);

// Windows form of a host path: under a drive's folder "X:\...", anything else "Z:\...".
std::string toWindowsPath(std::string_view hostPath);

// The parts of a Windows-form path.
bool isAbsoluteWindowsPath(std::string_view path);  // "X:\..." or "X:/..."
bool isUncPath(std::string_view path);              // "\\..." or "//..."

// Joins a folder and a name with exactly one backslash between them.
std::string joinWindowsPath(std::string_view folder, std::string_view name);

// ASCII-only case-insensitive comparison, as the file system compares names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qz::plat
