// The UI core: the process's UiProvider, message boxes, the rule engine and the transcript.
//
// Every message box, dialog, popup menu and tray change of the process goes through one
// UiProvider, which plays the user (and later draws the screen). It is chosen by QZ_UI when first
// needed:
//   headless        (default) message boxes answer their default button; dialogs that await the
//                   user are cancelled right after initialisation, others run until their code
//                   ends them; popup menus are dismissed; tray changes are only recorded
//   strict          like headless, but any message box, dialog or popup menu without a matching
//                   rule fails the process: the message goes to stderr and the process aborts
//                   (tray changes are notifications and never fail)
//   script:FILE     JSON Lines rules (docs/ui-scripting.md); events without a rule as headless
//   strict:FILE     the rules of FILE, and strict for everything else
// Tests replace the provider through setUiProvider, with rules built in C++ (UiScript), and
// capture strict failures with setStrictFailureHandler instead of aborting.
//
// The transcript: when QZ_UI_LOG names a file, every UI event is appended to it as one JSON
// object per line (UTF-8; invalid bytes become U+FFFD). It never holds a secret: the text of a
// password control (style::Password) is written as "***", in every event and user action.
// The platform, not the provider, writes it, so every provider leaves the same record.
//
// Texts given to the UI core are UTF-8. Ownership: the provider is shared (std::shared_ptr) and
// stays alive while a call into it runs, even if a test replaces it meanwhile.
#pragma once

#include <utility>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/dialog.h"
#include "qz/plat/menu.h"
#include "qz/plat/result.h"
#include "qz/plat/tray.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Button ids: message box answers and the standard dialog buttons, as values.
namespace button {
inline constexpr int Ok = 1;        // IDOK
inline constexpr int Cancel = 2;    // IDCANCEL
inline constexpr int Abort = 3;     // IDABORT
inline constexpr int Retry = 4;     // IDRETRY
inline constexpr int Ignore = 5;    // IDIGNORE
inline constexpr int Yes = 6;       // IDYES
inline constexpr int No = 7;        // IDNO
inline constexpr int TryAgain = 10;  // IDTRYAGAIN
inline constexpr int Continue = 11;  // IDCONTINUE
}  // namespace button

// Message box flags (uType), as values.
namespace msgbox {
inline constexpr UINT Ok = 0x0;                  // MB_OK
inline constexpr UINT OkCancel = 0x1;            // MB_OKCANCEL
inline constexpr UINT AbortRetryIgnore = 0x2;    // MB_ABORTRETRYIGNORE
inline constexpr UINT YesNoCancel = 0x3;         // MB_YESNOCANCEL
inline constexpr UINT YesNo = 0x4;               // MB_YESNO
inline constexpr UINT RetryCancel = 0x5;         // MB_RETRYCANCEL
inline constexpr UINT CancelTryContinue = 0x6;   // MB_CANCELTRYCONTINUE
inline constexpr UINT TypeMask = 0xF;            // MB_TYPEMASK
inline constexpr UINT IconError = 0x10;          // MB_ICONHAND / MB_ICONERROR
inline constexpr UINT IconQuestion = 0x20;       // MB_ICONQUESTION
inline constexpr UINT IconWarning = 0x30;        // MB_ICONEXCLAMATION
inline constexpr UINT IconInformation = 0x40;    // MB_ICONASTERISK
inline constexpr UINT DefaultButton1 = 0x000;    // MB_DEFBUTTON1
inline constexpr UINT DefaultButton2 = 0x100;    // MB_DEFBUTTON2
inline constexpr UINT DefaultButton3 = 0x200;    // MB_DEFBUTTON3
inline constexpr UINT DefaultButtonMask = 0xF00;  // MB_DEFMASK
inline constexpr UINT SystemModal = 0x1000;      // MB_SYSTEMMODAL
inline constexpr UINT TaskModal = 0x2000;        // MB_TASKMODAL
inline constexpr UINT SetForeground = 0x10000;   // MB_SETFOREGROUND
inline constexpr UINT TopMost = 0x40000;         // MB_TOPMOST
}  // namespace msgbox

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT flags = 0;
};

// The buttons a message box of these flags shows, in order, and the one that is the default.
std::vector<int> messageBoxButtons(UINT flags);
int messageBoxDefaultButton(UINT flags);

// MessageBoxA: asks the provider on the calling thread; the answer is one of the box's buttons.
// Written to the transcript with caption, text, flags and answer.
int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags);

enum class DialogEvent { Opened, Changed, Closed };

// The user, as the platform sees it. Called on the thread of the message box, dialog, menu or
// tray change. Message boxes: return one of the box's buttons. Dialogs: called after
// WM_INITDIALOG (Opened), after the program changed a control (Changed) and after endDialog
// (Closed); the provider acts only through `user`. Popup menus (menu.h): return the command id
// the user picks, 0 to dismiss; the default dismisses. Tray changes (tray.h): told after each
// change; the provider acts only by posting what a click would post; the default does nothing.
// Credentials, consent and activation join this interface with the facilities that need them.
class UiProvider {
 public:
  virtual ~UiProvider() = default;
  virtual int messageBox(const MessageBoxRequest& request) = 0;
  virtual void dialogEvent(const DialogView& dialog, DialogEvent event, DialogUser& user) = 0;
  virtual int popupMenu(const MenuView& /*menu*/, HWND /*owner*/) { return 0; }
  virtual void trayEvent(const TrayEvent& /*event*/) {}
};

// ---- Rules: the same engine for script:FILE and for tests in C++ ----

// A message box rule: every given field must match; `answer` is the button to press.
// "times" limits how often the rule applies (0: without limit); later rules then match.
struct MessageBoxRule {
  std::optional<std::string> caption;     // equal
  std::optional<std::string> captionHas;  // substring
  std::optional<std::string> text;
  std::optional<std::string> textHas;
  int answer = button::Ok;
  int times = 0;
};

// A condition on a dialog's controls; all conditions of a rule must hold.
struct DialogCondition {
  enum class Test { TextIs, TextHas, Checked, Unchecked, Enabled, Disabled };
  int controlId = 0;
  Test test = Test::TextHas;
  std::string text;
  static DialogCondition textIs(int id, std::string t) { return {id, Test::TextIs, std::move(t)}; }
  static DialogCondition textHas(int id, std::string t) { return {id, Test::TextHas, std::move(t)}; }
  static DialogCondition checked(int id) { return {id, Test::Checked, {}}; }
  static DialogCondition unchecked(int id) { return {id, Test::Unchecked, {}}; }
  static DialogCondition enabled(int id) { return {id, Test::Enabled, {}}; }
  static DialogCondition disabled(int id) { return {id, Test::Disabled, {}}; }
};

// One user action of a dialog rule.
struct UserAction {
  enum class Kind { Click, SetText, Check, Uncheck, Close };
  Kind kind = Kind::Click;
  int controlId = 0;
  std::string text;  // SetText
  static UserAction click(int id) { return {Kind::Click, id, {}}; }
  static UserAction setText(int id, std::string t) { return {Kind::SetText, id, std::move(t)}; }
  static UserAction check(int id) { return {Kind::Check, id, {}}; }
  static UserAction uncheck(int id) { return {Kind::Uncheck, id, {}}; }
  static UserAction close() { return {Kind::Close, 0, {}}; }
};

// A dialog rule: the dialog is named by template id and/or a title substring. The rule covers
// the dialog (so strict accepts it) as soon as it opens; its actions run once per dialog, at the
// first event (opening or a change) at which every condition holds.
struct DialogRule {
  std::optional<int> templateId;
  std::optional<std::string> titleHas;
  std::vector<DialogCondition> when;
  std::vector<UserAction> actions;
  int times = 0;  // dialogs the rule acts on at most (0: without limit)
};

// One user action on a tray icon, named by the icon's id. A click posts the icon's callback
// message to its window (wParam = id, lParam = the mouse message): RightClick WM_RBUTTONDOWN,
// WM_RBUTTONUP; DoubleClick WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP. Menu
// queues `id` as the answer to the next popup menu the process shows (used once).
struct TrayAction {
  enum class Kind { RightClick, DoubleClick, Menu };
  Kind kind = Kind::RightClick;
  UINT id = 0;
  static TrayAction rightClick(UINT icon) { return {Kind::RightClick, icon}; }
  static TrayAction doubleClick(UINT icon) { return {Kind::DoubleClick, icon}; }
  static TrayAction menu(UINT answer) { return {Kind::Menu, answer}; }
};

// A tray rule: matches tray changes of this action (nim::Add by default) and, when given, icon
// id; its actions run, in order, right after the change. The first matching rule acts.
struct TrayRule {
  DWORD action = nim::Add;
  std::optional<UINT> id;
  std::vector<TrayAction> actions;
  int times = 0;  // changes the rule acts on at most (0: without limit)
};

// A popup menu rule: every given condition must hold (an item with this command id, an item
// whose text contains this); `answer` is the command to pick, 0 dismisses the menu. An answer
// queued by a tray rule is taken before any menu rule.
struct MenuRule {
  std::optional<UINT> hasItem;
  std::optional<std::string> itemTextHas;
  UINT answer = 0;
  int times = 0;
};

// An ordered list of rules; the first rule that matches wins.
class UiScript {
 public:
  UiScript& add(MessageBoxRule rule);
  UiScript& add(DialogRule rule);
  UiScript& add(TrayRule rule);
  UiScript& add(MenuRule rule);

  // Reads JSON Lines rules (blank lines and lines starting with "#" are skipped). Errors:
  // ERROR_INVALID_DATA, with the line number and the reason in *why.
  static Result<UiScript> parse(std::string_view jsonLines, std::string* why = nullptr);
  // Reads a rule file given as a host path. ERROR_FILE_NOT_FOUND, or as parse.
  static Result<UiScript> load(const std::string& hostPath, std::string* why = nullptr);

  const std::vector<MessageBoxRule>& messageBoxRules() const { return messageBoxRules_; }
  const std::vector<DialogRule>& dialogRules() const { return dialogRules_; }
  const std::vector<TrayRule>& trayRules() const { return trayRules_; }
  const std::vector<MenuRule>& menuRules() const { return menuRules_; }

 private:
  std::vector<MessageBoxRule> messageBoxRules_;
  std::vector<DialogRule> dialogRules_;
  std::vector<TrayRule> trayRules_;
  std::vector<MenuRule> menuRules_;
};

// What happens to a UI event that no rule matches.
enum class Unmatched { Headless, Fail };

// The built-in providers.
std::shared_ptr<UiProvider> makeHeadlessProvider();
std::shared_ptr<UiProvider> makeScriptedProvider(UiScript script, Unmatched unmatched);

// The process's provider: the one set by setUiProvider, else the one QZ_UI names (created on
// first use). A QZ_UI that cannot be used (unknown value, unreadable script) is a strict
// failure: the process must not run with a UI nobody intended.
std::shared_ptr<UiProvider> uiProvider();

// Replaces the provider (nullptr: back to QZ_UI, read again at the next use). The transcript
// file name (QZ_UI_LOG) is read again as well.
void setUiProvider(std::shared_ptr<UiProvider> provider);

// Strict failures: the handler gets the message; without a handler it goes to stderr and the
// process aborts. When a handler returns, the event goes on as headless. Returns the old one.
using StrictFailureHandler = std::function<void(const std::string& message)>;
StrictFailureHandler setStrictFailureHandler(StrictFailureHandler handler);

// Reports a strict failure (used by providers; writes a "strict_failure" transcript event).
void reportStrictFailure(const std::string& message);

// Records an event that is not a message box or a dialog (a screen-lock call, say) as one
// transcript line {"event": event, <name>: <value>...}. Callers never pass secrets here.
void recordUiEvent(std::string_view event,
                   const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace qz::plat
