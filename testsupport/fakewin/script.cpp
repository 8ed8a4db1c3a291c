// Reading and checking qz_fakewin scripts; see script.h.
#include "script.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace qz::fakewin {
namespace {

using json = nlohmann::json;

// Spawn lines inside spawn lines: the whole tree is checked by the first program, recursively.
constexpr int kMaxSpawnDepth = 8;

// Checks a window or spawn name. The first character must be a letter, so a name can never look
// like a handle ("0x..."), and parent() can tell the two apart. The casts matter because the
// character functions are undefined for negative char values.
bool isName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameBytes) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool holdsLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ${1}, ${args}, ${parent}; a missing argument expands to nothing.
bool expand(std::string_view in, const Expansion& e, std::string& out, std::string& error) {
  // One pass from left to right: inserted values are not scanned again, so an argument that holds
  // "${2}" stays as it is. With the arguments {"a", "b"}, "x${2}-${9}" gives "xb-": 2 picks
  // args[1], and 9 is past the end and adds nothing.
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    // A "$" without "{" after it is plain text, so "$5" passes through unchanged.
    if (in[i] != '$' || i + 1 >= in.size() || in[i + 1] != '{') {
      out += in[i++];
      continue;
    }
    const std::size_t close = in.find('}', i + 2);
    if (close == std::string_view::npos) {
      error = "unterminated \"${\"";
      return false;
    }
    const std::string_view key = in.substr(i + 2, close - i - 2);
    if (key == "args") {
      for (std::size_t a = 0; a < e.args.size(); ++a) out += (a ? " " : "") + e.args[a];
    } else if (key == "parent") {
      if (!e.parent) {
        error = "${parent} needs --parent (or a spawn line with \"parent\")";
        return false;
      }
      out += *e.parent;
    } else {
      // Positions count from 1, so "0" is refused. The end check refuses keys with a tail such as
      // "1x", and a number too large for size_t fails through ec.
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      if (key.empty() || ec != std::errc() || end != key.data() + key.size() || n == 0) {
        error = "unknown variable ${" + std::string(key) + "}";
        return false;
      }
      if (n <= e.args.size()) out += e.args[n - 1];
    }
    // Checked after each substitution, so a text that repeats ${args} many times stops growing
    // soon after the limit. Literal text is measured once, after the loop.
    if (out.size() > kMaxTextBytes) {
      error = "expanded text longer than " + std::to_string(kMaxTextBytes) + " bytes";
      return false;
    }
    i = close + 1;
  }
  if (out.size() > kMaxTextBytes) {
    error = "text longer than " + std::to_string(kMaxTextBytes) + " bytes";
    return false;
  }
  // Tested on the expanded text, so a line break that comes in with an argument is refused as
  // well.
  if (holdsLineBreakOrNul(out)) {
    error = "text holds a line break or NUL";
    return false;
  }
  return true;
}

bool integerIn(const json& v, int64_t low, int64_t high, int64_t& out) {
  if (!v.is_number_integer()) return false;
  // The library stores non-negative numbers as unsigned, and these can exceed int64_t. Comparing
  // before the cast keeps a huge value from wrapping to a negative one. The cast of high needs it
  // to be non-negative, as it is in all calls here.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(high)) return false;
    out = static_cast<int64_t>(u);
  } else {
    out = v.get<int64_t>();
  }
  return out >= low && out <= high;
}

// The lines of one script (the file's, or one nested script's).
class Parser {
 public:
  // `numbers` gives the file's line number of each entry (blank lines are not entries); without
  // it errors count entries from 1.
  static ParsedScript parseArray(const json& lines, const Expansion& expansion, int depth,
                                 const std::vector<std::size_t>* numbers = nullptr) {
    ParsedScript out;
    if (!lines.is_array()) {
      out.error = "the script is not a JSON array";
      return out;
    }
    if (lines.size() > kMaxScriptSteps) {
      out.error = "more than " + std::to_string(kMaxScriptSteps) + " lines";
      return out;
    }
    // Each script gets its own parser, so the name sets start empty and a nested script may use
    // names of the script around it.
    Parser p(expansion, depth);
    // A full pass over the names must come before the first parse() call, because onClose() looks
    // them up in declared_.
    for (const auto& line : lines) p.collectWindowName(line);
    std::size_t n = 0;
    for (const auto& line : lines) {
      ++n;
      std::string why;
      if (!p.parse(line, out.steps, why)) {
        // The first bad line ends the reading, and the steps gathered so far are dropped, so a
        // failed script is not run in part.
        out.steps.clear();
        out.error = "line " + std::to_string(numbers ? (*numbers)[n - 1] : n) + ": " + why;
        return out;
      }
    }
    return out;
  }

 private:
  Parser(const Expansion& expansion, int depth) : expansion_(expansion), depth_(depth) {}

  // Names of every window line, so on_close may name a window created further down.
  void collectWindowName(const json& line) {
    // Entries of the wrong shape are passed over silently here; parse() refuses them later with a
    // proper message.
    if (line.is_object() && line.contains("window") && line["window"].is_string())
      declared_.insert(line["window"].get<std::string>());
  }

  // One line: appends its step, or says what is wrong with it.
  bool parse(const json& line, std::vector<Step>& steps, std::string& error) {
    if (!line.is_object()) return fail(error, "not a JSON object");
    static constexpr const char* kKinds[] = {"window",   "spawn", "on_close",
                                             "sleep_ms", "exit",  "record"};
    // A line must hold exactly one of these keys; it decides which other keys are allowed.
    const char* kind = nullptr;
    for (const char* k : kKinds) {
      if (!line.contains(k)) continue;
      if (kind) return fail(error, std::string("both \"") + kind + "\" and \"" + k + "\"");
      kind = k;
    }
    if (!kind)
      return fail(error,
                  "no \"window\", \"spawn\", \"on_close\", \"sleep_ms\", \"exit\" or \"record\"");
    const std::string_view k = kind;
    if (k == "window") return window(line, steps, error);
    if (k == "spawn") return spawn(line, steps, error);
    if (k == "on_close") return onClose(line, steps, error);
    if (k == "record") {
      if (!onlyKeys(line, {"record"}, error)) return false;
      RecordStep r;
      if (!text(line, "record", r.file, error)) return false;
      // Tested after expansion: "${1}" without a first argument becomes empty and is refused here.
      if (r.file.empty()) return fail(error, "\"record\" is empty");
      steps.emplace_back(std::move(r));
      return true;
    }
    if (k == "sleep_ms") {
      if (!onlyKeys(line, {"sleep_ms"}, error)) return false;
      int64_t ms = 0;
      if (!integerIn(line["sleep_ms"], 0, kMaxSleepMs, ms))
        return fail(error, "\"sleep_ms\" must be an integer 0.." + std::to_string(kMaxSleepMs));
      steps.emplace_back(SleepStep{ms});
      return true;
    }
    // Only "exit" is left at this point, since every other kind has returned above.
    if (!onlyKeys(line, {"exit"}, error)) return false;
    int64_t code = 0;
    if (!integerIn(line["exit"], 0, 255, code)) return fail(error, "\"exit\" must be 0..255");
    steps.emplace_back(ExitStep{static_cast<int>(code)});
    return true;
  }

  static bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  // Run before the values are read, so a misspelt optional key gives an error and is not silently
  // ignored.
  static bool onlyKeys(const json& line, std::initializer_list<std::string_view> allowed,
                       std::string& error) {
    for (const auto& [key, value] : line.items()) {
      bool known = false;
      for (auto a : allowed) known = known || key == a;
      if (!known) return fail(error, "unknown key \"" + key + "\"");
    }
    return true;
  }

  // Reads and expands a string value. The key must be present: operator[] on a const object has no
  // defined result for a missing one, so callers test contains() first or come here because the
  // key chose the line's kind.
  bool text(const json& line, const char* key, std::string& out, std::string& error) const {
    const json& v = line[key];
    if (!v.is_string()) return fail(error, std::string("\"") + key + "\" must be a string");
    std::string why;
    if (!expand(v.get<std::string>(), expansion_, out, why))
      return fail(error, std::string("\"") + key + "\": " + why);
    return true;
  }

  // Reads the name a line introduces. Names are not expanded: "${1}" fails in isName() because of
  // the "$". As with text(), the key must be present.
  bool newName(const json& line, const char* key, std::string& out, std::string& error) {
    const json& v = line[key];
    if (!v.is_string() || !isName(v.get<std::string>()))
      return fail(error, std::string("\"") + key + "\" must be a name (a letter, then letters, "
                         "digits, '_', '.', '-'; at most " + std::to_string(kMaxNameBytes) + ")");
    out = v.get<std::string>();
    // Windows and spawns share one set, so a spawn cannot take the name of a window in the same
    // script.
    if (!used_.insert(out).second) return fail(error, "the name \"" + out + "\" is used twice");
    return true;
  }

  // "parent": a window named earlier in this script, else a window handle as hex text.
  bool parent(const json& line, ParentRef& out, std::string& error) const {
    if (!line.contains("parent")) return true;
    std::string value;
    if (!text(line, "parent", value, error)) return false;
    // created_ holds only windows from the lines above, so naming a later window fails: it is not
    // in the set, and a name cannot parse as a handle. The value was expanded first, which lets
    // "${parent}" arrive here as a handle.
    if (created_.count(value)) {
      out.name = value;
      return true;
    }
    if (auto h = parseHandle(value)) {
      out.foreign = *h;
      return true;
    }
    return fail(error, "parent \"" + value + "\" is neither a window created above nor a handle");
  }

  bool window(const json& line, std::vector<Step>& steps, std::string& error) {
    if (!onlyKeys(line, {"window", "class", "title", "text", "visible", "parent", "id"}, error))
      return false;
    WindowStep w;
    if (!newName(line, "window", w.name, error)) return false;
    if (!line.contains("class")) return fail(error, "a window needs \"class\"");
    if (!text(line, "class", w.className, error)) return false;
    if (w.className.empty()) return fail(error, "\"class\" is empty");
    if (line.contains("title") && line.contains("text"))
      return fail(error, "\"title\" and \"text\" are the same field; give one");
    if (line.contains("title") && !text(line, "title", w.title, error)) return false;
    if (line.contains("text") && !text(line, "text", w.title, error)) return false;
    if (line.contains("visible")) {
      if (!line["visible"].is_boolean()) return fail(error, "\"visible\" must be true or false");
      w.visible = line["visible"].get<bool>();
    }
    if (line.contains("id")) {
      int64_t id = 0;
      if (!integerIn(line["id"], 0, kMaxControlId, id))
        return fail(error, "\"id\" must be 0.." + std::to_string(kMaxControlId));
      w.controlId = static_cast<int>(id);
    }
    if (!parent(line, w.parent, error)) return false;
    // Added only after parent() has run, so a window cannot name itself as its parent.
    created_.insert(w.name);
    steps.emplace_back(std::move(w));
    return true;
  }

  bool spawn(const json& line, std::vector<Step>& steps, std::string& error) {
    if (!onlyKeys(line, {"spawn", "script", "parent"}, error)) return false;
    SpawnStep s;
    if (!newName(line, "spawn", s.name, error)) return false;
    // Counts the spawn lines of this script alone; nested scripts have their own parser and
    // counter.
    if (++spawns_ > kMaxSpawns)
      return fail(error, "more than " + std::to_string(kMaxSpawns) + " spawn lines");
    // The outermost script has depth 0, so scripts at depths 0 to 7 may spawn and one at depth 8
    // may not. This also bounds the recursion through parseArray() below.
    if (depth_ >= kMaxSpawnDepth)
      return fail(error, "spawn lines nested deeper than " + std::to_string(kMaxSpawnDepth));
    if (!parent(line, s.parent, error)) return false;
    if (!line.contains("script") || !line["script"].is_array())
      return fail(error, "a spawn needs \"script\", an array of lines");
    // The step carries the script unexpanded, because the copy expands it itself. The size
    // measured next is that of this compact text, including all scripts nested deeper.
    s.script = line["script"].dump();
    if (s.script.size() > kMaxNestedScriptBytes)
      return fail(error, "nested script longer than " + std::to_string(kMaxNestedScriptBytes) +
                             " bytes");
    // The copy expands its own script: with our arguments and, when a parent is given, a handle.
    Expansion nested{expansion_.args, std::nullopt};
    // The real handle exists only when the script runs, so any valid handle text serves for the
    // check. Without a parent, ${parent} in the nested script is refused now, before any copy
    // starts.
    if (s.parent.given()) nested.parent = "0x1";
    ParsedScript check = parseArray(line["script"], nested, depth_ + 1);
    if (!check.ok()) return fail(error, "spawn \"" + s.name + "\": " + check.error);
    steps.emplace_back(std::move(s));
    return true;
  }

  bool onClose(const json& line, std::vector<Step>& steps, std::string& error) const {
    if (!onlyKeys(line, {"on_close", "do", "code"}, error)) return false;
    OnCloseStep c;
    const json& name = line["on_close"];
    // Looks in declared_, not created_, so the rule may stand above its window. Spawn names are
    // not in that set and are refused.
    if (!name.is_string() || !declared_.count(name.get<std::string>()))
      return fail(error, "\"on_close\" must name a window of this script");
    c.window = name.get<std::string>();
    if (line.contains("do")) {
      const json& d = line["do"];
      // A value that is not a string becomes empty text and so ends in the same error as an
      // unknown word.
      const std::string action = d.is_string() ? d.get<std::string>() : std::string();
      if (action == "destroy") c.action = CloseAction::Destroy;
      else if (action == "exit") c.action = CloseAction::Exit;
      else if (action == "ignore") c.action = CloseAction::Ignore;
      else return fail(error, "\"do\" must be \"destroy\", \"exit\" or \"ignore\"");
    }
    if (line.contains("code")) {
      // "do" has to be read before this, since the test depends on the action it sets.
      if (c.action != CloseAction::Exit) return fail(error, "\"code\" goes with \"do\":\"exit\"");
      int64_t code = 0;
      if (!integerIn(line["code"], 0, 255, code)) return fail(error, "\"code\" must be 0..255");
      c.code = static_cast<int>(code);
    }
    // Several rules for one window pass; the program keeps one per name, so the last one performed
    // wins.
    steps.emplace_back(std::move(c));
    return true;
  }

  // Held by reference: the caller's Expansion must outlive the parser. parseArray() ensures this
  // by keeping the parser local.
  const Expansion& expansion_;
  int depth_;
  std::set<std::string> declared_;  // every window name of the script
  std::set<std::string> created_;   // window names of the lines read so far
  std::set<std::string> used_;      // window and spawn names
  std::size_t spawns_ = 0;
};

}  // namespace

// Turns the file into a JSON array with one value per non-blank line and hands it to the parser.
// All lines are read as JSON first, so a syntax error far down is reported before a wrong key
// further up.
ParsedScript parseScriptLines(std::string_view text, const Expansion& expansion) {
  ParsedScript out;
  if (text.size() > kMaxScriptBytes) {
    out.error = "script longer than " + std::to_string(kMaxScriptBytes) + " bytes";
    return out;
  }
  // Blank lines are skipped, but error messages count every line of the file.
  json lines = json::array();
  std::vector<std::size_t> numbers;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a line break, end is the text size and start passes it, which ends
    // the loop. A final line break adds no extra line.
    start = end + 1;
    ++number;
    // Drops the CR of files with CRLF line ends, so that a line holding nothing else counts as
    // blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      out.error = "line " + std::to_string(number) + ": not JSON";
      return out;
    }
    if (lines.size() >= kMaxScriptSteps) {
      out.error = "more than " + std::to_string(kMaxScriptSteps) + " lines";
      return out;
    }
    lines.push_back(std::move(value));
    // Must grow together with lines, since parseArray() uses the same index for both.
    numbers.push_back(number);
  }
  return Parser::parseArray(lines, expansion, 0, &numbers);
}

ParsedScript parseScriptArray(std::string_view text, const Expansion& expansion) {
  ParsedScript out;
  // The same limit that spawn() applies to the text it stores, so a script accepted there is not
  // refused for its length in the copy.
  if (text.size() > kMaxNestedScriptBytes) {
    out.error = "script longer than " + std::to_string(kMaxNestedScriptBytes) + " bytes";
    return out;
  }
  json lines = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (lines.is_discarded()) {
    out.error = "the script is not JSON";
    return out;
  }
  // Depth starts at 0 again in a copy; the program that started it has already checked this script
  // at its true depth.
  return Parser::parseArray(lines, expansion, 0);
}

std::string formatHandle(HWND window) {
  // Room for "0x", the 16 hex digits of a 64-bit value and the NUL. A null window gives "0x0",
  // which parseHandle() does not accept back.
  char buffer[2 + 16 + 1];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
  return buffer;
}

std::optional<HWND> parseHandle(std::string_view text) {
  // The prefix is required: a window name such as "b" must never read as a handle.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  // At most 16 digits fit 64 bits, leading zeros included.
  if (text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be hex digits: "0x1f" gives 31, "0x1g" nothing. Zero is refused because a
  // null handle means no parent.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}

}  // namespace qz::fakewin
