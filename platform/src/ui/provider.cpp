// The process's UI provider, the built-in providers, strict failures, message boxes and the
// transcript; see qz/plat/ui.h.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "qz/plat/ui.h"
#include "ui/ui_internal.h"
#include "win/win_internal.h"

namespace qz::plat {
namespace detail {
namespace {

// Process-wide state, reached through uiState() and guarded by its one mutex. That mutex is not
// recursive, so code below copies the provider or the handler out and calls it only after the lock
// is released.
struct UiState {
  std::mutex mutex;
  std::shared_ptr<UiProvider> provider;
  // False means QZ_UI_LOG has to be read again. transcriptPath() sets it and setUiProvider()
  // clears it.
  bool transcriptRead = false;
  std::string transcriptPath;  // empty: no transcript
  StrictFailureHandler strictHandler;
};

// A function-local static is built on first use, so callers running during static initialisation
// of other units still find it constructed.
UiState& uiState() {
  static UiState s;
  return s;
}

// Kept apart from the UiState mutex, so file output does not hold up threads that only want the
// provider or the handler.
std::mutex& transcriptWriteMutex() {
  static std::mutex m;
  return m;
}

// Reads QZ_UI_LOG once and caches it, so a later change of the variable has no effect until
// setUiProvider() clears the flag. Returns a copy, because the cached string may be replaced once
// the lock is gone.
std::string transcriptPath() {
  auto& s = uiState();
  std::lock_guard lock(s.mutex);
  if (!s.transcriptRead) {
    const char* v = std::getenv("QZ_UI_LOG");
    s.transcriptPath = v ? v : "";
    s.transcriptRead = true;
  }
  return s.transcriptPath;
}

// A missing needle sets no condition. An empty needle also matches every text, as find("") gives
// 0.
bool contains(const std::string& haystack, const std::optional<std::string>& needle) {
  return !needle || haystack.find(*needle) != std::string::npos;
}
// A missing expectation matches everything, but an empty one matches only an empty value, unlike
// in contains().
bool equals(const std::string& value, const std::optional<std::string>& expected) {
  return !expected || value == *expected;
}

bool isButtonOf(UINT flags, int answer) {
  auto buttons = messageBoxButtons(flags);
  return std::find(buttons.begin(), buttons.end(), answer) != buttons.end();
}

std::string describeBox(const MessageBoxRequest& r) {
  return "caption \"" + r.caption + "\", text \"" + r.text + "\"";
}

// headless: the default button; dialogs that await the user are cancelled after opening.
class HeadlessProvider : public UiProvider {
 public:
  int messageBox(const MessageBoxRequest& request) override {
    return messageBoxDefaultButton(request.flags);
  }
  void dialogEvent(const DialogView& dialog, DialogEvent event, DialogUser& user) override {
    // Only the opening is answered. Dialogs that do not await the user are left to the program,
    // and the result of close() is not needed.
    if (event == DialogEvent::Opened && dialog.awaitsUser) (void)user.close();
  }
};

// A control that the dialog lacks fails every test, the negative ones too: Unchecked on an unknown
// id is false, not true. Text is compared as the control holds it, since masking of passwords
// happens only in controlJson().
bool conditionHolds(const DialogView& d, const DialogCondition& c) {
  const ControlState* ctl = d.control(c.controlId);
  if (!ctl) return false;
  switch (c.test) {
    case DialogCondition::Test::TextIs: return ctl->text == c.text;
    case DialogCondition::Test::TextHas: return ctl->text.find(c.text) != std::string::npos;
    case DialogCondition::Test::Checked: return ctl->checked;
    case DialogCondition::Test::Unchecked: return !ctl->checked;
    case DialogCondition::Test::Enabled: return ctl->enabled;
    case DialogCondition::Test::Disabled: return !ctl->enabled;
  }
  return false;
}

// Results are dropped on purpose of the flow: an action that is refused does not stop the ones
// after it in the rule.
void perform(const UserAction& a, DialogUser& user) {
  switch (a.kind) {
    case UserAction::Kind::Click: (void)user.click(a.controlId); break;
    case UserAction::Kind::SetText: (void)user.setText(a.controlId, a.text); break;
    case UserAction::Kind::Check: (void)user.setCheck(a.controlId, true); break;
    case UserAction::Kind::Uncheck: (void)user.setCheck(a.controlId, false); break;
    case UserAction::Kind::Close: (void)user.close(); break;
  }
}

// Menu answers a tray rule may queue ahead of the menus that take them.
constexpr size_t kMaxQueuedMenuAnswers = 64;

// Searches depth first through submenus. A separator's own text is not considered.
bool anyItemTextHas(const std::vector<MenuItemView>& items, const std::string& needle) {
  return std::any_of(items.begin(), items.end(), [&](const MenuItemView& item) {
    return (!item.separator && item.text.find(needle) != std::string::npos) ||
           anyItemTextHas(item.items, needle);
  });
}

// Both criteria must hold where given; a rule with neither matches every menu. Both look at the
// menu as it is shown, so the order of rules decides between several that match.
bool menuRuleMatches(const MenuRule& r, const MenuView& menu) {
  if (r.hasItem && !menu.find(*r.hasItem)) return false;
  return !r.itemTextHas || anyItemTextHas(menu.items, *r.itemTextHas);
}

const char* trayActionName(TrayAction::Kind kind) {
  switch (kind) {
    case TrayAction::Kind::RightClick: return "right_click";
    case TrayAction::Kind::DoubleClick: return "double_click";
    case TrayAction::Kind::Menu: return "menu";
  }
  return "menu";
}

// A click on a tray icon: the mouse messages, as the shell posts them to the icon's window.
// Returns why it was ignored, or an empty text.
std::string clickIcon(const TrayAction& a, const TrayEvent& event) {
  // The icon carried by the event is used when its id fits, except on Delete, where that icon is
  // going away. Otherwise the first icon with this id in trayIcons() is taken, so a rule for one
  // icon can click another.
  std::optional<NotifyIconData> icon;
  if (event.action != nim::Delete && event.icon.id == a.id) icon = event.icon;
  if (!icon) {
    for (const auto& i : trayIcons())
      if (i.id == a.id) {
        icon = i;
        break;
      }
  }
  if (!icon) return "no tray icon has this id";
  // Without the Message flag the callbackMessage field carries no valid value, so there is nothing
  // to post.
  if (!(icon->flags & nif::Message)) return "the icon has no callback message";
  static constexpr UINT kRightClick[] = {msg::RButtonDown, msg::RButtonUp};
  // The order Windows uses for a double click: the second press arrives as LButtonDblClk instead
  // of another LButtonDown, and each press has its own release.
  static constexpr UINT kDoubleClick[] = {msg::LButtonDown, msg::LButtonUp, msg::LButtonDblClk,
                                          msg::LButtonUp};
  const bool right = a.kind == TrayAction::Kind::RightClick;
  // Every kind but RightClick gets the double click sequence; trayEvent() handles Menu itself and
  // never passes it here.
  const UINT* mouse = right ? kRightClick : kDoubleClick;
  const size_t count = right ? std::size(kRightClick) : std::size(kDoubleClick);
  for (size_t i = 0; i < count; ++i) {
    // The icon id travels as WPARAM and the mouse message as LPARAM. A failed post ends the
    // sequence, but messages posted before it stay in the queue.
    if (!postMessage(icon->window, icon->callbackMessage, icon->id, static_cast<LPARAM>(mouse[i])))
      return "the icon's window is gone";
  }
  return {};
}

// The rule engine behind script:FILE, strict and the C++ builder.
class ScriptedProvider : public UiProvider {
 public:
  // The counters are sized from the member script_, not from the parameter, which has been moved
  // from by then. This needs script_ to stay declared before the counter vectors, since members
  // are initialised in declaration order.
  ScriptedProvider(UiScript script, Unmatched unmatched)
      : script_(std::move(script)), unmatched_(unmatched),
        boxUses_(script_.messageBoxRules().size(), 0),
        dialogUses_(script_.dialogRules().size(), 0),
        trayUses_(script_.trayRules().size(), 0),
        menuUses_(script_.menuRules().size(), 0) {}

  // A queued tray answer wins over all menu rules and is returned without checking that this menu
  // has such an item. After that the first matching rule answers, and 0 stands for no choice.
  int popupMenu(const MenuView& menu, HWND /*owner*/) override {
    {
      std::lock_guard lock(mutex_);
      if (!queuedMenuAnswers_.empty()) {
        UINT answer = queuedMenuAnswers_.front();
        queuedMenuAnswers_.pop_front();
        return static_cast<int>(answer);
      }
      const auto& rules = script_.menuRules();
      for (size_t i = 0; i < rules.size(); ++i) {
        const MenuRule& r = rules[i];
        // A times of zero or less means no limit. With times 2 the rule answers two menus; on the
        // third its count is 2, so it is passed over and a later rule may match.
        if (r.times > 0 && menuUses_[i] >= r.times) continue;
        if (!menuRuleMatches(r, menu)) continue;
        ++menuUses_[i];
        return static_cast<int>(r.answer);
      }
    }
    // Reported outside the lock, because the handler is foreign code that may call back into this
    // provider. If it returns, the menu is dismissed with 0.
    if (unmatched_ == Unmatched::Fail) reportStrictFailure("unexpected popup menu: " + describeMenu(menu));
    return 0;
  }

  // Tray changes are notifications: without a rule nothing happens, also under strict.
  void trayEvent(const TrayEvent& event) override {
    // Actions are copied under the lock and run after it: the Menu branch below locks mutex_
    // again, which would deadlock if it were still held.
    std::vector<TrayAction> toDo;
    {
      std::lock_guard lock(mutex_);
      const auto& rules = script_.trayRules();
      for (size_t i = 0; i < rules.size(); ++i) {
        const TrayRule& r = rules[i];
        if (r.times > 0 && trayUses_[i] >= r.times) continue;
        // A rule without an id covers every icon. The first match ends the search, so one event
        // uses up one rule at most.
        if (r.action != event.action || (r.id && *r.id != event.icon.id)) continue;
        ++trayUses_[i];
        toDo = r.actions;
        break;
      }
    }
    for (const TrayAction& a : toDo) {
      nlohmann::json line{{"event", "user_action"}, {"action", trayActionName(a.kind)}};
      std::string ignored;
      if (a.kind == TrayAction::Kind::Menu) {
        line["answer"] = a.id;
        std::lock_guard lock(mutex_);
        // The limit keeps a tray rule that fires often from growing the queue without end when no
        // menu opens. With 64 answers waiting, the next is dropped and logged as ignored.
        if (queuedMenuAnswers_.size() < kMaxQueuedMenuAnswers)
          queuedMenuAnswers_.push_back(a.id);
        else
          ignored = "too many menu answers are waiting";
      } else {
        line["icon"] = a.id;
        ignored = clickIcon(a, event);
      }
      if (!ignored.empty()) line["ignored"] = ignored;
      // Written for ignored actions as well, so the transcript shows what the script tried and why
      // it had no effect.
      writeTranscript(std::move(line));
    }
  }

  int messageBox(const MessageBoxRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      const auto& rules = script_.messageBoxRules();
      for (size_t i = 0; i < rules.size(); ++i) {
        const MessageBoxRule& r = rules[i];
        if (r.times > 0 && boxUses_[i] >= r.times) continue;
        // All four criteria must hold, and those left out hold by themselves.
        if (!equals(request.caption, r.caption) || !contains(request.caption, r.captionHas) ||
            !equals(request.text, r.text) || !contains(request.text, r.textHas))
          continue;
        // An answer the box cannot give would hide a fault of the caller: not a match.
        if (!isButtonOf(request.flags, r.answer)) continue;
        ++boxUses_[i];
        return r.answer;
      }
    }
    if (unmatched_ == Unmatched::Fail) reportStrictFailure("unexpected message box: " + describeBox(request));
    // Also reached under strict when the failure handler returns, so the caller still gets a
    // button the box really has.
    return messageBoxDefaultButton(request.flags);
  }

  // Opened picks the rules that cover the dialog by template and title; that choice is then fixed
  // until Closed. Each event, Opened included, tests the conditions of the covering rules that
  // have not fired yet, so a rule fires at most once per dialog. A title changed later does not
  // bring in other rules.
  void dialogEvent(const DialogView& dialog, DialogEvent event, DialogUser& user) override {
    std::vector<UserAction> toDo;
    bool unexpected = false;
    {
      std::lock_guard lock(mutex_);
      const auto key = reinterpret_cast<uintptr_t>(dialog.window);
      const auto& rules = script_.dialogRules();
      if (event == DialogEvent::Closed) {
        // Window handles can be reused, so the memo must go with the dialog; otherwise a new
        // dialog could inherit rules marked as fired.
        memo_.erase(key);
        return;
      }
      if (event == DialogEvent::Opened) {
        Memo m;
        for (size_t i = 0; i < rules.size(); ++i) {
          const DialogRule& r = rules[i];
          if (r.times > 0 && dialogUses_[i] >= r.times) continue;
          if (r.templateId && *r.templateId != dialog.templateId) continue;
          if (!contains(dialog.title, r.titleHas)) continue;
          m.covering.push_back(i);
        }
        unexpected = m.covering.empty();
        memo_[key] = std::move(m);
      }
      auto it = memo_.find(key);
      // No memo exists for a dialog whose opening this provider did not see, for example when it
      // was installed later. Such a dialog gets no actions.
      if (it != memo_.end()) {
        for (size_t i : it->second.covering) {
          if (it->second.fired.count(i)) continue;
          const DialogRule& r = rules[i];
          // A rule without conditions passes at once, as all_of is true for an empty range, and so
          // fires on Opened.
          bool all = std::all_of(r.when.begin(), r.when.end(),
                                 [&](const DialogCondition& c) { return conditionHolds(dialog, c); });
          if (!all) continue;
          it->second.fired.insert(i);
          ++dialogUses_[i];
          // Several rules may fire on one event. Their conditions are all tested before any action
          // runs, so an action of the first cannot affect whether the second fires in this round.
          toDo.insert(toDo.end(), r.actions.begin(), r.actions.end());
        }
      }
    }
    // Can be true only on Opened, so a dialog without covering rules is reported once and its
    // later events do nothing.
    if (unexpected) {
      if (unmatched_ == Unmatched::Fail)
        reportStrictFailure("unexpected dialog: template " + std::to_string(dialog.templateId) +
                            ", title \"" + dialog.title + "\"");
      headless_.dialogEvent(dialog, event, user);
      return;
    }
    // Runs without the lock, since an action may change the dialog and raise further events that
    // enter this method again.
    for (const auto& a : toDo) perform(a, user);
  }

 private:
  struct Memo {
    std::vector<size_t> covering;  // rules naming this dialog, in order
    // Indexes into the dialog rules, as in covering.
    std::set<size_t> fired;
  };
  std::mutex mutex_;
  UiScript script_;
  Unmatched unmatched_;
  // The four counter vectors run parallel to the script's rule lists: entry i counts the uses of
  // rule i.
  std::vector<int> boxUses_;
  std::vector<int> dialogUses_;
  std::vector<int> trayUses_;
  std::vector<int> menuUses_;
  std::deque<UINT> queuedMenuAnswers_;  // queued by tray rules, taken before menu rules
  std::map<uintptr_t, Memo> memo_;
  HeadlessProvider headless_;
};

// The provider QZ_UI names. Failures to build it are strict failures.
std::shared_ptr<UiProvider> providerFromEnvironment() {
  const char* v = std::getenv("QZ_UI");
  std::string choice = v ? v : "";
  // An unset variable and an empty one both mean headless.
  if (choice.empty() || choice == "headless") return makeHeadlessProvider();
  if (choice == "strict") return makeScriptedProvider(UiScript{}, Unmatched::Fail);
  for (auto [prefix, unmatched] : {std::pair{"script:", Unmatched::Headless},
                                   std::pair{"strict:", Unmatched::Fail}}) {
    std::string p = prefix;
    // rfind with position 0 tests only the start of the text. For "strict:ui.json" the first
    // prefix fails, the second fits, and "ui.json" is loaded.
    if (choice.rfind(p, 0) != 0) continue;
    std::string why;
    auto script = UiScript::load(choice.substr(p.size()), &why);
    if (!script) {
      reportStrictFailure("QZ_UI=" + choice + ": " + why);
      // Reached when the failure handler returns. An empty script with Fail keeps the run strict,
      // so a broken setting does not turn into silent default answers.
      return makeScriptedProvider(UiScript{}, Unmatched::Fail);
    }
    return makeScriptedProvider(std::move(*script), unmatched);
  }
  reportStrictFailure("QZ_UI=" + choice + " names no UI provider");
  return makeScriptedProvider(UiScript{}, Unmatched::Fail);
}

}  // namespace

// Does nothing when no transcript is set. The event is taken by value because pid and thread are
// added to it, replacing fields of those names.
void writeTranscript(nlohmann::json event) {
  std::string path = transcriptPath();
  if (path.empty()) return;
  event["pid"] = static_cast<int64_t>(::getpid());
  event["thread"] = static_cast<int64_t>(currentThreadId());
  // Invalid UTF-8 is replaced rather than thrown: a transcript line is never lost.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(transcriptWriteMutex());
  // Opened anew for each line, so a file removed in between is created again. Mode 0600 limits a
  // new file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of several processes never interleave (O_APPEND).
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace detail

void recordUiEvent(std::string_view event,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  nlohmann::json line{{"event", std::string(event)}};
  // Fields are assigned by name: of two with the same name the last one stays, and one called
  // "event" replaces the event name.
  for (const auto& [name, value] : fields) line[name] = value;
  detail::writeTranscript(std::move(line));
}

namespace detail {

const char* controlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::Static: return "static";
    case ControlKind::Edit: return "edit";
    case ControlKind::Button: return "button";
    case ControlKind::CheckBox: return "checkbox";
    case ControlKind::RadioButton: return "radio";
  }
  return "static";
}

// The text of a password control is replaced by the mask, so what was typed does not reach the
// JSON. "checked" appears only for kinds that have such a state.
nlohmann::json controlJson(const ControlState& c) {
  nlohmann::json j{{"id", c.id},
                   {"kind", controlKindName(c.kind)},
                   {"text", c.password ? std::string(kMaskedSecret) : c.text},
                   {"enabled", c.enabled}};
  if (c.kind == ControlKind::CheckBox || c.kind == ControlKind::RadioButton) j["checked"] = c.checked;
  if (c.password) j["password"] = true;
  return j;
}

nlohmann::json dialogJson(const DialogView& d, bool withControls) {
  nlohmann::json j{{"template", d.templateId}, {"title", d.title}, {"modal", d.modal},
                   {"visible", d.visible}};
  // Without controls the key is left out altogether, which differs from the empty array of a
  // dialog that has none.
  if (withControls) {
    auto controls = nlohmann::json::array();
    for (const auto& c : d.controls) controls.push_back(controlJson(c));
    j["controls"] = std::move(controls);
  }
  return j;
}

}  // namespace detail

// Buttons in display order, which messageBoxDefaultButton() relies on for its index. An unknown
// type counts as a plain OK box.
std::vector<int> messageBoxButtons(UINT flags) {
  switch (flags & msgbox::TypeMask) {
    case msgbox::OkCancel: return {button::Ok, button::Cancel};
    case msgbox::AbortRetryIgnore: return {button::Abort, button::Retry, button::Ignore};
    case msgbox::YesNoCancel: return {button::Yes, button::No, button::Cancel};
    case msgbox::YesNo: return {button::Yes, button::No};
    case msgbox::RetryCancel: return {button::Retry, button::Cancel};
    case msgbox::CancelTryContinue: return {button::Cancel, button::TryAgain, button::Continue};
    default: return {button::Ok};
  }
}

int messageBoxDefaultButton(UINT flags) {
  auto buttons = messageBoxButtons(flags);
  // The default button is stored as a number from bit 8 up: 0x100 gives index 1, which is No in a
  // YesNo box. 0x200 gives index 2, which that box lacks, so the first button, Yes, is used.
  size_t index = (flags & msgbox::DefaultButtonMask) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags) {
  MessageBoxRequest request{owner, std::string(text), std::string(caption), flags};
  // The line is written after the answer is known, so under strict a strict_failure line comes
  // before the messagebox line, and an abort leaves only the former.
  int answer = uiProvider()->messageBox(request);
  detail::writeTranscript({{"event", "messagebox"},
                           {"caption", request.caption},
                           {"text", request.text},
                           {"flags", flags},
                           {"system_modal", (flags & msgbox::SystemModal) != 0},
                           {"answer", answer}});
  return answer;
}

std::shared_ptr<UiProvider> makeHeadlessProvider() {
  return std::make_shared<detail::HeadlessProvider>();
}

std::shared_ptr<UiProvider> makeScriptedProvider(UiScript script, Unmatched unmatched) {
  return std::make_shared<detail::ScriptedProvider>(std::move(script), unmatched);
}

std::shared_ptr<UiProvider> uiProvider() {
  auto& s = detail::uiState();
  {
    std::lock_guard lock(s.mutex);
    if (s.provider) return s.provider;
  }
  // Built outside the lock: a strict failure while reading QZ_UI calls the handler.
  auto made = detail::providerFromEnvironment();
  std::lock_guard lock(s.mutex);
  // Two threads may both have built a provider. The first one stored wins and the other is
  // discarded, so all callers share the same rule counters.
  if (!s.provider) s.provider = std::move(made);
  return s.provider;
}

// A null provider makes the next uiProvider() call read QZ_UI again. QZ_UI_LOG is also read again
// on the next transcript line.
void setUiProvider(std::shared_ptr<UiProvider> provider) {
  auto& s = detail::uiState();
  std::lock_guard lock(s.mutex);
  s.provider = std::move(provider);
  s.transcriptRead = false;
}

// Hands back the previous handler so that a caller can restore it. An empty handler brings back
// the abort in reportStrictFailure().
StrictFailureHandler setStrictFailureHandler(StrictFailureHandler handler) {
  auto& s = detail::uiState();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.strictHandler, std::move(handler));
}

// The transcript line comes first, so it is in the file even if the process aborts. When a handler
// is set and returns, so does this function, and callers must go on with a fallback answer.
void reportStrictFailure(const std::string& message) {
  detail::writeTranscript({{"event", "strict_failure"}, {"message", message}});
  StrictFailureHandler handler;
  {
    auto& s = detail::uiState();
    std::lock_guard lock(s.mutex);
    // Copied so that it runs without the lock and may itself call setStrictFailureHandler() or
    // uiProvider().
    handler = s.strictHandler;
  }
  if (handler) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "qorvane: strict UI failure: %s\n", message.c_str());
  // abort() need not flush open streams, so the message is pushed out before it.
  std::fflush(stderr);
  std::abort();
}

}  // namespace qz::plat
