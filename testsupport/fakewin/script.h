// Scripts of qz_fakewin: the JSON Lines that say which windows the program shows, which copies of
// itself it starts and how it answers WM_CLOSE.
//
// A script is read and checked whole before anything runs, so a mistake is reported before the
// first window exists. String values of window and spawn lines are expanded here: ${1}, ${2}, ...
// are the remaining command-line arguments (empty when missing), ${args} all of them joined by
// single blanks, ${parent} the foreign parent handle given with --parent. The nested script of a
// spawn line is checked but kept as text; the started copy expands it with its own values.
//
// Ownership: the parsed steps are plain values. Return contract: parse functions give a
// ParsedScript whose `error` is empty on success and otherwise says which line is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz/plat/wintypes.h"

namespace qz::fakewin {

inline constexpr std::size_t kMaxScriptBytes = 1u << 20;  // a script file
inline constexpr std::size_t kMaxNestedScriptBytes = 64u << 10;  // travels as one argument
inline constexpr std::size_t kMaxScriptSteps = 1000;
inline constexpr std::size_t kMaxNameBytes = 64;    // window and spawn names
inline constexpr std::size_t kMaxTextBytes = 4096;  // class names and titles, after expansion
inline constexpr int64_t kMaxSleepMs = 3'600'000;
inline constexpr std::size_t kMaxSpawns = 16;
inline constexpr int kMaxControlId = 0xFFFF;

// What WM_CLOSE to a window does.
enum class CloseAction { Destroy, Exit, Ignore };

// Where a new window or a started copy's windows hang: nothing (top level), a window of this
// script by name, or a window of another process by handle.
struct ParentRef {
  std::string name;        // a window created earlier in this script
  HWND foreign = nullptr;  // a handle given as hex text
  bool given() const { return !name.empty() || foreign != nullptr; }
};

struct WindowStep {
  std::string name;
  std::string className;
  std::string title;
  bool visible = true;
  int controlId = 0;
  ParentRef parent;
};

struct SpawnStep {
  std::string name;
  std::string script;  // the nested lines as a JSON array, unexpanded
  ParentRef parent;    // passed to the copy as --parent
};

struct OnCloseStep {
  std::string window;
  CloseAction action = CloseAction::Destroy;
  int code = 0;
};

struct SleepStep {
  int64_t ms = 0;
};

struct ExitStep {
  int code = 0;
};

// Appends one line to a file: {"pid":N,"args":[...]}, this program's pid and its arguments as it
// got them (after the options), so a test sees the command line a program under test gave it.
struct RecordStep {
  std::string file;  // host path, after expansion
};

using Step = std::variant<WindowStep, SpawnStep, OnCloseStep, SleepStep, ExitStep, RecordStep>;

// The values ${...} expands to.
struct Expansion {
  std::vector<std::string> args;
  std::optional<std::string> parent;  // "0x..." when --parent was given
};

struct ParsedScript {
  std::vector<Step> steps;
  std::string error;
  bool ok() const { return error.empty(); }
};

// A script file's text: one JSON object per line, blank lines skipped.
ParsedScript parseScriptLines(std::string_view text, const Expansion& expansion);

// A nested script as passed to a started copy: a JSON array of line objects.
ParsedScript parseScriptArray(std::string_view json, const Expansion& expansion);

// Window handles as text: "0x" and lower-case hex; parsing requires the "0x" (so that no window
// name reads as a handle), takes either case, and refuses zero.
std::string formatHandle(HWND window);
std::optional<HWND> parseHandle(std::string_view text);

}  // namespace qz::fakewin
