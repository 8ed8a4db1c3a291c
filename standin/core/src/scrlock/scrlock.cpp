// QzvScrLock: the screen lock of the session manager. Locking the screen is not this system's
// business on Linux, so each call only leaves a "screen_lock" event in the UI transcript, which
// lets tests check that the certificate dialog is bracketed by suspend and resume.
#include <cstdint>
#include <string>

#include "qz/plat/ui.h"
#include "qzv/core/api.h"
#include "qzv/dialogs.h"

namespace {

void record(const char* call, HWND window = nullptr) {
  std::vector<std::pair<std::string, std::string>> fields{{"call", call}};
  if (window) fields.emplace_back("window", std::to_string(reinterpret_cast<std::uintptr_t>(window)));
  qz::plat::recordUiEvent("screen_lock", fields);
}

}  // namespace

QZV_API int qzv_qzScrLock(HWND window, HWND window2) {
  (void)window2;  // the caller passes its window twice
  record("qzScrLock", window);
  return 0;
}
QZV_SAME_SIGNATURE(qzScrLock);

QZV_API int qzv_qzScrSuspend(void) {
  record("qzScrSuspend");
  return 0;
}
QZV_SAME_SIGNATURE(qzScrSuspend);

QZV_API int qzv_qzScrResume(void) {
  record("qzScrResume");
  return 0;
}
QZV_SAME_SIGNATURE(qzScrResume);

QZV_API int qzv_qzScrTerminate(void) {
  record("qzScrTerminate");
  return 0;
}
QZV_SAME_SIGNATURE(qzScrTerminate);
