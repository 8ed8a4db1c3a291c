// Process-wide platform settings, read once from the environment (QZ_ROOT, QZ_RUNTIME_DIR,
// QZ_DRIVES, QZ_WINVER, QZ_ACP, QZ_TIME_SCALE, QZ_BUILTIN_MISSING). Tests change the environment
// and call reloadConfig(); production code never reloads.
//
//   QZ_ROOT             host folder holding the emulated drives (drive_c, ...)
//                       default $HOME/.local/share/qorvane/root
//   QZ_RUNTIME_DIR      named objects (mode 0700); default $XDG_RUNTIME_DIR/qorvane, else
//                       /tmp/qorvane-<uid>
//   QZ_DRIVES           extra drives, "E=/media/usb0:removable;D=/srv/data:fixed"
//   QZ_WINVER           emulated Windows version "major.minor" on the NT platform, default 6.1
//   QZ_ACP              system ANSI code page, default 949
//   QZ_TIME_SCALE       factor applied to the platform's sleeps, timers and timeouts, default 1
//   QZ_BUILTIN_MISSING  built-in system modules or functions to treat as absent, comma list of
//                       "module.dll" or "module.dll!Function"
// Read where they are used: QZ_CODEPAGES (code pages counted as installed, codepage.h),
// QZ_SHOW (a started program's show state, process.h), QZ_DETACHED_LOG_DIR (where detached
// programs write their output, process.h), QZ_IE_PROTECTED_MODE (protected_mode.h),
// QZ_SEND_TIMEOUT_MS (message.h), and in test builds (test_hooks.h) the hooks QZ_FAIL_LOCK_CREATE /
// QZ_FAIL_THREAD_START ("N[:M]", sync.h and thread.h).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

namespace qz::plat {

enum class DriveType { NoRootDir, Removable, Fixed };

struct Drive {
  std::string hostRoot;  // host folder the drive letter stands for, no trailing '/'
  DriveType type = DriveType::Fixed;
};

struct Config {
  std::string root;        // QZ_ROOT
  std::string runtimeDir;  // QZ_RUNTIME_DIR
  std::map<char, Drive> drives;  // explicit drives: Z and those of QZ_DRIVES (upper-case keys)
  unsigned winverMajor = 6;
  unsigned winverMinor = 1;
  unsigned ansiCodePage = 949;
  double timeScale = 1.0;
  std::set<std::string> builtinMissing;  // lower-case "module.dll" or "module.dll!function"
};

// The current settings. The reference stays valid until the next reloadConfig().
const Config& config();

// Re-reads the environment. For tests only; not safe while other threads use the platform.
void reloadConfig();

// Host folder of a drive letter: an explicit drive, or $QZ_ROOT/drive_<x> for any other letter.
std::string driveHostRoot(char letter);

// GetDriveType: Fixed for C:, Z: and fixed QZ_DRIVES entries, Removable for removable ones,
// NoRootDir for a letter whose folder does not exist.
DriveType driveType(char letter);

// True when QZ_BUILTIN_MISSING removes the module or the function of a built-in system module.
bool builtinMissing(const std::string& module, const std::string& function = {});

}  // namespace qz::plat
