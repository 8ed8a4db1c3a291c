// qz_fakewin: stands in for another program's windows in tests. It shows the window tree its
// script describes (top-level windows, children, children under a window of another process),
// starts copies of itself whose windows hang under its own, answers WM_CLOSE as scripted, and
// reports every event as a line on standard output (docs/testing.md).
//
//   qz_fakewin [--script FILE] [--parent 0xHANDLE] [--] [ARG...]
//
// Without --script the script is the file named by QZ_FAKEWIN_SCRIPT, so that a copy started
// under another name by the program under test finds it. Copies started by spawn lines get
// --script-text (the nested lines as a JSON array) and --spawned-by (this program's pid).
//
// Exit status: the scripted code (0 when the last window is gone), 143 after SIGTERM (an orderly
// end: the windows are destroyed), 2 for a script error.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "copies.h"
#include "output.h"
#include "qz/plat/message.h"
#include "qz/plat/window.h"
#include "script.h"

namespace qz::fakewin {
namespace {

using plat::Message;
using plat::WindowProcedure;

constexpr int kScriptError = 2;
constexpr std::size_t kMaxProgramPathBytes = 4096;
constexpr const char* kScriptVariable = "QZ_FAKEWIN_SCRIPT";
// SIGTERM ends the program as a quit would, with this code: windows go away with their records.
constexpr UINT kTerminate = plat::msg::App + 16;
constexpr int kTerminatedCode = 128 + SIGTERM;

void report(const std::string& text) { std::fprintf(stderr, "qz_fakewin: %s\n", text.c_str()); }

struct Options {
  std::string scriptFile;
  std::optional<std::string> scriptText;  // a copy's nested lines
  std::optional<HWND> parent;
  pid_t spawnedBy = 0;
  std::vector<std::string> args;
};

// Options come first; the first other word (or "--") starts the arguments.
bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takesValue = a == "--script" || a == "--script-text" || a == "--parent" ||
                            a == "--spawned-by";
    if (a == "--") {
      ++i;
      break;
    }
    if (!takesValue) break;
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    const std::string v = argv[++i];
    if (a == "--script") {
      o.scriptFile = v;
    } else if (a == "--script-text") {
      o.scriptText = v;
    } else if (a == "--parent") {
      o.parent = parseHandle(v);
      if (!o.parent) {
        error = "--parent needs a window handle (0x...), not \"" + v + "\"";
        return false;
      }
    } else {
      o.spawnedBy = static_cast<pid_t>(std::atol(v.c_str()));
    }
  }
  o.args.assign(argv + i, argv + argc);
  return true;
}

// At most kMaxScriptBytes + 1 bytes, so that an oversized file is refused by the parser.
bool readScriptFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.resize(kMaxScriptBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

// This program's file, for copies: its own path (so a copy runs under the same name).
std::string ownProgramFile() {
  std::string path(kMaxProgramPathBytes, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "/proc/self/exe";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

LRESULT scriptedProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Turns SIGTERM into a kTerminate thread message for the main thread. SIGTERM must be blocked in
// every thread (runMain blocks it before any thread starts); this one takes it with sigwait.
class TerminationWatcher {
 public:
  explicit TerminationWatcher(DWORD mainThread) {
    thread_ = std::thread([this, mainThread] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      int received = 0;
      while (sigwait(&set, &received) != 0) {
      }
      if (!stopping_) (void)plat::postThreadMessage(mainThread, kTerminate, 0, 0);
      finished_ = true;
    });
  }
  ~TerminationWatcher() {
    stopping_ = true;
    if (!finished_) ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The running script: its windows, its copies, and where it stands.
class Program {
 public:
  Program(std::vector<Step> steps, Options options, std::string argv0)
      : steps_(std::move(steps)), options_(std::move(options)), argv0_(std::move(argv0)) {}

  int run();
  LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  // A window of this program; `root` when its parent is not one of ours (it has none, or it
  // lives in another process): the program ends when its last root window is gone.
  struct LiveWindow {
    std::string name;
    bool root = false;
    WindowProcedure previous = nullptr;  // a built-in class's procedure, taken over
  };
  struct CloseRule {
    CloseAction action = CloseAction::Destroy;
    int code = 0;
  };
  enum class Wait { None, Sleep, Copy };

  void advance();
  void perform(const WindowStep& step);
  void perform(const SpawnStep& step);
  void perform(const OnCloseStep& step) { closeRules_[step.window] = {step.action, step.code}; }
  void perform(const SleepStep& step);
  void perform(const ExitStep& step) {
    printReady();
    quit(step.code);
  }
  void perform(const RecordStep& step);
  void onThreadMessage(const Message& m);
  bool resolveParent(const ParentRef& ref, const std::string& who, HWND& out);
  bool takesOverClass(const std::string& className);
  void destroy(HWND window);
  void printReady();
  void quit(int code);
  void fail(const std::string& text);

  std::vector<Step> steps_;
  Options options_;
  std::string argv0_;
  std::unique_ptr<SpawnedCopies> copies_;

  std::map<HWND, LiveWindow> live_;
  std::map<std::string, HWND> byName_;
  std::map<std::string, CloseRule> closeRules_;
  std::map<std::string, bool> classes_;  // lower-case name -> built in (taken over per window)
  std::size_t roots_ = 0;

  std::size_t next_ = 0;
  Wait wait_ = Wait::None;
  UINT_PTR sleepTimer_ = 0;
  std::size_t awaitedCopy_ = 0;
  int destroying_ = 0;  // inside our own destroyWindow: WM_DESTROY is real, not a message
  bool scriptDone_ = false;
  bool readyPrinted_ = false;
  bool quitting_ = false;
  bool failed_ = false;
  bool ending_ = false;  // after the loop: windows are released without lines
};

Program* g_program = nullptr;

LRESULT scriptedProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!g_program) return plat::defaultWindowProcedure(window, message, wParam, lParam);
  return g_program->procedure(window, message, wParam, lParam);
}

int Program::run() {
  const DWORD mainThread = plat::ensureMessageQueue();
  copies_ = std::make_unique<SpawnedCopies>(mainThread);
  TerminationWatcher watcher(mainThread);
  g_program = this;

  advance();
  int code = 0;
  Message m;
  for (;;) {
    const BOOL got = plat::getMessage(m);
    if (got <= 0) {
      code = got == 0 ? static_cast<int>(m.wParam) : kScriptError;
      break;
    }
    if (m.window == nullptr) {
      onThreadMessage(m);
      continue;
    }
    plat::dispatchMessage(m);
  }

  ending_ = true;
  if (sleepTimer_) (void)plat::killTimer(nullptr, sleepTimer_);
  std::vector<HWND> roots;
  for (const auto& [h, w] : live_)
    if (w.root) roots.push_back(h);
  for (HWND h : roots) destroy(h);
  copies_->end();
  g_program = nullptr;
  if (failed_) return kScriptError;
  emitLine("EXIT " + std::to_string(code));
  return code;
}

void Program::advance() {
  while (!quitting_ && wait_ == Wait::None && next_ < steps_.size()) {
    const Step& step = steps_[next_++];
    std::visit([this](const auto& s) { perform(s); }, step);
  }
  if (quitting_ || wait_ != Wait::None || scriptDone_) return;
  scriptDone_ = true;
  printReady();
  if (roots_ == 0) quit(0);
}

bool Program::resolveParent(const ParentRef& ref, const std::string& who, HWND& out) {
  out = ref.foreign;
  if (ref.name.empty()) return true;
  auto it = byName_.find(ref.name);
  if (it == byName_.end()) {
    fail(who + ": its parent \"" + ref.name + "\" is gone");
    return false;
  }
  out = it->second;
  return true;
}

// Classes are registered with the scripted procedure on first use. A class the platform has
// built in ("Edit", "Button", "Static") keeps its own, and each window is subclassed instead.
bool Program::takesOverClass(const std::string& className) {
  const std::string key = lower(className);
  auto it = classes_.find(key);
  if (it != classes_.end()) return it->second;
  const auto registered = plat::registerWindowClass({className, &scriptedProcedure});
  const bool builtIn = !registered && registered.error() == QZ_ERROR_CLASS_ALREADY_EXISTS;
  classes_[key] = builtIn;
  return builtIn;
}

void Program::perform(const WindowStep& step) {
  const std::string who = "window \"" + step.name + "\"";
  HWND parent = nullptr;
  if (!resolveParent(step.parent, who, parent)) return;
  const bool builtIn = takesOverClass(step.className);
  plat::WindowSpec spec;
  spec.className = step.className;
  spec.title = step.title;
  spec.styleBits = (step.visible ? plat::style::Visible : 0) | (parent ? plat::style::Child : 0);
  spec.parent = parent;
  spec.controlId = step.controlId;
  auto created = plat::createWindow(spec);
  if (!created) {
    fail(who + ": cannot create it (error " + std::to_string(created.error()) + ")");
    return;
  }
  const HWND h = *created;
  LiveWindow w{step.name, live_.count(parent) == 0, nullptr};
  if (builtIn) {
    auto previous = plat::setWindowProcedure(h, &scriptedProcedure);
    if (previous) w.previous = *previous;
  }
  live_[h] = w;
  byName_[step.name] = h;
  if (w.root) ++roots_;
  emitLine("WINDOW " + step.name + " " + formatHandle(h));
}

void Program::perform(const SpawnStep& step) {
  const std::string who = "spawn \"" + step.name + "\"";
  std::vector<std::string> argv = {argv0_, "--script-text", step.script, "--spawned-by",
                                   std::to_string(::getpid())};
  if (step.parent.given()) {
    HWND parent = nullptr;
    if (!resolveParent(step.parent, who, parent)) return;
    argv.insert(argv.end(), {"--parent", formatHandle(parent)});
  }
  argv.push_back("--");
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::string error;
  auto index = copies_->start(step.name, ownProgramFile(), argv, error);
  if (!index) {
    fail(who + ": " + error);
    return;
  }
  wait_ = Wait::Copy;
  awaitedCopy_ = *index;
}

void Program::perform(const SleepStep& step) {
  printReady();
  if (step.ms == 0) return;
  auto timer = plat::setTimer(nullptr, 0, std::chrono::milliseconds(step.ms));
  if (!timer) {
    fail("sleep_ms: no timer (error " + std::to_string(timer.error()) + ")");
    return;
  }
  sleepTimer_ = *timer;
  wait_ = Wait::Sleep;
}

void Program::perform(const RecordStep& step) {
  const nlohmann::json line = {{"pid", static_cast<int64_t>(::getpid())}, {"args", options_.args}};
  std::ofstream out(step.file, std::ios::binary | std::ios::app);
  // Arguments that are not UTF-8 are recorded with replacement characters, never refused.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) fail("record: cannot append to \"" + step.file + "\"");
}

void Program::onThreadMessage(const Message& m) {
  if (quitting_) return;
  if (m.message == kTerminate) {
    quit(kTerminatedCode);
    return;
  }
  if (m.message == plat::msg::Timer && wait_ == Wait::Sleep && m.wParam == sleepTimer_) {
    (void)plat::killTimer(nullptr, sleepTimer_);
    sleepTimer_ = 0;
    wait_ = Wait::None;
    advance();
    return;
  }
  if (wait_ != Wait::Copy || m.wParam != awaitedCopy_) return;
  const std::string who = "spawn \"" + copies_->name(awaitedCopy_) + "\"";
  if (m.message == kCopyReady) {
    wait_ = Wait::None;
    advance();
  } else if (m.message == kCopyTimedOut) {
    fail(who + ": no READY within " + std::to_string(kCopyReadyTimeout.count()) + " s");
  } else if (m.message == kCopyEnded) {
    fail(who + ": ended with code " + std::to_string(m.lParam) + " before READY");
  }
}

LRESULT Program::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto it = live_.find(window);
  // WM_CREATE comes before the window is known here.
  if (it == live_.end()) return plat::defaultWindowProcedure(window, message, wParam, lParam);
  LiveWindow& w = it->second;
  switch (message) {
    case plat::msg::Close: {
      if (ending_) return 0;
      emitLine("CLOSE " + w.name);
      CloseRule rule;
      if (auto r = closeRules_.find(w.name); r != closeRules_.end()) rule = r->second;
      if (rule.action == CloseAction::Destroy) destroy(window);
      else if (rule.action == CloseAction::Exit) quit(rule.code);
      return 0;
    }
    case plat::msg::Destroy:
      if (ending_) return 0;
      emitLine("DESTROY " + w.name);
      // Sent by another process, WM_DESTROY leaves the window in place; a main window's
      // procedure ends the program on it all the same.
      if (destroying_ == 0 && w.root) quit(0);
      return 0;
    case plat::msg::NcDestroy:
      if (destroying_ > 0) {
        const bool root = w.root;
        byName_.erase(w.name);
        live_.erase(it);
        if (root && --roots_ == 0 && !ending_) quit(0);
      }
      return 0;
    default:
      return plat::callWindowProcedure(w.previous ? w.previous : &plat::defaultWindowProcedure,
                                       window, message, wParam, lParam);
  }
}

void Program::destroy(HWND window) {
  ++destroying_;
  (void)plat::destroyWindow(window);
  --destroying_;
}

void Program::printReady() {
  if (readyPrinted_) return;
  readyPrinted_ = true;
  emitLine("READY");
}

void Program::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  plat::postQuitMessage(code);
}

void Program::fail(const std::string& text) {
  report(text);
  failed_ = true;
  quit(kScriptError);
}

int runMain(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    report(error);
    return kScriptError;
  }
  if (options.spawnedBy > 0) {
    // A copy ends with the program that started it, as a browser's tab process does.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != options.spawnedBy) {
      report("the program that started this copy has ended");
      return kScriptError;
    }
  }

  Expansion expansion{options.args, std::nullopt};
  if (options.parent) expansion.parent = formatHandle(*options.parent);
  ParsedScript script;
  std::string source;
  if (options.scriptText) {
    source = "nested script";
    script = parseScriptArray(*options.scriptText, expansion);
  } else {
    source = options.scriptFile;
    if (source.empty()) {
      const char* fromEnv = std::getenv(kScriptVariable);
      source = fromEnv ? fromEnv : "";
    }
    if (source.empty()) {
      report(std::string("no script: give --script FILE or set ") + kScriptVariable);
      return kScriptError;
    }
    std::string text;
    if (!readScriptFile(source, text)) {
      report(source + ": cannot read it");
      return kScriptError;
    }
    script = parseScriptLines(text, expansion);
  }
  if (!script.ok()) {
    report(source + ": " + script.error);
    return kScriptError;
  }
  Program program(std::move(script.steps), std::move(options), argc > 0 ? argv[0] : "qz_fakewin");
  return program.run();
}

}  // namespace
}  // namespace qz::fakewin

int main(int argc, char** argv) { return qz::fakewin::runMain(argc, argv); }
