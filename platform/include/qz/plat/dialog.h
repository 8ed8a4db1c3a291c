// Dialogs: templates, modal and modeless dialogs, control operations, and the user's hand.
//
// A dialog runs on the thread that opens it, as Windows dialog code does: runModalDialog calls
// the dialog procedure with WM_INITDIALOG and then runs a nested message loop on that thread
// (sent messages, posted messages for any window of the thread, private messages, timers) until
// endDialog. The controls are child windows ("Button", "Edit", "Static") with the template's ids.
//
// The user is played by the process's UiProvider (ui.h). It acts only through DialogUser, whose
// actions become messages in the dialog thread's queue, so the dialog code sees exactly what a
// person would cause: click -> WM_COMMAND(BN_CLICKED) (auto check boxes and radio buttons change
// state first), set text -> new text + WM_COMMAND(EN_CHANGE), set check, close -> WM_CLOSE, whose
// default handling is WM_COMMAND(IDCANCEL). Changes made by the program itself notify no
// WM_COMMAND; they are reported to the provider (and the transcript) as "changed" events.
//
// The platform owns the dialog and its controls; the handle is valid until the modal call
// returns, or until destroyWindow for a modeless dialog. A template is copied when the dialog
// opens. Return contract: as window.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/window.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

enum class ControlKind { Static, Edit, Button, CheckBox, RadioButton };

// One control of a template: the system's id, the kind, the initial text and the style bits
// (style::Password, style::Group, style::Disabled, style::AutoCheckBox ...). Check boxes and
// radio buttons are "auto" ones unless their style says BS_CHECKBOX / BS_RADIOBUTTON.
struct ControlTemplate {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  std::string text;
  DWORD styleBits = 0;
};

// A dialog resource (DLGTEMPLATE) with the one mark the platform adds: a dialog that "awaits the
// user" (settings, session list, certificate manager ...) is cancelled by the headless provider
// right after its initialisation; other dialogs run until their own code ends them.
struct DialogTemplate {
  int id = 0;
  std::string title;
  std::vector<ControlTemplate> controls;
  bool awaitsUser = false;
};

// DLGPROC: TRUE when the message was handled.
using DialogProcedure = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// DialogBoxParamA: opens the dialog, sends WM_INITDIALOG (wParam = first control, lParam =
// initParam) and runs the nested loop on the calling thread until endDialog; returns its result.
// A WM_QUIT met by the loop ends the dialog with 0 and is posted again for the outer loop, as
// Windows does. Thread messages (window nullptr) that arrive meanwhile are dropped, as in any
// Windows modal loop. Errors: ERROR_INVALID_PARAMETER (no procedure), ERROR_INVALID_WINDOW_HANDLE
// (owner).
Result<INT_PTR> runModalDialog(const DialogTemplate& dialogTemplate, HWND owner,
                               DialogProcedure procedure, LPARAM initParam = 0);

// CreateDialogParamA: a hidden modeless dialog on the calling thread; WM_INITDIALOG runs before
// this returns. The thread's own loop dispatches its messages; destroyWindow ends it.
Result<HWND> createModelessDialog(const DialogTemplate& dialogTemplate, HWND owner,
                                  DialogProcedure procedure, LPARAM initParam = 0);

// EndDialog: marks the dialog ended with `result`; a modal loop returns once the current message
// is handled. Any thread may call it. ERROR_INVALID_WINDOW_HANDLE when not a dialog.
Status endDialog(HWND dialog, INT_PTR result);

// GetDlgItem. ERROR_CONTROL_ID_NOT_FOUND.
Result<HWND> dialogItem(HWND dialog, int id);

// SetDlgItemTextA / GetDlgItemTextA.
Status setDialogItemText(HWND dialog, int id, std::string_view text);
Result<std::string> dialogItemText(HWND dialog, int id);

// Button states, as values.
namespace check {
inline constexpr UINT Unchecked = 0;  // BST_UNCHECKED
inline constexpr UINT Checked = 1;    // BST_CHECKED
}  // namespace check

// CheckDlgButton / IsDlgButtonChecked (check boxes and radio buttons).
Status checkDialogButton(HWND dialog, int id, UINT state);
Result<UINT> dialogButtonState(HWND dialog, int id);

// CheckRadioButton: checks `checkId` and clears the other buttons with ids first..last.
Status checkRadioButton(HWND dialog, int firstId, int lastId, int checkId);

// EnableWindow(GetDlgItem(dialog, id), enable).
Status enableDialogItem(HWND dialog, int id, bool enable);

// What a provider (or a test) sees of a dialog at one moment. Texts are the real ones, password
// fields included: the transcript, not the view, hides them.
struct ControlState {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  std::string text;
  bool checked = false;
  bool enabled = true;
  bool password = false;
};
struct DialogView {
  HWND window = nullptr;
  int templateId = 0;
  std::string title;
  bool modal = false;
  bool visible = false;
  bool awaitsUser = false;
  DWORD threadId = 0;                // the thread the dialog runs on
  std::optional<INT_PTR> result;     // set once endDialog was called
  std::vector<ControlState> controls;
  const ControlState* control(int id) const;
};

// A snapshot of a dialog of this process. ERROR_INVALID_WINDOW_HANDLE when not a dialog.
Result<DialogView> dialogView(HWND dialog);

// The user's hand on one dialog. Each action is queued for the dialog and a message is posted
// to its thread; it takes effect when the dialog's loop dispatches it. Any thread may act.
// An action on a missing or disabled control is dropped when it is dispatched (and written to
// the transcript as ignored), as a click on a greyed button does nothing.
// Errors: ERROR_INVALID_WINDOW_HANDLE when the dialog is gone.
class DialogUser {
 public:
  explicit DialogUser(HWND dialog) : dialog_(dialog) {}
  Status click(int id);
  Status setText(int id, std::string text);  // edit controls
  Status setCheck(int id, bool checked);     // a click when the state differs
  Status close();                            // the window's close box

 private:
  HWND dialog_;
};

}  // namespace qz::plat
