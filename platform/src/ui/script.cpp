// JSON Lines UI rules; see qz/plat/ui.h and docs/ui-scripting.md.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qz/plat/ui.h"

namespace qz::plat {
namespace {

using nlohmann::json;

// A rule file larger than this is not a rule file.
constexpr size_t kMaxScriptBytes = 1 << 20;

// Thrown by the helpers below as soon as a rule breaks a check. parse() catches it and puts the
// line number in front, so the text in it needs no position.
struct RuleError {
  std::string why;
};

// Built once, on the first call, and shared afterwards. The lookup is exact, so "YES" is found and
// "yes" is not.
const std::map<std::string, int>& answerNames() {
  static const std::map<std::string, int> names{
      {"OK", button::Ok},         {"CANCEL", button::Cancel},     {"ABORT", button::Abort},
      {"RETRY", button::Retry},   {"IGNORE", button::Ignore},     {"YES", button::Yes},
      {"NO", button::No},         {"TRYAGAIN", button::TryAgain}, {"CONTINUE", button::Continue}};
  return names;
}

// The key is passed only so that the message can name it. A JSON number with a fraction, such as
// 1.0, is not an integer to the library and is refused.
int integer(const json& v, const char* key) {
  if (!v.is_number_integer()) throw RuleError{std::string("\"") + key + "\" must be an integer"};
  return v.get<int>();
}

// An id (a command, an icon): a non-negative integer that fits a UINT.
UINT id(const json& v, const char* key) {
  // 4294967295 passes and 4294967296 does not. A number too large for int64_t is held unsigned by
  // the library and turns negative in the conversion, so the same test refuses it.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFFFFFFll)
    throw RuleError{std::string("\"") + key + "\" must be a non-negative integer"};
  return static_cast<UINT>(v.get<int64_t>());
}

std::string text(const json& v, const char* key) {
  if (!v.is_string()) throw RuleError{std::string("\"") + key + "\" must be a string"};
  return v.get<std::string>();
}

// Turns a misspelt key into an error. Without this check "captoin" would be skipped silently and
// the rule would match more than its writer meant. A new key must be added to the caller's list as
// well as read there.
void onlyKeys(const json& object, std::initializer_list<const char*> allowed, const char* what) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* k : allowed) known = known || it.key() == k;
    if (!known) throw RuleError{std::string("unknown key \"") + it.key() + "\" in " + what};
  }
}

MessageBoxRule messageBoxRule(const json& j) {
  onlyKeys(j, {"on", "caption", "caption_has", "text", "text_has", "answer", "times"},
           "a messagebox rule");
  MessageBoxRule r;
  // The object is const, and operator[] on a const object requires the key to exist, so each
  // lookup here and in the other rule readers comes after contains(). An absent key leaves the
  // field at its default.
  if (j.contains("caption")) r.caption = text(j["caption"], "caption");
  if (j.contains("caption_has")) r.captionHas = text(j["caption_has"], "caption_has");
  if (j.contains("text")) r.text = text(j["text"], "text");
  if (j.contains("text_has")) r.textHas = text(j["text_has"], "text_has");
  if (!j.contains("answer")) throw RuleError{"a messagebox rule needs \"answer\""};
  const json& a = j["answer"];
  // A string must be one of the table's names, so "RETRY" becomes button::Retry. Anything else has
  // to be an integer and is taken as the button number, without a check against the table.
  if (a.is_string()) {
    auto it = answerNames().find(a.get<std::string>());
    if (it == answerNames().end()) throw RuleError{"unknown answer \"" + a.get<std::string>() + "\""};
    r.answer = it->second;
  } else {
    r.answer = integer(a, "answer");
  }
  if (j.contains("times")) r.times = integer(j["times"], "times");
  return r;
}

// Appends to the list, so one object can yield several conditions:
// {"control":5,"text":"a","enabled":7} adds a text condition on 5 and an enabled condition on 7.
// An empty object adds none.
void conditions(const json& object, std::vector<DialogCondition>& out) {
  if (!object.is_object()) throw RuleError{"\"when\" must be an object or a list of objects"};
  onlyKeys(object, {"control", "text", "text_has", "checked", "unchecked", "enabled", "disabled"},
           "\"when\"");
  if (object.contains("control")) {
    // Control numbers go through integer() and not id(), so a negative one is accepted.
    int id = integer(object["control"], "control");
    if (object.contains("text")) out.push_back(DialogCondition::textIs(id, text(object["text"], "text")));
    if (object.contains("text_has"))
      out.push_back(DialogCondition::textHas(id, text(object["text_has"], "text_has")));
    // Both text keys may be given together and then make two conditions, but a control without
    // either would say nothing to test.
    if (!object.contains("text") && !object.contains("text_has"))
      throw RuleError{"\"control\" needs \"text\" or \"text_has\""};
  } else if (object.contains("text") || object.contains("text_has")) {
    throw RuleError{"\"text\" conditions need \"control\""};
  }
  if (object.contains("checked")) out.push_back(DialogCondition::checked(integer(object["checked"], "checked")));
  if (object.contains("unchecked"))
    out.push_back(DialogCondition::unchecked(integer(object["unchecked"], "unchecked")));
  if (object.contains("enabled")) out.push_back(DialogCondition::enabled(integer(object["enabled"], "enabled")));
  if (object.contains("disabled"))
    out.push_back(DialogCondition::disabled(integer(object["disabled"], "disabled")));
}

// The first key found in the order below picks the action, and onlyKeys() then refuses a second
// one: {"click":1,"check":2} fails because "check" is unknown in a click.
UserAction action(const json& a) {
  if (!a.is_object() || a.size() == 0) throw RuleError{"each entry of \"do\" must be an object"};
  if (a.contains("click")) {
    onlyKeys(a, {"click"}, "a click");
    return UserAction::click(integer(a["click"], "click"));
  }
  if (a.contains("set_text")) {
    onlyKeys(a, {"set_text", "text"}, "a set_text");
    if (!a.contains("text")) throw RuleError{"\"set_text\" needs \"text\""};
    return UserAction::setText(integer(a["set_text"], "set_text"), text(a["text"], "text"));
  }
  if (a.contains("check")) {
    onlyKeys(a, {"check"}, "a check");
    return UserAction::check(integer(a["check"], "check"));
  }
  if (a.contains("uncheck")) {
    onlyKeys(a, {"uncheck"}, "an uncheck");
    return UserAction::uncheck(integer(a["uncheck"], "uncheck"));
  }
  // Only the presence of the key counts; its value is not read.
  if (a.contains("close")) {
    onlyKeys(a, {"close"}, "a close");
    return UserAction::close();
  }
  throw RuleError{"unknown action " + a.dump()};
}

DialogRule dialogRule(const json& j) {
  onlyKeys(j, {"on", "template", "title_has", "when", "do", "times"}, "a dialog rule");
  DialogRule r;
  if (j.contains("template")) r.templateId = integer(j["template"], "template");
  if (j.contains("title_has")) r.titleHas = text(j["title_has"], "title_has");
  if (!r.templateId && !r.titleHas) throw RuleError{"a dialog rule needs \"template\" or \"title_has\""};
  if (j.contains("when")) {
    const json& w = j["when"];
    // The list has to be told apart from a single object, because looping over a JSON object
    // visits its values and not the object itself. Conditions from all entries end up in one flat
    // list.
    if (w.is_array()) {
      for (const auto& c : w) conditions(c, r.when);
    } else {
      conditions(w, r.when);
    }
  }
  if (j.contains("do")) {
    // Unlike "when", a single object is not accepted here. An empty list is valid and gives no
    // actions.
    if (!j["do"].is_array()) throw RuleError{"\"do\" must be a list"};
    for (const auto& a : j["do"]) r.actions.push_back(action(a));
  }
  if (j.contains("times")) r.times = integer(j["times"], "times");
  return r;
}

TrayAction trayAction(const json& a) {
  // Exactly one key is demanded up front, so the branches below need no onlyKeys() call and their
  // order does not matter.
  if (!a.is_object() || a.size() != 1) throw RuleError{"each entry of \"do\" must be an object with one action"};
  if (a.contains("right_click")) return TrayAction::rightClick(id(a["right_click"], "right_click"));
  if (a.contains("double_click")) return TrayAction::doubleClick(id(a["double_click"], "double_click"));
  if (a.contains("menu")) return TrayAction::menu(id(a["menu"], "menu"));
  throw RuleError{"unknown action " + a.dump() + " in a tray rule"};
}

TrayRule trayRule(const json& j) {
  onlyKeys(j, {"on", "action", "id", "do", "times"}, "a tray rule");
  TrayRule r;
  // Without "action" the field keeps the default that TrayRule gives it.
  if (j.contains("action")) {
    std::string action = text(j["action"], "action");
    if (action == "add") {
      r.action = nim::Add;
    } else if (action == "modify") {
      r.action = nim::Modify;
    } else if (action == "delete") {
      r.action = nim::Delete;
    } else {
      throw RuleError{"unknown tray action \"" + action + "\" (add, modify or delete)"};
    }
  }
  if (j.contains("id")) r.id = id(j["id"], "id");
  if (j.contains("do")) {
    if (!j["do"].is_array()) throw RuleError{"\"do\" must be a list"};
    for (const auto& a : j["do"]) r.actions.push_back(trayAction(a));
  }
  if (j.contains("times")) r.times = integer(j["times"], "times");
  return r;
}

MenuRule menuRule(const json& j) {
  onlyKeys(j, {"on", "has_item", "item_text_has", "answer", "times"}, "a menu rule");
  MenuRule r;
  if (j.contains("has_item")) r.hasItem = id(j["has_item"], "has_item");
  if (j.contains("item_text_has")) r.itemTextHas = text(j["item_text_has"], "item_text_has");
  if (!j.contains("answer")) throw RuleError{"a menu rule needs \"answer\" (0 dismisses the menu)"};
  // Always a number here: the button names of a message box rule do not apply to menus.
  r.answer = id(j["answer"], "answer");
  if (j.contains("times")) r.times = integer(j["times"], "times");
  return r;
}

}  // namespace

// The overload is chosen by the rule's type, and each type has its own list. Rules keep the order
// they were added in within their list; the order between types is not recorded. Returning the
// script lets calls be chained.
UiScript& UiScript::add(MessageBoxRule rule) {
  messageBoxRules_.push_back(std::move(rule));
  return *this;
}

UiScript& UiScript::add(DialogRule rule) {
  dialogRules_.push_back(std::move(rule));
  return *this;
}

UiScript& UiScript::add(TrayRule rule) {
  trayRules_.push_back(std::move(rule));
  return *this;
}

UiScript& UiScript::add(MenuRule rule) {
  menuRules_.push_back(std::move(rule));
  return *this;
}

Result<UiScript> UiScript::parse(std::string_view jsonLines, std::string* why) {
  // Filled locally and returned only at the end, so an error on a late line never hands out the
  // rules read before it.
  UiScript script;
  std::istringstream in{std::string(jsonLines)};
  std::string line;
  // Counts blank and comment lines too, so the number in a message matches what an editor shows.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline() removes only the newline, so a file with CRLF endings still has the carriage
    // return here. Left in, it would make a blank line look like content and fail as JSON.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // For "  # note" this is 2, the position of the '#', so an indented comment is skipped as
    // well.
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    try {
      // With exceptions off, a syntax error gives a discarded value, which the next line reports
      // in the same way as valid JSON that is not an object, such as [1].
      json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded() || !j.is_object()) throw RuleError{"not a JSON object"};
      if (!j.contains("on")) throw RuleError{"a rule needs \"on\""};
      std::string on = text(j["on"], "on");
      if (on == "messagebox") {
        script.add(messageBoxRule(j));
      } else if (on == "dialog") {
        script.add(dialogRule(j));
      } else if (on == "tray") {
        script.add(trayRule(j));
      } else if (on == "menu") {
        script.add(menuRule(j));
      } else {
        throw RuleError{"\"on\":\"" + on + "\" is not supported"};
      }
    } catch (const RuleError& e) {
      if (why) *why = "line " + std::to_string(number) + ": " + e.why;
      return Error{QZ_ERROR_INVALID_DATA};
    } catch (const json::exception& e) {
      if (why) *why = "line " + std::to_string(number) + ": " + e.what();
      return Error{QZ_ERROR_INVALID_DATA};
    }
  }
  // Input with no rules at all is a success and gives an empty script.
  return script;
}

Result<UiScript> UiScript::load(const std::string& hostPath, std::string* why) {
  // Closes the descriptor on every way out of the function, including an exception while the
  // content grows.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (why) *why = "cannot read " + hostPath;
    return Error{QZ_ERROR_FILE_NOT_FOUND};
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    // Opening can succeed where reading fails, for example on a directory.
    if (n < 0) {
      if (why) *why = "cannot read " + hostPath;
      return Error{QZ_ERROR_FILE_NOT_FOUND};
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    // Checked after every chunk and not once at the end, so an endless source cannot fill memory:
    // at most 4096 bytes beyond the limit are held. A file of exactly 1048576 bytes is still
    // accepted.
    if (content.size() > kMaxScriptBytes) {
      if (why) *why = hostPath + " is larger than a rule file may be";
      return Error{QZ_ERROR_INVALID_DATA};
    }
  }
  return parse(content, why);
}

}  // namespace qz::plat
