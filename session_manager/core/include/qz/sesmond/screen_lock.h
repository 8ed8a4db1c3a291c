// The screen-lock module "QzvScrLock.dll" and its four entry points.
//
// EnableScreenLock loads the module from the installation folder under the "ProgramFiles" base
// (once; it stays loaded until the object goes) and calls one entry point per action: 1 qzScrLock
// (the window twice), 2 qzScrSuspend, 3 qzScrResume, 4 qzScrTerminate; action 0 only loads. When
// the file does not exist nothing happens.
//
// Whether the module counts as absent is decided apart, by loading it from the installation folder
// under the utility library's base: that decides the tray behaviour of CSMVISIBLE / CSMINVISIBLE
// and whether a process-death notice may end the program.
//
// Return contract: 0; -1 when the module cannot be loaded or lacks one of the four entry points
// (the program then goes on without screen locking). Thread safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "qz/plat/module.h"
#include "qz/plat/wintypes.h"

namespace qz::sesmond {

inline constexpr std::string_view kScreenLockModule = "QzvScrLock.dll";

enum class ScreenLockAction : int { Load = 0, Lock = 1, Suspend = 2, Resume = 3, Terminate = 4 };

class ScreenLock {
 public:
  ScreenLock() = default;
  ScreenLock(const ScreenLock&) = delete;
  ScreenLock& operator=(const ScreenLock&) = delete;

  int EnableScreenLock(ScreenLockAction action, HWND window);

 private:
  std::mutex mutex_;
  qz::plat::Module module_;
};

// The module's path under the "ProgramFiles" base (where EnableScreenLock loads it).
std::string screenLockModulePath();

// True when the module cannot be loaded from the installation folder under the utility
// library's base.
bool screenLockModuleAbsent();

}  // namespace qz::sesmond
