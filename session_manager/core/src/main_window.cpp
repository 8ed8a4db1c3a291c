// Sesmond's main window; see qz/sesmond/main_window.h.
#include "qz/sesmond/main_window.h"

#include <array>
#include <mutex>

#include "qz/plat/codepage.h"
#include "qz/plat/menu.h"
#include "qz/plat/message.h"
#include "qz/plat/tray.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/program.h"
#include "qzv/certmng.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

namespace plat = qz::plat;

// The tray menu's items after the template's own first item: language texts of these numbers,
// 0 for a separator.
constexpr std::array<int, 8> kTrayMenuItems = {kCmdSessionList, kCmdCertificateManager, 0,
                                               kCmdSettings,    0,
                                               kCmdAbout,       0,
                                               kCmdExit};

// The menu resource 4111: one popup whose only item is a placeholder the program removes.
plat::MenuTemplate trayMenuTemplate() {
  plat::MenuItemTemplate popup;
  popup.flags = plat::menuflag::Popup;
  popup.text = "Sesmond";
  popup.items.push_back(plat::MenuItemTemplate{1, "-", 0, {}});
  // The popup is the bar's only entry, which is why buildTrayMenu and showTrayMenu both fetch it
  // as submenu 0.
  return plat::MenuTemplate{{popup}};
}

// The accelerator table 3007 (no desktop types keys; it is loaded and consulted as the loop
// does).
plat::AcceleratorTable acceleratorTable() { return plat::AcceleratorTable{}; }

// Registration runs once per process, however often create is called. Its outcome is kept beside
// the flag, so a later create reports the same error instead of registering again.
std::once_flag g_classOnce;
plat::Status g_classRegistered = plat::Error{QZ_ERROR_CLASS_DOES_NOT_EXIST};

}  // namespace

MainWindow::MainWindow(SharedConfig& config, ScreenLock& screenLock)
    : config_(config), screenLock_(screenLock) {}

// Frees the two handles the object loads itself, each only if loading gave one. The window is not
// destroyed here; it ends through its own Destroy and NcDestroy messages.
MainWindow::~MainWindow() {
  if (menuBar_) (void)plat::destroyMenu(menuBar_);
  if (accelerators_) (void)plat::destroyAcceleratorTable(accelerators_);
}

plat::Result<HWND> MainWindow::create(MainWindowHooks hooks, plat::MailslotServer* mailslot) {
  // The hooks and the mailslot are stored before the window is made, because handling the Create
  // message already calls onCreate.
  hooks_ = std::move(hooks);
  mailslot_ = mailslot;
  std::call_once(g_classOnce, [] {
    g_classRegistered = plat::registerWindowClass({kMainWindowClass, &MainWindow::procedure});
  });
  if (!g_classRegistered) return plat::Error{g_classRegistered.error()};
  // The object travels as the creation parameter: procedure finds it in the Create message's
  // lParam and ties it to the window.
  auto created = plat::createWindow({kMainWindowClass, kMainWindowTitle, 0, nullptr, 0,
                                     reinterpret_cast<LPARAM>(this)});
  if (!created) return created;
  // A failed load is no error for the caller: the handle stays null and run skips the translation.
  if (auto a = plat::loadAccelerators(acceleratorTable())) accelerators_ = *a;
  return created;
}

// Runs the message loop until the quit message posted by the Destroy handling arrives, and returns
// that message's wParam, here 0.
int MainWindow::run() {
  plat::Message m;
  for (;;) {
    BOOL got = plat::getMessage(m);
    // Zero is the quit message and a negative value a failed read; both end the loop.
    if (got <= 0) break;
    // A key press turned into a command must not be dispatched a second time as a plain key.
    if (accelerators_ && plat::translateAccelerator(window_.load(), accelerators_, m)) continue;
    plat::dispatchMessage(m);
  }
  return static_cast<int>(m.wParam);
}

// Sends with a time limit, so a caller on another thread is not held forever by a busy window.
// Without a window, or when the send fails, the result is empty. With a copy-data record, wParam
// goes out as 0 and lParam points to the record.
std::optional<LRESULT> MainWindow::sendMessage(UINT message, WPARAM wParam,
                                               const CopyDataRecord* copyData) {
  const HWND window = window_.load();
  if (!window) return std::nullopt;
  plat::Result<LRESULT> r = plat::Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  if (copyData) {
    // A length beyond the text sends the whole text; "abcdef" with length 4 sends "abcd". The copy
    // is a local because the record only points into it while the send runs.
    const std::string text = copyData->text.substr(0, copyData->length);
    plat::CopyData cd{static_cast<ULONG_PTR>(copyData->kind), static_cast<DWORD>(text.size()),
                      text.empty() ? nullptr : text.data()};
    r = plat::sendMessageWithTimeout(window, message, 0, reinterpret_cast<LPARAM>(&cd),
                                     plat::sendTimeout());
  } else {
    r = plat::sendMessageWithTimeout(window, message, wParam, 0, plat::sendTimeout());
  }
  if (!r) return std::nullopt;
  return *r;
}

// Goes through the window instead of calling showTrayIconHere directly, so trayShown_ is read and
// changed only while the window handles a message.
void MainWindow::addTrayIcon() {
  if (HWND window = window_.load()) (void)plat::sendMessage(window, kMsgTrayShow, 0, 0);
}

void MainWindow::removeTrayIcon() {
  if (HWND window = window_.load()) (void)plat::sendMessage(window, kMsgTrayHide, 0, 0);
}

void MainWindow::requestEnd() {
  // The window destroys itself on its own thread. The request is posted, never waited for: the
  // destruction stops the command server, which waits for the connection thread that may be
  // asking here.
  if (HWND window = window_.load()) (void)plat::postMessage(window, kMsgEndProgram, 0, 0);
}

void MainWindow::showTrayIconHere(bool shown) {
  // A repeated show or hide does nothing, so the icon is neither added nor deleted twice.
  if (shown == trayShown_ || !window_) return;
  plat::NotifyIconData icon;
  icon.window = window_.load();
  icon.id = kTrayIconId;
  icon.flags = plat::nif::Message | plat::nif::Icon | plat::nif::Tip;
  icon.callbackMessage = kMsgTrayCallback;
  icon.iconResource = kTrayIconId;
  icon.tip = kTrayTip;
  // The flag follows only a successful call; after a failed add, the next show request tries
  // again.
  if (plat::notifyIcon(shown ? plat::nim::Add : plat::nim::Delete, icon)) trayShown_ = shown;
}

// Builds the menu anew from the template. The texts are looked up here in the current language, so
// a language change has to call this again.
void MainWindow::buildTrayMenu() {
  if (menuBar_) {
    (void)plat::destroyMenu(menuBar_);
    // Cleared before the load, so a failed load leaves null, which showTrayMenu and the destructor
    // test for, and not a destroyed handle.
    menuBar_ = nullptr;
  }
  auto bar = plat::loadMenu(trayMenuTemplate());
  if (!bar) return;
  menuBar_ = *bar;
  auto popup = plat::subMenu(menuBar_, 0);
  if (!popup || !*popup) return;
  for (int id : kTrayMenuItems) {
    if (id == 0)
      (void)plat::appendMenu(*popup, plat::menuflag::Separator, 0, "");
    else
      (void)plat::appendMenu(*popup, plat::menuflag::String, static_cast<UINT_PTR>(id),
                             languageText(id));
  }
  (void)plat::removeMenu(*popup, 0, plat::menuflag::ByPosition);  // the template's own item
}

void MainWindow::showTrayMenu() {
  if (!menuBar_) return;
  auto popup = plat::subMenu(menuBar_, 0);
  if (!popup || !*popup) return;
  // The window must be in the foreground before the menu opens, or the menu would stay open when
  // the user clicks elsewhere. The empty message posted afterwards belongs to the same Win32
  // practice. The chosen item comes back as a Command message.
  const HWND window = window_.load();
  (void)plat::setForegroundWindow(window);
  const POINT at = plat::cursorPosition();
  (void)plat::trackPopupMenu(*popup, plat::tpm::RightButton, at.x, at.y, window);
  (void)plat::postMessage(window, plat::msg::Null, 0, 0);
}

// Takes at most one message per timer tick; others wait in the mailslot for the next tick.
void MainWindow::pollMailslot() {
  if (!mailslot_) return;
  auto size = mailslot_->nextMessageSize();
  // The first test is a failed query, the second an empty mailslot.
  if (!size || !*size) return;
  std::array<char, kMailslotReadLimit> buffer{};
  auto read = mailslot_->read(buffer.data(), static_cast<DWORD>(buffer.size()));
  // A message cut short, or longer than the buffer (dropped whole by the read), is ignored.
  if (!read || *read != **size) return;
  if (hooks_.onMailslotMessage) hooks_.onMailslotMessage(std::string(buffer.data(), *read));
}

// Leads from the window to its object. Create stores the pointer in the window's user data, and
// later messages read it from there.
LRESULT MainWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<MainWindow*>(plat::windowUserData(window).value_or(0));
  if (message == plat::msg::Create) {
    self = reinterpret_cast<MainWindow*>(lParam);
    (void)plat::setWindowUserData(window, reinterpret_cast<INT_PTR>(self));
  }
  // Messages that arrive before Create have no object yet and get the default handling.
  if (!self) return plat::defaultWindowProcedure(window, message, wParam, lParam);
  return self->handle(window, message, wParam, lParam);
}

LRESULT MainWindow::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto param = static_cast<int>(wParam);
  switch (message) {
    case plat::msg::Create:
      // Set before the hook runs: the command server that onCreate starts may already use
      // sendMessage or requestEnd, which read window_.
      window_ = window;
      if (hooks_.onCreate && !hooks_.onCreate(window)) {
        window_ = nullptr;
        // By the Win32 rule, -1 from Create makes the creation fail, so create returns an error.
        return -1;
      }
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Lock, window);
      showTrayIconHere(true);
      buildTrayMenu();
      (void)plat::setTimer(window, kMailslotTimerId, kMailslotPollInterval);
      return 0;
    case plat::msg::Destroy:
      // The hook comes first because in runSesmond it stops the process watch and the command
      // server, before freeSlots clears the table they work on.
      if (hooks_.onDestroy) hooks_.onDestroy();
      showTrayIconHere(false);
      if (hooks_.freeSlots) hooks_.freeSlots();
      {
        std::lock_guard lock(config_.mutex);
        (void)SaveConfig(config_.config, config_.path);
      }
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Terminate, window);
      (void)plat::killTimer(window, kMailslotTimerId);
      plat::postQuitMessage(0);
      return 0;
    case plat::msg::NcDestroy:
      // Cleared only now, since removing the tray icon during Destroy still needs the handle.
      window_ = nullptr;
      return 0;
    case kMsgCopyData: {
      const auto* cd = reinterpret_cast<const plat::CopyData*>(lParam);
      if (!cd) return 0;
      // A zero-terminated copy of the sent bytes; none when the data is empty.
      std::string text;
      if (cd->size > 0 && cd->data) text.assign(static_cast<const char*>(cd->data), cd->size);
      // The library calls below get null, not an empty string, when no data came.
      const char* data = text.empty() ? nullptr : text.c_str();
      switch (cd->kind) {
        case kCopyDataPkcs11Module:
          (void)VRQZ_SetPKCS11ModuleName(data);
          break;
        case kCopyDataNotice:
          (void)VRGUI_OnCopyData(reinterpret_cast<HWND>(wParam), data);
          break;
        case kCopyDataPhoneService1:
        case kCopyDataPhoneService2:
          (void)VRQZ_SetPhoneServiceData(data, static_cast<int>(cd->kind));
          break;
        default:
          break;
      }
      return 0;
    }
    case plat::msg::Command: {
      // The command number is in the low word only.
      const int command = plat::lowWord(wParam);
      if (command == kCmdExit) {
        (void)plat::destroyWindow(window);
      } else if (command == kCmdSettings || command == kCmdSessionList ||
                 command == kCmdCertificateManager || command == kCmdAbout) {
        const bool applied = hooks_.onCommand && hooks_.onCommand(window, command);
        // Settings that were applied end the program, by the same path as Exit.
        if (command == kCmdSettings && applied) (void)plat::destroyWindow(window);
      }
      return 0;
    }
    case plat::msg::Timer:
      if (wParam == kMailslotTimerId) pollMailslot();
      return 0;
    case kMsgTrayCallback:
      // For tray events lParam carries the mouse message: right button down opens the menu, a left
      // double click the certificate manager.
      if (static_cast<UINT>(lParam) == plat::msg::RButtonDown) {
        showTrayMenu();
      } else if (static_cast<UINT>(lParam) == plat::msg::LButtonDblClk && hooks_.onCommand) {
        (void)hooks_.onCommand(window, kCmdCertificateManager);
      }
      return 0;
    case kMsgTrayShow:
      showTrayIconHere(true);
      return 0;
    case kMsgTrayHide:
      showTrayIconHere(false);
      return 0;
    case kMsgEndProgram:
      (void)plat::destroyWindow(window);
      return 0;
    case kMsgSetLanguage:
      (void)VRQZ_SetLanguage(param);
      // The menu holds texts of the former language until it is rebuilt.
      buildTrayMenu();
      return 0;
    case kMsgShowRemWin: {
      std::lock_guard lock(config_.mutex);
      // Changes only the configuration in memory; the Destroy handling writes it to the file.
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
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Suspend, window);
      return 0;
    case kMsgResumeScreenLock:
      (void)screenLock_.EnableScreenLock(ScreenLockAction::Resume, window);
      return 0;
    default:
      return plat::defaultWindowProcedure(window, message, wParam, lParam);
  }
}

}  // namespace qz::sesmond
