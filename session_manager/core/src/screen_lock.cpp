// The screen-lock module; see qz/sesmond/screen_lock.h.
#include "qz/sesmond/screen_lock.h"

#include <array>

#include "qz/common/install_paths.h"
#include "qz/plat/fs.h"
#include "qz/sesmond/log.h"
#include "qzv/dialogs.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

constexpr std::size_t kUtilityPathBuffer = 4096;

}  // namespace

std::string screenLockModulePath() {
  return qz::common::installPath(qz::common::ProgramFilesRule::Environment, kScreenLockModule);
}

// Answers by a trial load, and an unknown base folder counts as absent. runProcessDeath ends the
// program on an empty table only when this was true.
bool screenLockModuleAbsent() {
  std::array<char, kUtilityPathBuffer> base{};
  if (VRQZ_GetProgramFilesDir(base.data(), base.size()) != 0) return true;
  const std::string path =
      std::string(base.data()) + std::string(qz::common::kSuiteFolder) + std::string(kScreenLockModule);
  return !qz::plat::Module::load(path).ok();
}

int ScreenLock::EnableScreenLock(ScreenLockAction action, HWND window) {
  const std::string path = screenLockModulePath();
  // A module that is not installed is no error: each action then succeeds without effect.
  if (!qz::plat::pathExists(path)) return 0;
  std::lock_guard lock(mutex_);
  // The first action loads the module and later ones reuse it. The mutex covers both the load and
  // the calls, so two threads cannot load it twice.
  if (!module_.loaded()) {
    auto loaded = qz::plat::Module::load(path);
    if (!loaded) {
      sesmondLog(kLogRequest, "screen lock module not loaded: %u", loaded.error());
      return -1;
    }
    module_ = std::move(*loaded);
  }
  if (action == ScreenLockAction::Load) return 0;
  auto lockFn = module_.function<decltype(qzScrLock)>("qzScrLock");
  auto suspendFn = module_.function<decltype(qzScrSuspend)>("qzScrSuspend");
  auto resumeFn = module_.function<decltype(qzScrResume)>("qzScrResume");
  auto terminateFn = module_.function<decltype(qzScrTerminate)>("qzScrTerminate");
  // All four functions must be found, even though an action calls just one; a module lacking one
  // of them is refused before anything is called.
  if (!lockFn || !suspendFn || !resumeFn || !terminateFn) return -1;
  switch (action) {
    case ScreenLockAction::Lock:
      (*lockFn)(window, window);
      break;
    case ScreenLockAction::Suspend:
      (*suspendFn)();
      break;
    case ScreenLockAction::Resume:
      (*resumeFn)();
      break;
    case ScreenLockAction::Terminate:
      (*terminateFn)();
      break;
    case ScreenLockAction::Load:
      break;
  }
  return 0;
}

}  // namespace qz::sesmond
