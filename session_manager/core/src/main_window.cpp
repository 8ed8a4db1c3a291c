// The main window's work; see qz/sesmond/main_window.h.
#include "qz/sesmond/main_window.h"

#include "qz/plat/message.h"
#include "qz/plat/ui.h"
#include "qz/sesmond/log.h"
#include "qzv/certmng.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::sesmond {

MainWindow::MainWindow(MainQueue& queue, SharedConfig& config, ScreenLock& screenLock)
    : queue_(queue), config_(config), screenLock_(screenLock) {}

std::optional<LRESULT> MainWindow::sendMessage(UINT message, WPARAM wParam,
                                               const CopyDataRecord* copyData) {
  return queue_.call([this, message, wParam, copyData] { return handle(message, wParam, copyData); },
                     qz::plat::sendTimeout());
}

void MainWindow::addTrayIcon() {
  (void)queue_.call([this] { showTrayIconHere(true); return LRESULT{0}; }, qz::plat::sendTimeout());
}

void MainWindow::removeTrayIcon() {
  (void)queue_.call([this] { showTrayIconHere(false); return LRESULT{0}; },
                    qz::plat::sendTimeout());
}

void MainWindow::requestEnd() { queue_.requestEnd(); }

void MainWindow::showTrayIconHere(bool shown) {
  if (shown == trayShown_) return;
  trayShown_ = shown;
  qz::plat::recordUiEvent("tray_icon", {{"action", shown ? "add" : "remove"},
                                        {"id", std::to_string(kTrayIconId)}});
}

LRESULT MainWindow::handle(UINT message, WPARAM wParam, const CopyDataRecord* copyData) {
  const auto param = static_cast<int>(wParam);
  switch (message) {
    case kMsgCopyData: {
      if (!copyData) return 0;
      // A zero-terminated copy of the sent bytes; none when the data is empty.
      const std::string text = copyData->text.substr(0, copyData->length);
      const char* data = text.empty() ? nullptr : text.c_str();
      switch (copyData->kind) {
        case kCopyDataPkcs11Module:
          (void)VRQZ_SetPKCS11ModuleName(data);
          break;
        case kCopyDataNotice:
          (void)VRGUI_OnCopyData(nullptr, data);
          break;
        case kCopyDataPhoneService1:
        case kCopyDataPhoneService2:
          (void)VRQZ_SetPhoneServiceData(data, static_cast<int>(copyData->kind));
          break;
        default:
          break;
      }
      return 0;
    }
    case kMsgSetLanguage:
      (void)VRQZ_SetLanguage(param);
      return 0;
    case kMsgShowRemWin: {
      std::lock_guard lock(config_.mutex);
      config_.config.showRemWin = param;
      return 0;
    }
    case kMsgRemCertType: {
      std::lock_guard lock(config_.mutex);
      config_.config.remCertType = param;
      return 0;
    }
    case kMsgSecKeyStroke:
      (void)VRQZ_SetSecKeyStrokeState(0, param);
      return 0;
    case kMsgSuspendScreenLock:
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Suspend, nullptr);
      return 0;
    case kMsgResumeScreenLock:
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Resume, nullptr);
      return 0;
    default:
      sesmondLog(kLogDetail, "message %u not handled", message);
      return 0;
  }
}

}  // namespace qz::sesmond
