// Environment variables with Windows semantics, and the well-known folders.
//
// Windows variable names keep their names ("ProgramFiles", "USERPROFILE", "TEMP") and look-ups
// ignore case, as GetEnvironmentVariable does. The host PATH is never replaced in the real
// environment (posix_spawnp and scripts need it): look-ups of "PATH" see a Windows view of it.
#pragma once

#include <optional>
#include <string>

#include "qz/plat/result.h"

namespace qz::plat {

// GetEnvironmentVariableA: the value, or nothing when the variable is not set.
std::optional<std::string> getEnv(const std::string& name);

// SetEnvironmentVariableA: sets (or, with no value, removes) a variable of this process; an
// existing variable of another case is replaced. "PATH" changes only the Windows view.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Known folders, with the CSIDL numbers SHGetFolderPath takes.
enum class KnownFolder : int {
  AppData = 0x1a,       // <profile>\AppData\Roaming
  LocalAppData = 0x1c,  // <profile>\AppData\Local
  Windows = 0x24,       // %SystemRoot%, default C:\Windows
  System = 0x25,        // <Windows>\System32
  ProgramFiles = 0x26,  // "ProgramFiles" when set, else C:\Program Files
  Profile = 0x28,       // USERPROFILE, default C:\Users\<login>
};

// SHGetFolderPath: the folder's Windows-form path without a trailing backslash. The profile and
// its AppData folders are created on first use, as Windows guarantees they exist.
Result<std::string> knownFolder(KnownFolder folder);

// GetSystemDirectoryA / GetWindowsDirectoryA / GetTempPathA (the last one ends with "\").
std::string systemDirectory();
std::string windowsDirectory();
std::string tempPath();

// The login name that the default profile folder is named after.
std::string userName();

}  // namespace qz::plat
