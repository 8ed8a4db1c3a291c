// The frame Sesmond's own windows run in (internal to the core): one dialog procedure that hands
// WM_INITDIALOG and WM_COMMAND to a WindowModel, the window-open flag held while the dialog runs,
// and small helpers for language texts and message boxes.
//
// Return contract: runWindowModel gives the dialog's end result, or nothing when the dialog could
// not be shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/dialog.h"
#include "qz/plat/wintypes.h"
#include "qz/sesmond/windows.h"

namespace qz::sesmond::detail {

class WindowModel {
 public:
  virtual ~WindowModel() = default;
  virtual void onInit(HWND dialog) { (void)dialog; }
  // true when the command was handled; an unhandled IDCANCEL (2) ends the dialog with 2.
  virtual bool onCommand(HWND dialog, int id) = 0;
};

// Runs the template modally with the model; the claim learns the dialog once it exists.
std::optional<INT_PTR> runWindowModel(const qz::plat::DialogTemplate& dialogTemplate, HWND owner,
                                      WindowModel& model, WindowFlags::Claim& claim);

// A language text (UTF-8), or empty.
std::string text(int id);

// A message box owned by the dialog, with a language text and caption.
int showMessage(HWND owner, int textId, std::string_view caption, UINT flags);

// Whether a check box or radio button is checked.
bool isChecked(HWND dialog, int id);

}  // namespace qz::sesmond::detail
