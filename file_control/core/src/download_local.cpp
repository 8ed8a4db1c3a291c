// The local side of a download; see qz/filectl/download_local.h.
#include "qz/filectl/download_local.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <vector>

#include "qz/filectl/errors.h"
#include "qz/filectl/transfer.h"
#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/env.h"
#include "qz/plat/fs.h"
#include "qz/plat/message.h"
#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qzv/language.h"

namespace qz::filectl {
namespace {

namespace dlg = openorsavedlg;
using plat::ControlKind;

// Catalogue texts are at most this long (with the zero).
constexpr int kCatalogueTextSize = 4096;

// The program that offers the user a program for a file without one.
constexpr std::string_view kOpenWithCommand = "Rundll32 shell32.dll,OpenAs_RunDLL ";

// The template's own texts (replaced from the catalogue when the dialog opens).
std::string templateText(std::string_view utf8) {
  // Falls back to the UTF-8 bytes when the text has no ANSI form, so a failed conversion never
  // stops the dialog from being built.
  auto ansi = plat::utf8ToAnsi(utf8);
  return ansi ? *ansi : std::string(utf8);
}

plat::DialogTemplate openOrSaveTemplate(std::string_view fileName) {
  plat::DialogTemplate t;
  t.id = dlg::Template;
  t.title = templateText("파일 다운로드");
  t.awaitsUser = true;
  t.controls = {
      {dlg::FileName, ControlKind::Static, std::string(fileName), 0},
      {dlg::Open, ControlKind::RadioButton, templateText("열기"), plat::style::Group},
      {dlg::Save, ControlKind::RadioButton, templateText("디스크에 저장"), 0},
      {dlg::OpenLabel, ControlKind::Static, templateText("열기 :"), 0},
      {dlg::Prompt, ControlKind::Static, templateText("원하는 파일 작업을 선택하십시오."), 0},
      {plat::button::Ok, ControlKind::Button, templateText("확인"), plat::style::DefaultPushButton},
      {plat::button::Cancel, ControlKind::Button, templateText("취소"), 0},
  };
  return t;
}

// The dialog's lParam is the address of the int in askOpenOrSave. It is kept as window user data
// so that later commands can write the choice there; the pointer stays valid because the modal
// call returns before that int goes out of scope.
INT_PTR openOrSaveProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case plat::msg::InitDialog: {
      (void)plat::setWindowUserData(dialog, static_cast<INT_PTR>(lParam));
      std::array<char, kCatalogueTextSize> text{};
      // The title belongs to the window and not to a control, so it is loaded into the buffer and
      // set by hand; a negative result keeps the template's title.
      if (VRQZ_LoadString(0, nullptr, kTextOpenOrSaveTitle, 0, text.data(), kCatalogueTextSize) >=
          0)
        (void)plat::setWindowText(dialog, text.data());
      // Pairs of control id and catalogue text id; VRQZ_LoadString takes them in the opposite
      // order.
      const std::pair<int, int> replaced[] = {
          {dlg::OpenLabel, kTextOpenLabel}, {dlg::Prompt, kTextOpenOrSavePrompt},
          {dlg::Open, kTextOpenChoice},     {dlg::Save, kTextSaveChoice},
          {plat::button::Ok, kTextOkButton}, {plat::button::Cancel, kTextCancelButton}};
      for (const auto& [control, id] : replaced)
        (void)VRQZ_LoadString(0, dialog, id, control, text.data(), kCatalogueTextSize);
      (void)plat::checkRadioButton(dialog, dlg::Open, dlg::Save, dlg::Save);
      return 1;
    }
    case plat::msg::Command: {
      auto data = plat::windowUserData(dialog);
      // Null when the user data can't be read or is still 0; a choice is then ignored instead of
      // written through a bad pointer.
      auto* mode = data ? reinterpret_cast<int*>(*data) : nullptr;
      switch (plat::lowWord(wParam)) {
        case dlg::Open:
          if (mode) *mode = kModeOpen;
          return 1;
        case dlg::Save:
          // The same value askOpenOrSave starts with, so pressing OK without touching the radio
          // buttons also means save.
          if (mode) *mode = kModeAsk;
          return 1;
        case plat::button::Ok:
          (void)plat::endDialog(dialog, plat::button::Ok);
          return 1;
        case plat::button::Cancel:
          (void)plat::endDialog(dialog, plat::button::Cancel);
          return 1;
        default:
          return 0;
      }
    }
    default:
      return 0;
  }
}

}  // namespace

int askOpenOrSave(std::string_view fileName) {
  int mode = kModeAsk;  // the save choice is preselected
  auto result = plat::runModalDialog(openOrSaveTemplate(fileName), nullptr, openOrSaveProc,
                                     reinterpret_cast<LPARAM>(&mode));
  // A choice made before Cancel is dropped: 0 stands for both a cancelled dialog and one that
  // could not be run.
  if (!result || *result != plat::button::Ok) return 0;
  return mode;
}

// Works on the host path because mkdtemp is a POSIX call, then hands the result back as a Windows
// path. The new folder is left to the caller to remove.
plat::Result<std::string> makeTemporaryFolder() {
  auto temp = plat::toHostPath(plat::tempPath());
  if (!temp) return plat::Error{temp.error()};
  std::string pattern = *temp;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += kTemporaryFolderPrefix;
  pattern += "XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy
  // of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return plat::Error{plat::windowsErrorFromErrno(errno)};
  return plat::toWindowsPath(buffer.data());
}

// Returns 0 for modes other than show and open, as there is nothing to do. Show uses the browser
// only with a site and without OpenDocument; for example, kModeShow with a null site falls through
// to the associated program, as kModeOpen does.
int showOrOpen(int mode, uint32_t option, plat::host::Site* site, const std::string& localPath) {
  const bool show = mode == kModeShow && (option & option::OpenDocument) == 0 && site;
  if (show) return site->navigate(localPath) ? 0 : kErrShowInBrowser;
  if (mode != kModeShow && mode != kModeOpen) return 0;
  plat::StartOptions start;
  start.show = plat::kShowNormal;
  auto opened = plat::shellExecute(localPath, {}, start);
  if (opened) return 0;
  // Only a missing association leads to the program chooser; any other failure is reported at
  // once.
  if (opened.error() != QZ_ERROR_NO_ASSOCIATION) return kErrOpenWithProgram;
  auto chooser =
      plat::startProcess({}, std::string(kOpenWithCommand) + plat::quoteArgument(localPath), start);
  // 0 means that the chooser was started, not that the user picked a program or that the file was
  // opened.
  return chooser ? 0 : kErrOpenWithProgram;
}

}  // namespace qz::filectl
