// The window-open flags, the frame of Sesmond's windows, the settings window and the about
// window; see qz/sesmond/windows.h. The session list and detail windows are in
// session_windows.cpp.
#include "qz/sesmond/windows.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <utility>

#include "qz/plat/codepage.h"
#include "qz/plat/message.h"
#include "qz/plat/path.h"
#include "qz/plat/ui.h"
#include "qz/plat/version.h"
#include "qz/plat/window.h"
#include "qz/sesmond/program.h"
#include "qzv/dialogs.h"
#include "window_model.h"

namespace qz::sesmond {
namespace plat = qz::plat;

// ---- Window-open flags ------------------------------------------------------------------------

WindowFlags::Claim::Claim(Claim&& other) noexcept
    : flags_(std::exchange(other.flags_, nullptr)), which_(other.which_) {}

// A moved-from or refused claim holds null and releases nothing, so the flag is given back once,
// by the claim that ends up owning it.
WindowFlags::Claim::~Claim() {
  if (flags_) flags_->release(which_);
}

// Called by the frame when the dialog is initialised. Without a claim behind it, it does nothing.
void WindowFlags::Claim::setDialog(HWND dialog) {
  if (flags_) flags_->setDialog(which_, dialog);
}

// Tests and sets the flag under one lock, so of two threads asking for the same window one gets
// the claim and the other is refused. The caller must keep the claim for as long as the window is
// up.
WindowFlags::Claim WindowFlags::claim(AppWindow which, int templateId) {
  const auto i = static_cast<std::size_t>(which);
  HWND openDialog = nullptr;
  {
    // The lock ends before the window is activated below. Activation can run window procedures,
    // and these may need the flags again.
    std::lock_guard lock(mutex_);
    if (!open_[i]) {
      open_[i] = true;
      // No dialog exists yet. The frame fills this in from WM_INITDIALOG through Claim::setDialog.
      dialog_[i] = nullptr;
      return Claim(this, which);
    }
    // May still be null when the first request has its claim but its dialog is not up yet; then
    // nothing is raised.
    openDialog = dialog_[i];
  }
  // The open one comes to the front; the request ends here.
  if (openDialog) (void)plat::setForegroundWindow(openDialog);
  // Recorded for each refused request, whether or not there was a dialog to bring forward.
  plat::recordUiEvent("activate", {{"template", std::to_string(templateId)}});
  // An empty claim tells the caller to return without showing anything.
  return Claim();
}

// The answer can be out of date as soon as the lock is gone. To open a window use claim(), which
// tests and sets in one step.
bool WindowFlags::isOpen(AppWindow which) const {
  std::lock_guard lock(mutex_);
  return open_[static_cast<std::size_t>(which)];
}

// The handle is cleared along with the flag, so no later request can raise a dialog that has
// ended.
void WindowFlags::release(AppWindow which) {
  std::lock_guard lock(mutex_);
  open_[static_cast<std::size_t>(which)] = false;
  dialog_[static_cast<std::size_t>(which)] = nullptr;
}

void WindowFlags::setDialog(AppWindow which, HWND dialog) {
  std::lock_guard lock(mutex_);
  dialog_[static_cast<std::size_t>(which)] = dialog;
}

// ---- The frame ----------------------------------------------------------------------------------

namespace detail {
namespace {

// What the dialog procedure needs to reach its run. It owns neither object; both belong to the
// callers of runWindowModel.
struct FrameState {
  WindowModel* model;
  WindowFlags::Claim* claim;
};

// One procedure serves every window of the frame. WM_INITDIALOG stores the FrameState with the
// dialog, and each later WM_COMMAND reads it back to find the right model.
INT_PTR frameProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == plat::msg::InitDialog) {
    auto* state = reinterpret_cast<FrameState*>(lParam);
    // Without the stored pointer no later command could find its model, so the dialog is ended as
    // cancelled at once.
    if (!state || !plat::setWindowUserData(dialog, static_cast<INT_PTR>(lParam))) {
      (void)plat::endDialog(dialog, plat::button::Cancel);
      return QZ_TRUE;
    }
    // The claim learns the handle before onInit runs, so a second request can already bring this
    // window forward.
    state->claim->setDialog(dialog);
    state->model->onInit(dialog);
    return QZ_TRUE;
  }
  if (message != plat::msg::Command) return QZ_FALSE;
  auto data = plat::windowUserData(dialog);
  // A command sent before WM_INITDIALOG has stored the state finds none and is left unhandled.
  if (!data || *data == 0) return QZ_FALSE;
  auto* state = reinterpret_cast<FrameState*>(*data);
  const int id = plat::lowWord(wParam);
  // The model is asked first, so it may treat Cancel in its own way; the default below applies
  // when it returns false.
  if (state->model->onCommand(dialog, id)) return QZ_TRUE;
  if (id == plat::button::Cancel) {
    (void)plat::endDialog(dialog, plat::button::Cancel);
    return QZ_TRUE;
  }
  return QZ_FALSE;
}

}  // namespace

std::optional<INT_PTR> runWindowModel(const plat::DialogTemplate& dialogTemplate, HWND owner,
                                      WindowModel& model, WindowFlags::Claim& claim) {
  // Lives on this stack frame. That is enough because the modal call returns after the dialog has
  // ended, and the procedure uses the address during that time.
  FrameState state{&model, &claim};
  auto r = plat::runModalDialog(dialogTemplate, owner, &frameProcedure,
                                reinterpret_cast<LPARAM>(&state));
  // An error from the platform becomes an empty optional, so callers need not tell its kinds
  // apart.
  if (!r) return std::nullopt;
  return *r;
}

std::string text(int id) { return languageText(id); }

int showMessage(HWND owner, int textId, std::string_view caption, UINT flags) {
  return plat::messageBox(owner, text(textId), caption, flags);
}

bool isChecked(HWND dialog, int id) {
  auto state = plat::dialogButtonState(dialog, id);
  // A state that cannot be read counts as not checked.
  return state && *state == plat::check::Checked;
}

}  // namespace detail

namespace {

using plat::ControlKind;
using plat::ControlTemplate;

// UTF-8 for the window from a configuration text (system ANSI code page), and back.
std::string shownText(std::string_view ansi) {
  // When the conversion fails the bytes are shown as they are, so the field does not come up
  // empty.
  auto r = plat::ansiToUtf8(ansi);
  return r ? std::move(*r) : std::string(ansi);
}
std::string storedText(std::string_view utf8, std::size_t max) {
  auto r = plat::utf8ToAnsi(utf8);
  std::string out = r ? std::move(*r) : std::string(utf8);
  // The cut comes after the conversion, so max counts bytes of the stored ANSI text and not of the
  // UTF-8 that was typed.
  if (out.size() > max) out.resize(max);
  return out;
}

// ---- Settings -----------------------------------------------------------------------------------

// The values the window edits, as the record holds them.
struct SettingsValues {
  // The numbers work as switches: onInit() takes 1 as on and anything else as off, and apply()
  // writes just 0 or 1. For remCertType, 1 stands for private and 0 for accredited certificates.
  int32_t proxyUsage = 0;
  int32_t chkMode = 0;
  int32_t showRemWin = 0;
  int32_t remCertType = 0;
  int32_t defaultCsp = 0;
  std::string providerName;
};

// The controls hold the user's edits until Apply is confirmed; until then the shared record is
// untouched, and Close drops the edits.
class SettingsModel : public detail::WindowModel {
 public:
  SettingsModel(SharedConfig& config, SessionTable& table) : config_(config), table_(table) {
    // Copied under the mutex once. onInit() then fills the controls from this copy without
    // locking.
    std::lock_guard lock(config_.mutex);
    const SesmondConfig& c = config_.config;
    initial_ = {c.proxyUsage, c.chkMode, c.showRemWin, c.remCertType, c.defaultCsp,
                c.providerName};
  }

  bool applied() const { return applied_; }

  void onInit(HWND dialog) override {
    auto mark = [&](int id, bool on) {
      (void)plat::checkDialogButton(dialog, id, on ? plat::check::Checked : plat::check::Unchecked);
    };
    mark(kSetProxyUsage, initial_.proxyUsage == 1);
    mark(kSetChkMode, initial_.chkMode == 1);
    mark(kSetShowRemWin, initial_.showRemWin == 1);
    (void)plat::checkRadioButton(dialog, kSetAccredited, kSetPrivate,
                                 initial_.remCertType == 1 ? kSetPrivate : kSetAccredited);
    mark(kSetDefaultCsp, initial_.defaultCsp == 1);
    (void)plat::setDialogItemText(dialog, kSetProviderName, shownText(initial_.providerName));
    // The provider field and its button can be used just while the default module is switched on;
    // the same rule runs again on each click of the box.
    enableProvider(dialog, initial_.defaultCsp == 1);
  }

  bool onCommand(HWND dialog, int id) override {
    switch (id) {
      case kSetDefaultCsp:
        enableProvider(dialog, detail::isChecked(dialog, kSetDefaultCsp));
        return true;
      case kSetChooseProvider: {
        // One byte more than the longest stored name, for the terminator. A nonzero result from
        // the chooser leaves the field as it was.
        std::array<char, kConfigShortTextMax + 1> chosen{};
        if (VRGUI_ChooseProvider(dialog, chosen.data(), chosen.size()) == 0)
          (void)plat::setDialogItemText(dialog, kSetProviderName, chosen.data());
        return true;
      }
      case plat::button::Ok:
        apply(dialog);
        return true;
      case plat::button::Cancel:
        (void)plat::endDialog(dialog, plat::button::Cancel);
        return true;
      default:
        return false;
    }
  }

 private:
  static void enableProvider(HWND dialog, bool on) {
    (void)plat::enableDialogItem(dialog, kSetProviderName, on);
    (void)plat::enableDialogItem(dialog, kSetChooseProvider, on);
  }

  // Asks first, and any answer but OK leaves the window open with nothing changed. After OK the
  // order is: read the controls, store and save the record, reset the sessions, refresh the log
  // folder, end the dialog.
  void apply(HWND dialog) {
    const int answer = detail::showMessage(dialog, kTextApplyQuestion, detail::text(kTextApplyCaption),
                                           plat::msgbox::OkCancel);
    if (answer != plat::button::Ok) return;
    // The controls are read into a local before the mutex is taken, so no window call runs while
    // the configuration is locked.
    SettingsValues v;
    v.proxyUsage = detail::isChecked(dialog, kSetProxyUsage) ? 1 : 0;
    v.chkMode = detail::isChecked(dialog, kSetChkMode) ? 1 : 0;
    v.showRemWin = detail::isChecked(dialog, kSetShowRemWin) ? 1 : 0;
    v.remCertType = detail::isChecked(dialog, kSetPrivate) ? 1 : 0;
    v.defaultCsp = detail::isChecked(dialog, kSetDefaultCsp) ? 1 : 0;
    // With the box clear the name stays empty, and storing it below empties the saved provider
    // name as well.
    if (v.defaultCsp == 1) {
      auto typed = plat::dialogItemText(dialog, kSetProviderName);
      if (typed) v.providerName = storedText(*typed, kConfigShortTextMax);
    }
    int numSlots = 0;
    {
      // The fields change and are saved under one lock, so another thread that takes the mutex
      // sees the old values or the new ones, never a mixture.
      std::lock_guard lock(config_.mutex);
      SesmondConfig& c = config_.config;
      c.proxyUsage = v.proxyUsage;
      c.chkMode = v.chkMode;
      c.showRemWin = v.showRemWin;
      c.remCertType = v.remCertType;
      c.defaultCsp = v.defaultCsp;
      c.providerName = v.providerName;
      (void)SaveConfig(c, config_.path);
      // Worked out from the new values while they are still locked; the reset itself runs after
      // the lock is gone.
      numSlots = effectiveNumSlots(c);
    }
    // Every session goes; the table comes back empty at once.
    (void)table_.ResetSlots(numSlots);
    // Fetched without the mutex, which is then taken again just to store the result.
    const std::string logDir = GetLogFolder();
    {
      std::lock_guard lock(config_.mutex);
      config_.config.logDir = logDir;
    }
    // Set before the dialog ends, because runSettingsWindow() reads it as soon as the modal call
    // returns.
    applied_ = true;
    (void)plat::endDialog(dialog, plat::button::Ok);
  }

  SharedConfig& config_;
  SessionTable& table_;
  SettingsValues initial_;
  bool applied_ = false;
};

// The two radio buttons have to stay a pair with nothing between their ids, since onInit() checks
// one of the range from kSetAccredited to kSetPrivate. Boxes and the provider name start blank
// here and are filled by onInit().
plat::DialogTemplate settingsTemplate() {
  plat::DialogTemplate t;
  t.id = kDlgSettings;
  t.title = detail::text(kTextSettingsCaption);
  t.awaitsUser = true;
  t.controls = {
      {kSetProxyUsage, ControlKind::CheckBox, "Connect through HTTP first", 0},
      {kSetChkMode, ControlKind::CheckBox, "Check certificate revocation", 0},
      {kSetShowRemWin, ControlKind::CheckBox, "Ask for the removable disk", 0},
      {kSetAccredited, ControlKind::RadioButton, "Accredited certificates", plat::style::Group},
      {kSetPrivate, ControlKind::RadioButton, "Private certificates", 0},
      {kSetDefaultCsp, ControlKind::CheckBox, "Use a default signing module", plat::style::Group},
      {kSetProviderName, ControlKind::Edit, "", 0},
      {kSetChooseProvider, ControlKind::Button, "...", 0},
      {plat::button::Ok, ControlKind::Button, "Apply", plat::style::DefaultPushButton},
      {plat::button::Cancel, ControlKind::Button, "Close", 0},
  };
  return t;
}

// ---- About --------------------------------------------------------------------------------------

std::string formatted(std::string_view format, const std::string& value) {
  std::string out;
  // Plain text replacement, not printf: the first "%s" gives way to the value and a percent sign
  // in the value means nothing. "v%s" with "1.2" gives "v1.2"; a format without "%s" comes back
  // unchanged.
  const std::size_t at = format.find("%s");
  if (at == std::string_view::npos) return std::string(format);
  out.append(format.substr(0, at));
  out.append(value);
  out.append(format.substr(at + 2));
  return out;
}

// Takes a path of the host system, while versionOfWindowsPath() takes a Windows one. Both give an
// empty text when no version can be read.
std::string versionOfHost(const std::string& hostPath) {
  auto info = plat::readFileVersionHost(hostPath);
  return info ? info->fileVersionText() : std::string();
}

std::string versionOfWindowsPath(std::string_view windowsPath) {
  auto info = plat::readFileVersion(windowsPath);
  return info ? info->fileVersionText() : std::string();
}

// Holds no state, since the window's texts are complete in the template. Either button ends the
// dialog with its own id.
class AboutModel : public detail::WindowModel {
 public:
  bool onCommand(HWND dialog, int id) override {
    if (id != plat::button::Ok && id != plat::button::Cancel) return false;
    (void)plat::endDialog(dialog, id);
    return true;
  }
};

// GetModuleFileName(NULL): the running program's file.
std::string ownProgramHostPath() {
  std::array<char, PATH_MAX> buf{};
  // readlink writes no terminator, so the text is built from the returned length. A failure gives
  // -1 and with it an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool runSettingsWindow(HWND owner, SharedConfig& config, SessionTable& table, WindowFlags& flags) {
  auto claim = flags.claim(AppWindow::Settings, kDlgSettings);
  if (!claim) return false;
  SettingsModel model(config, table);
  auto ended = detail::runWindowModel(settingsTemplate(), owner, model, claim);
  // True needs three things: the dialog ran, it ended with OK, and apply() got to its end.
  return ended && *ended == plat::button::Ok && model.applied();
}

// Takes the program's path as an argument, so the versions can be shown for a file other than the
// running one. An unreadable program version leaves its place in the text empty.
void runAboutWindowFor(HWND owner, WindowFlags& flags, const std::string& programHostPath) {
  auto claim = flags.claim(AppWindow::About, kDlgAbout);
  if (!claim) return;
  const std::string programVersion = versionOfHost(programHostPath);
  // "QzvCLT.dll" next to the program, looked up as the system looks up a file name.
  std::string controlVersion;
  // The slash is kept: "/opt/q/prog" gives "/opt/q/". A path without one, such as the empty path
  // of a failed lookup, leaves the control version empty and its line blank.
  const std::size_t slash = programHostPath.rfind('/');
  if (slash != std::string::npos) {
    const std::string folder = plat::toWindowsPath(programHostPath.substr(0, slash + 1));
    controlVersion = versionOfWindowsPath(plat::joinWindowsPath(folder, kControlFileName));
  }
  plat::DialogTemplate t;
  t.id = kDlgAbout;
  t.title = std::string(kAboutCaption);
  t.awaitsUser = true;
  t.controls = {
      {kAboutProgram, ControlKind::Static, formatted(kAboutProgramFormat, programVersion), 0},
      {kAboutControl, ControlKind::Static,
       controlVersion.empty() ? std::string() : formatted(kAboutControlFormat, controlVersion), 0},
      {plat::button::Cancel, ControlKind::Button, "Close", plat::style::DefaultPushButton},
  };
  AboutModel model;
  (void)detail::runWindowModel(t, owner, model, claim);
}

void runAboutWindow(HWND owner, WindowFlags& flags) {
  runAboutWindowFor(owner, flags, ownProgramHostPath());
}

}  // namespace qz::sesmond
