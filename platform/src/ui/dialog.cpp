// Dialogs on the opening thread, their controls and the user's actions; see qz/plat/dialog.h.
#include "qz/plat/dialog.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "qz/plat/secret.h"
#include "qz/plat/ui.h"
#include "ui/ui_internal.h"
#include "win/win_internal.h"

namespace qz::plat {
namespace detail {

// Platform-private messages of the dialog window, in the system range that Windows leaves
// unused (0x0390..0x039F). The dialog window's own procedure consumes them; dialog procedures
// never see them.
constexpr UINT kUserActionMessage = 0x0398;     // apply the next queued user action
constexpr UINT kControlChangedMessage = 0x0399;  // wParam: id of a control another thread changed
constexpr UINT kDialogWakeMessage = 0x039A;      // endDialog from anywhere: re-check the loop

// The class name Windows itself gives to dialog boxes.
constexpr const char* kDialogClassName = "#32770";

// What the dialog remembers of one control. styleBits holds the bits after controlClass has
// adjusted them, not those of the template, and isAuto and the radio group search depend on that.
struct ControlSlot {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  DWORD styleBits = 0;
  HWND window = nullptr;
};

// Shared state of one dialog. The fields above the mutex are set in openDialog before the window
// exists and are not changed afterwards. The mutex is not recursive, and dialogView and endDialog
// both take it, so release it before calling emit or the dialog procedure.
struct DialogState {
  int templateId = 0;
  bool awaitsUser = false;
  bool modal = false;
  HWND owner = nullptr;
  DialogProcedure procedure = nullptr;

  std::mutex mutex;  // guards everything below
  std::vector<ControlSlot> controls;
  // Set once WM_INITDIALOG has been handled. Until then control changes are not reported, and
  // neither is a close.
  bool opened = false;
  bool closedReported = false;
  // Set by endDialog or by WM_QUIT in the modal loop. The window may still exist, but queued user
  // actions are refused from then on.
  bool ended = false;
  INT_PTR result = 0;
  std::deque<UserAction> actions;
};

namespace {

bool isPassword(const ControlSlot& s) {
  return s.kind == ControlKind::Edit && (s.styleBits & style::Password) != 0;
}

// The plain types leave the check mark to the dialog procedure; the others are switched by
// pressButton before the click is reported.
bool isAuto(const ControlSlot& s) {
  DWORD type = s.styleBits & style::ButtonTypeMask;
  if (s.kind == ControlKind::CheckBox) return type != style::CheckBox;
  if (s.kind == ControlKind::RadioButton) return type != style::RadioButton;
  return false;
}

// Returns a copy, so the caller can use the slot after the lock is released.
std::optional<ControlSlot> slotOf(DialogState& state, int id) {
  std::lock_guard lock(state.mutex);
  for (const auto& s : state.controls)
    if (s.id == id) return s;
  return std::nullopt;
}

// The control's class and the style bits a template entry becomes.
std::pair<const char*, DWORD> controlClass(const ControlTemplate& c) {
  DWORD bits = c.styleBits | style::Child | style::Visible;
  switch (c.kind) {
    case ControlKind::Static: return {"Static", bits};
    case ControlKind::Edit: return {"Edit", bits};
    case ControlKind::Button: return {"Button", bits};
    case ControlKind::CheckBox:
      // A template has to ask for the plain type explicitly. Any other button type, including
      // none, becomes the automatic one; the radio button case below works the same way.
      if ((bits & style::ButtonTypeMask) != style::CheckBox)
        bits = (bits & ~style::ButtonTypeMask) | style::AutoCheckBox;
      return {"Button", bits};
    case ControlKind::RadioButton:
      if ((bits & style::ButtonTypeMask) != style::RadioButton)
        bits = (bits & ~style::ButtonTypeMask) | style::AutoRadioButton;
      return {"Button", bits};
  }
  return {"Static", bits};
}

// Calls the window procedure directly, so the command has been handled when this returns. The id
// travels as a 16-bit word beside the notification code.
LRESULT sendCommand(HWND dialog, int id, WORD code, HWND control) {
  WindowProcedure proc = procedureOf(dialog);
  if (!proc) return 0;
  return proc(dialog, msg::Command, makeWParam(static_cast<WORD>(id), code),
              reinterpret_cast<LPARAM>(control));
}

// Reports an event to the transcript and the provider. Runs on the dialog's thread.
void emit(HWND dialog, DialogEvent event, int changedId = 0, bool toProvider = true) {
  // Takes a fresh snapshot, which locks the state's mutex, so the caller must not hold it. If the
  // window is already gone, nothing is reported.
  auto view = dialogView(dialog);
  if (!view) return;
  nlohmann::json j = dialogJson(*view, event != DialogEvent::Changed);
  switch (event) {
    case DialogEvent::Opened: j["event"] = "dialog_opened"; break;
    case DialogEvent::Changed: {
      j["event"] = "dialog_changed";
      if (const ControlState* c = view->control(changedId)) j["control"] = controlJson(*c);
      break;
    }
    case DialogEvent::Closed:
      j["event"] = "dialog_closed";
      // A modeless dialog destroyed without endDialog has no result and is reported with 0.
      j["result"] = static_cast<int64_t>(view->result.value_or(0));
      break;
  }
  writeTranscript(std::move(j));
  if (!toProvider) return;
  // The provider answers through this object, whose calls only queue actions. They are applied
  // later, when the dialog's thread dispatches its messages, and not inside this call.
  DialogUser user(dialog);
  uiProvider()->dialogEvent(*view, event, user);
}

// Sends the closing event at most once, and only for a dialog that was opened. The flag is set
// under the lock, which is released before emit takes it again.
void reportClosed(HWND dialog, DialogState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.opened || state.closedReported) return;
    state.closedReported = true;
  }
  emit(dialog, DialogEvent::Closed);
}

// Auto check boxes toggle and auto radio buttons take the group's check before BN_CLICKED.
void pressButton(HWND dialog, DialogState& state, const ControlSlot& slot) {
  if (isAuto(slot) && slot.kind == ControlKind::CheckBox) {
    // Any state other than unchecked turns into unchecked.
    auto info = windowInfo(slot.window);
    (void)setCheckStateQuiet(slot.window, info && info->checkState ? check::Unchecked : check::Checked);
  } else if (isAuto(slot) && slot.kind == ControlKind::RadioButton) {
    // Works on a copy so that the lock is not held while the control windows are changed.
    std::vector<ControlSlot> controls;
    {
      std::lock_guard lock(state.mutex);
      controls = state.controls;
    }
    // A group runs from a control with the Group style up to the next one that has it, in template
    // order. With controls 10 (Group), 11, 12 and 13 (Group), pressing 12 gives at 2, first 0 and
    // end 3, so 10 and 11 are cleared and 13 is left alone.
    size_t at = 0;
    while (at < controls.size() && controls[at].id != slot.id) ++at;
    size_t first = at;
    while (first > 0 && !(controls[first].styleBits & style::Group)) --first;
    size_t end = at + 1;
    while (end < controls.size() && !(controls[end].styleBits & style::Group)) ++end;
    for (size_t i = first; i < end; ++i)
      if (controls[i].kind == ControlKind::RadioButton)
        (void)setCheckStateQuiet(controls[i].window, i == at ? check::Checked : check::Unchecked);
  }
  // Sent after the marks have changed, so a handler that reads the button sees the new state. A
  // plain check box or radio button gets only this command.
  sendCommand(dialog, slot.id, notify::ButtonClicked, slot.window);
}

const char* actionName(UserAction::Kind k) {
  switch (k) {
    case UserAction::Kind::Click: return "click";
    case UserAction::Kind::SetText: return "set_text";
    case UserAction::Kind::Check: return "check";
    case UserAction::Kind::Uncheck: return "uncheck";
    case UserAction::Kind::Close: return "close";
  }
  return "?";
}

// Why an action cannot be done, or empty.
std::string refusal(const UserAction& a, const std::optional<ControlSlot>& slot, bool ended) {
  // The order matters: an ended dialog refuses even Close, and Close needs no control. An empty
  // answer for any other action therefore means that the slot has a value, which applyNextAction
  // relies on when it dereferences it.
  if (ended) return "dialog ended";
  if (a.kind == UserAction::Kind::Close) return {};
  if (!slot) return "no such control";
  if (!isWindowEnabled(slot->window)) return "control disabled";
  switch (a.kind) {
    case UserAction::Kind::SetText:
      if (slot->kind != ControlKind::Edit) return "not an edit control";
      break;
    case UserAction::Kind::Check:
    case UserAction::Kind::Uncheck:
      if (slot->kind != ControlKind::CheckBox && slot->kind != ControlKind::RadioButton)
        return "not a check box or radio button";
      if (a.kind == UserAction::Kind::Uncheck && slot->kind == ControlKind::RadioButton)
        return "a radio button is cleared by choosing another";
      break;
    default:
      break;
  }
  return {};
}

// Handles one queued action per message. The action is taken out under the lock and carried out
// without it, because the dialog procedure may call endDialog, which locks the same mutex. A
// refused action is still written to the transcript, with the reason.
void applyNextAction(HWND dialog, DialogState& state) {
  UserAction a;
  bool ended = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.actions.empty()) return;
    a = std::move(state.actions.front());
    state.actions.pop_front();
    ended = state.ended;
  }
  auto slot = a.kind == UserAction::Kind::Close ? std::nullopt : slotOf(state, a.controlId);
  const bool secret = slot && isPassword(*slot);
  nlohmann::json j{{"event", "user_action"}, {"template", state.templateId}, {"action", actionName(a.kind)}};
  if (a.kind != UserAction::Kind::Close) j["control"] = a.controlId;
  // Text meant for a password field is replaced by the mask before it reaches the transcript.
  if (a.kind == UserAction::Kind::SetText) j["text"] = secret ? std::string(kMaskedSecret) : a.text;
  std::string why = refusal(a, slot, ended);
  if (!why.empty()) j["ignored"] = why;
  writeTranscript(std::move(j));

  if (why.empty()) {
    switch (a.kind) {
      case UserAction::Kind::Click:
        pressButton(dialog, state, *slot);
        break;
      case UserAction::Kind::SetText:
        (void)setWindowTextQuiet(slot->window, a.text);
        // The edit notification is sent explicitly, after the new text is in place, so the handler
        // can read it.
        sendCommand(dialog, slot->id, notify::EditChange, slot->window);
        break;
      case UserAction::Kind::Check:
      case UserAction::Kind::Uncheck: {
        auto info = windowInfo(slot->window);
        bool checked = info && info->checkState == check::Checked;
        // Pressed only when the state differs. Checking a box that is already checked is logged
        // but sends no click, since a click would toggle it off.
        if (checked != (a.kind == UserAction::Kind::Check)) pressButton(dialog, state, *slot);
        break;
      }
      case UserAction::Kind::Close:
        // The dialog window's procedure turns an unhandled WM_CLOSE into IDCANCEL.
        if (WindowProcedure proc = procedureOf(dialog)) proc(dialog, msg::Close, 0, 0);
        break;
    }
  }
  // Wipes this function's copy of the password once the control has received it; refused actions
  // come through here too.
  if (secret) secureWipe(a.text.data(), a.text.size());
}

LRESULT dialogWindowProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto state = dialogStateOf(dialog);
  if (!state) return 0;
  switch (message) {
    case msg::Create:
    case kDialogWakeMessage:
      // The wake message needs no work: its arrival makes getMessage return, and runModalDialog
      // then looks at ended again.
      return 0;
    case kUserActionMessage:
      applyNextAction(dialog, *state);
      return 0;
    case kControlChangedMessage: {
      std::lock_guard lock(state->mutex);
      // Checked again here because the dialog may have closed between the post and the delivery.
      // The lock ends with this block, before emit.
      if (!state->opened || state->closedReported) return 0;
    }
      emit(dialog, DialogEvent::Changed, static_cast<int>(wParam));
      return 0;
    case msg::Destroy: {
      // A modeless dialog closes here, while its controls still exist.
      INT_PTR r = state->procedure(dialog, message, wParam, lParam);
      // A modal dialog has normally reported its close before it is destroyed, and closedReported
      // then keeps this call from sending a second event.
      reportClosed(dialog, *state);
      return r;
    }
    default:
      break;
  }
  INT_PTR handled = state->procedure(dialog, message, wParam, lParam);
  // The Cancel command goes out even when the template has no Cancel button; the control handle is
  // then null.
  if (!handled && message == msg::Close) {
    // The default handling of the close box is the Cancel command.
    auto cancel = slotOf(*state, button::Cancel);
    sendCommand(dialog, button::Cancel, notify::ButtonClicked, cancel ? cancel->window : nullptr);
  }
  return handled;
}

// Creates the window, then its controls, then lets the dialog procedure initialise them, and only
// then reports the dialog as opened. Both the modal and the modeless entry points use it; modal
// only decides the initial visibility and how endDialog treats the window.
Result<HWND> openDialog(const DialogTemplate& t, HWND owner, DialogProcedure procedure,
                        LPARAM initParam, bool modal) {
  if (!procedure) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (owner != nullptr && !isWindow(owner)) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  auto state = std::make_shared<DialogState>();
  state->templateId = t.id;
  state->awaitsUser = t.awaitsUser;
  state->modal = modal;
  state->owner = owner;
  state->procedure = procedure;
  // A modal dialog starts visible. A modeless one starts without the Visible style, so showing it
  // is left to its creator.
  WindowSpec spec{kDialogClassName, t.title, modal ? style::Visible : 0, nullptr, 0, 0};
  auto created = createWindowWithProcedure(spec, &dialogWindowProcedure, state);
  if (!created) return created;
  HWND dialog = *created;
  for (const auto& c : t.controls) {
    auto [className, bits] = controlClass(c);
    auto control = createWindowWithProcedure(
        WindowSpec{className, c.text, bits, dialog, c.id, 0}, &defaultWindowProcedure, nullptr);
    // One failed control undoes the whole dialog. opened is still false at this point, so no
    // closing event is reported for it.
    if (!control) {
      (void)destroyWindow(dialog);
      return control;
    }
    std::lock_guard lock(state->mutex);
    state->controls.push_back(ControlSlot{c.id, c.kind, bits, *control});
  }
  // The first control of the template goes along as wParam of WM_INITDIALOG, or null when the
  // dialog has no controls.
  HWND first = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (!state->controls.empty()) first = state->controls.front().window;
  }
  sendMessage(dialog, msg::InitDialog, reinterpret_cast<WPARAM>(first), initParam);
  bool endedInInit = false;
  {
    std::lock_guard lock(state->mutex);
    // Set only after initialisation, so values filled in there appear in the opening snapshot
    // instead of as separate change events.
    state->opened = true;
    endedInInit = state->ended;
  }
  // A dialog its own initialisation ended was never shown: nothing for the user to answer.
  emit(dialog, DialogEvent::Opened, 0, !endedInInit);
  return dialog;
}

}  // namespace

// Reports a change made to a control by code. Controls without a parent, parents that are not
// dialogs, and dialogs not yet opened or already closed are passed over in silence.
void controlChanged(HWND control) {
  auto info = windowInfo(control);
  if (!info || !info->parent) return;
  auto state = dialogStateOf(info->parent);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (!state->opened || state->closedReported) return;
  }
  auto dialog = windowInfo(info->parent);
  if (!dialog) return;
  if (dialog->threadId == currentThreadId()) {
    emit(info->parent, DialogEvent::Changed, info->controlId);
  } else {
    // Events reach the provider on the dialog's own thread.
    (void)postMessage(info->parent, kControlChangedMessage, static_cast<WPARAM>(info->controlId), 0);
  }
}

}  // namespace detail

const ControlState* DialogView::control(int id) const {
  for (const auto& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Builds a snapshot from the dialog state and the window records. The control list is copied under
// the lock and the windows are queried after it, so values may come from slightly different
// moments when another thread changes them.
Result<DialogView> dialogView(HWND dialog) {
  auto state = detail::dialogStateOf(dialog);
  auto info = detail::windowInfo(dialog);
  if (!state || !info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  DialogView v;
  v.window = dialog;
  v.title = info->title;
  v.visible = info->visible;
  v.threadId = info->threadId;
  std::vector<detail::ControlSlot> slots;
  {
    std::lock_guard lock(state->mutex);
    v.templateId = state->templateId;
    v.modal = state->modal;
    v.awaitsUser = state->awaitsUser;
    // The result stays unset while the dialog is running, which tells a running dialog from one
    // that ended with 0.
    if (state->ended) v.result = state->result;
    slots = state->controls;
  }
  for (const auto& s : slots) {
    auto c = detail::windowInfo(s.window);
    // A control whose window is already gone is left out of the view.
    if (!c) continue;
    v.controls.push_back(ControlState{s.id, s.kind, c->title, c->checkState == check::Checked,
                                      c->enabled, detail::isPassword(s)});
  }
  return v;
}

// Runs a message loop on the calling thread until the dialog ends. Messages for other windows of
// the thread are dispatched here as well, so their handlers can run before this returns.
Result<INT_PTR> runModalDialog(const DialogTemplate& dialogTemplate, HWND owner,
                               DialogProcedure procedure, LPARAM initParam) {
  auto opened = detail::openDialog(dialogTemplate, owner, procedure, initParam, true);
  if (!opened) return Error{opened.error()};
  HWND dialog = *opened;
  auto state = detail::dialogStateOf(dialog);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Tested before waiting, so a dialog that ended itself during initialisation returns without
      // needing a message.
      if (state->ended) break;
    }
    Message m;
    if (getMessage(m) == 0) {
      // WM_QUIT ends the dialog and is posted again for the thread's outer loop.
      postQuitMessage(static_cast<int>(m.wParam));
      std::lock_guard lock(state->mutex);
      // A result set by endDialog in the meantime is kept; only a dialog still running gets 0.
      if (!state->ended) {
        state->ended = true;
        state->result = 0;
      }
      break;
    }
    dispatchMessage(m);
  }
  // Reported before destroyWindow, so that the closing snapshot still contains the controls and
  // their values.
  detail::reportClosed(dialog, *state);
  INT_PTR result = 0;
  {
    std::lock_guard lock(state->mutex);
    result = state->result;
  }
  (void)destroyWindow(dialog);
  return result;
}

Result<HWND> createModelessDialog(const DialogTemplate& dialogTemplate, HWND owner,
                                  DialogProcedure procedure, LPARAM initParam) {
  return detail::openDialog(dialogTemplate, owner, procedure, initParam, false);
}

// Only records the result and wakes the loop; it destroys nothing. Called again before the result
// is read, it replaces the earlier value. A modal window is destroyed by runModalDialog, while a
// modeless one is merely hidden and must be destroyed by its owner.
Status endDialog(HWND dialog, INT_PTR result) {
  auto state = detail::dialogStateOf(dialog);
  if (!state) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  bool modal = false;
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->result = result;
    modal = state->modal;
  }
  if (!modal) (void)detail::setVisible(dialog, false);
  (void)postMessage(dialog, detail::kDialogWakeMessage, 0, 0);
  return Done{};
}

Result<HWND> dialogItem(HWND dialog, int id) {
  auto info = detail::windowInfo(dialog);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // Searches direct children only and returns the first one with the id, so with duplicate ids the
  // later ones cannot be reached this way.
  for (HWND child : info->children) {
    auto c = detail::windowInfo(child);
    if (c && c->controlId == id) return child;
  }
  return Error{QZ_ERROR_CONTROL_ID_NOT_FOUND};
}

Status setDialogItemText(HWND dialog, int id, std::string_view text) {
  auto item = dialogItem(dialog, id);
  if (!item) return Error{item.error()};
  return setWindowText(*item, text);
}

Result<std::string> dialogItemText(HWND dialog, int id) {
  auto item = dialogItem(dialog, id);
  if (!item) return Error{item.error()};
  return windowText(*item);
}

Status checkDialogButton(HWND dialog, int id, UINT state) {
  auto item = dialogItem(dialog, id);
  if (!item) return Error{item.error()};
  auto info = detail::windowInfo(*item);
  // Setting the state a button already has is a success without a change event.
  if (info && info->checkState == state) return Done{};
  auto done = detail::setCheckStateQuiet(*item, state);
  if (!done) return done;
  detail::controlChanged(*item);
  return Done{};
}

Result<UINT> dialogButtonState(HWND dialog, int id) {
  auto item = dialogItem(dialog, id);
  if (!item) return Error{item.error()};
  auto info = detail::windowInfo(*item);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->checkState;
}

Status checkRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
  auto info = detail::windowInfo(dialog);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  for (HWND child : info->children) {
    auto c = detail::windowInfo(child);
    if (!c || c->controlId < firstId || c->controlId > lastId) continue;
    // The group is given by the id range, not by the Group style that pressButton uses. With 10 to
    // 12 and checkId 11, button 11 is checked and 10 and 12 are cleared. A checkId outside the
    // range clears the whole range.
    UINT want = c->controlId == checkId ? check::Checked : check::Unchecked;
    // Only buttons that really change produce an event.
    if (c->checkState == want) continue;
    (void)detail::setCheckStateQuiet(child, want);
    detail::controlChanged(child);
  }
  return Done{};
}

Status enableDialogItem(HWND dialog, int id, bool enable) {
  auto item = dialogItem(dialog, id);
  if (!item) return Error{item.error()};
  auto was = enableWindow(*item, enable);
  if (!was) return Error{was.error()};
  return Done{};
}

namespace {
Status queueAction(HWND dialog, UserAction action) {
  auto state = detail::dialogStateOf(dialog);
  if (!state) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  {
    std::lock_guard lock(state->mutex);
    // Queued before the message is posted, because the dialog's thread may handle the message at
    // once and would find an empty queue. One message per action keeps the actions in order.
    state->actions.push_back(std::move(action));
  }
  return postMessage(dialog, detail::kUserActionMessage, 0, 0);
}
}  // namespace

// Success from these calls means that the action was queued, not that it was carried out. A
// refusal, such as a disabled control, shows up only in the transcript.
Status DialogUser::click(int id) { return queueAction(dialog_, UserAction::click(id)); }
Status DialogUser::setText(int id, std::string text) {
  return queueAction(dialog_, UserAction::setText(id, std::move(text)));
}
Status DialogUser::setCheck(int id, bool checked) {
  return queueAction(dialog_, checked ? UserAction::check(id) : UserAction::uncheck(id));
}
Status DialogUser::close() { return queueAction(dialog_, UserAction::close()); }

}  // namespace qz::plat
