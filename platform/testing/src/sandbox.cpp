// The test sandbox; see qz/testing/sandbox.h.
#include "qz/testing/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qz/common/install_paths.h"
#include "qz/plat/config.h"
#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/plat/registry.h"

namespace fs = std::filesystem;

namespace qz::testing {
namespace {

// Variables a sandbox always controls: the platform's own, the Windows ones and the proxies.
const char* const kClearedVariables[] = {
    "QZ_DRIVES", "QZ_WINVER", "QZ_ACP", "QZ_LANGID", "QZ_CODEPAGES", "QZ_IE_PROTECTED_MODE",
    "QZ_BUILTIN_MISSING", "QZ_TIME_SCALE", "QZ_ELEVATION", "QZ_DEBUG_OUTPUT",
    "ProgramFiles", "SystemRoot", "USERPROFILE", "TEMP", "TMP",
    "http_proxy", "https_proxy", "no_proxy", "all_proxy", "ftp_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "FTP_PROXY"};

// Time that endAdoptedProcesses gives between SIGTERM and SIGKILL in each round.
constexpr auto kGracePeriod = std::chrono::milliseconds(2000);
// How long one module's registration may take while staging.
constexpr auto kRegistrationTimeout = std::chrono::milliseconds(30000);

// The browser version a fresh machine reports (HKLM, value "IE", REG_SZ); scripts/stage writes the
// same value.
constexpr const char* kBrowserVersionKey =
    "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector";
constexpr const char* kBrowserVersion = "9.0000";

// Creates a private directory under /tmp and throws when that fails. mkdtemp replaces the six X
// characters in place, so it needs a writable buffer with a terminating zero.
std::string makeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  chmod(buf.data(), 0700);
  return buf.data();
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that putEnv can
// restore either state exactly.
std::optional<std::string> currentEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void putEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

// A file that cannot be opened reads as an empty string. Callers rely on this for logs not yet
// written and for processes that vanish while /proc is being scanned.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Children of this process: its own and the adopted orphans (ppid field of /proc/<pid>/stat).
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return out;
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process ids: for "self" the parse stops at the first letter, so
    // end does not point at the terminator.
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. "42 (my )prog) S 7 42" leaves "S 7 42", which gives state S and
    // parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Collects every child that has already ended, without blocking. The exit statuses are dropped: a
// later waitFor on such a pid finds no child and returns nullopt.
void reapExited() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool containsSanitizerReport(const std::string& text) {
  for (const char* marker : {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

// Appends this sandbox's log_path to a sanitizer's option string.
std::string withLogPath(const std::optional<std::string>& options, const std::string& logPath) {
  // Options the caller already had are kept: "halt_on_error=1" becomes
  // "halt_on_error=1:log_path=...". Ours comes last so that it wins over an earlier log_path.
  std::string o = options.value_or("");
  if (!o.empty()) o += ':';
  return o + "log_path=" + logPath;
}

}  // namespace

std::string packageDir() { return QZ_PACKAGE_DIR; }
std::string buildDir() { return QZ_BINARY_DIR; }
std::string platformLibDir() { return QZ_PLATFORM_LIBDIR; }

// Builds the directories first, then the environment, then the registry value, and enters the
// network namespace last. Programs started later inherit all of it.
Sandbox::Sandbox(SandboxOptions options) {
  dir_ = makeTempDir("qzsb-");
  root_ = dir_ + "/root";
  // "/tmp/qzr-" and six random characters make 15, which leaves 92 of the 107 usable characters of
  // a socket path.
  runtime_ = makeTempDir("qzr-");  // short: socket paths must stay under 108 bytes
  fs::create_directories(root_ + "/drive_c");
  fs::create_directories(logDir());
  fs::create_directories(dir_ + "/sanitizer");

  // Clearing comes before the assignments below, so nothing from the developer's shell leaks into
  // a test.
  for (const char* name : kClearedVariables) saveAndSet(name, std::nullopt);
  saveAndSet("QZ_ROOT", root_);
  saveAndSet("QZ_RUNTIME_DIR", runtime_);
  saveAndSet("QZ_UI", std::string("strict"));
  saveAndSet("QZ_UI_LOG", uiLog());
  // Programs that the system under test starts detached write here, where their sanitizer
  // reports are found like those of the programs the test starts.
  saveAndSet(qz::plat::kDetachedLogDirVariable, logDir());
  const std::string san = dir_ + "/sanitizer/";
  saveAndSet("ASAN_OPTIONS", withLogPath(currentEnv("ASAN_OPTIONS"), san + "asan"));
  saveAndSet("UBSAN_OPTIONS",
             withLogPath(currentEnv("UBSAN_OPTIONS"), san + "ubsan") + ":print_stacktrace=1");
  saveAndSet("TSAN_OPTIONS", withLogPath(currentEnv("TSAN_OPTIONS"), san + "tsan"));
  // The test's own variables come last and can override any default set above.
  for (const auto& [name, value] : options.env) saveAndSet(name, value);
  // The platform library must read the new variables before the registry write below, which is
  // meant for this sandbox.
  qz::plat::reloadConfig();

  // A fresh machine has its browser registered: a page's control reads the browser version here.
  if (auto written = qz::plat::regWriteString(qz::plat::kHkeyLocalMachine, kBrowserVersionKey,
                                              "IE", kBrowserVersion);
      !written)
    throw std::runtime_error("sandbox: registry write failed, error " +
                             std::to_string(written.error()));

  // Every process started from here on ends with the sandbox, detached ones included.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  if (options.networkNamespace) {
    // Opened before the switch, since afterwards this path names the new namespace. It is the
    // thread's own entry because unshare moves only the calling thread; the destructor returns
    // through this descriptor.
    int current = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string why;
    if (current >= 0 && enterNetworkNamespace(&why)) {
      netnsFd_ = current;
    } else {
      if (current >= 0) close(current);
      // The CTest resource lock keeps process tests apart instead (see cmake/QzTesting.cmake).
      std::fprintf(stderr, "sandbox: no network namespace (%s)\n", why.c_str());
    }
  }
}

// Undoes the constructor. Processes end first, while their directories and environment still
// exist; the directories go last.
Sandbox::~Sandbox() {
  endAdoptedProcesses();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (netnsFd_ >= 0) {
    // setns also acts on the calling thread only, so the sandbox has to be destroyed on the thread
    // that created it.
    setns(netnsFd_, CLONE_NEWNET);
    close(netnsFd_);
  }
  for (const auto& [name, value] : savedEnv_) putEnv(name, value);
  qz::plat::reloadConfig();
  // Read after the environment is restored, so the value from outside the sandbox decides, not one
  // set through the options or setEnv.
  if (!std::getenv("QZ_KEEP_SANDBOX")) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
    fs::remove_all(runtime_, ec);
  } else {
    std::fprintf(stderr, "sandbox kept: %s (runtime %s)\n", dir_.c_str(), runtime_.c_str());
  }
}

void Sandbox::saveAndSet(const std::string& name, const std::optional<std::string>& value) {
  // Only the first call for a name records the old value. When QZ_DRIVES is cleared by the
  // constructor and then set by the options, the destructor still restores what it was before the
  // sandbox.
  if (!savedEnv_.count(name)) savedEnv_[name] = currentEnv(name);
  putEnv(name, value);
}

// Changes this process and programs started afterwards; those already running keep their
// environment. The saved value is restored by the destructor.
void Sandbox::setEnv(const std::string& name, const std::optional<std::string>& value) {
  saveAndSet(name, value);
  qz::plat::reloadConfig();
}

// Gives an empty string when the path cannot be mapped, so a caller that appends to the result
// would then get a path at the host's root.
std::string Sandbox::hostPath(const std::string& windowsPath) const {
  auto host = qz::plat::toHostPath(windowsPath);
  return host ? *host : std::string();
}

// Copies the package to its install folder and registers its modules. The result is the Windows
// path of that folder; use hostPath to reach the files. Existing files are overwritten, so it can
// be called again.
std::string Sandbox::stagePackage() {
  const std::string install = qz::common::installFolder(qz::common::ProgramFilesRule::Shell);
  const std::string target = hostPath(install);
  fs::create_directories(target);
  fs::copy(packageDir(), target,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Registration needs the copied files: modules absent from the target are skipped.
  registerStagedModules(install, target);
  return install;
}

// As scripts/stage does: each self-registering module of the build (selfreg.list) that is in the
// package runs its DllRegisterServer through qz_regsvr, in this sandbox's environment.
void Sandbox::registerStagedModules(const std::string& install, const std::string& target) {
  std::ifstream list(buildDir() + "/selfreg.list");
  // A build without the list has nothing to register, which is not an error.
  if (!list) return;
  const std::string regsvr = buildDir() + "/bin/qz_regsvr";
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty() || !fs::is_regular_file(target + "/" + name)) continue;
    // The list uses host separators: "sub/a.dll" is looked up as such in the target but handed to
    // the program as "sub\a.dll" below the install folder.
    std::string windowsName = name;
    for (char& c : windowsName)
      if (c == '/') c = '\\';
    const std::string modulePath = qz::plat::joinWindowsPath(install, windowsName);
    // Checked only once a module needs it, so a package without such modules can be staged when
    // the tool was not built.
    if (!fs::exists(regsvr))
      throw std::runtime_error("stagePackage: " + name + " needs registering but " + regsvr +
                               " is not built");
    pid_t pid = spawn({regsvr, "/s", modulePath}, SpawnOptions{false, "qz_regsvr"});
    // A failed start, a timeout, death by signal and a nonzero exit code all count as failure.
    // Output is appended to one file for all modules, so the message may also show text from
    // earlier ones.
    auto status = pid > 0 ? waitFor(pid, kRegistrationTimeout) : std::nullopt;
    if (!status || !status->exited || status->code != 0)
      throw std::runtime_error("stagePackage: registering " + name + " failed: " +
                               output("qz_regsvr", true));
  }
}

// Starts a program with its output appended to files in the log directory and returns its pid, or
// -1. A program that cannot be executed still yields a pid; the failure shows as exit code 126 or
// 127. A detached program is started through an intermediate process that ends at once, and this
// process adopts it as subreaper, so waitFor works on it too.
pid_t Sandbox::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return -1;
  // "/usr/bin/tool" writes to tool.out and tool.err by default. Runs under the same name share
  // these files.
  std::string name = options.outputName.empty() ? fs::path(argv[0]).filename().string()
                                                : options.outputName;
  const std::string out = logDir() + "/" + name + ".out";
  const std::string err = logDir() + "/" + name + ".err";
  std::vector<char*> args;
  // Built before fork because growing a vector allocates, which is not allowed in the child. The
  // pointers refer to the caller's strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the started program from holding the pipe open.
  if (options.detached && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  // Only async-signal-safe calls between fork and exec.
  auto exec = [&]() {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || n < 0) _exit(126);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 survive execv
    // while the originals are closed.
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(args[0], args.data());
    _exit(127);
  };

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!options.detached) exec();
    // A new session cuts the program off from the test's terminal and process group.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) exec();
    (void)!write(pipeFds[1], &grandchild, sizeof grandchild);
    _exit(grandchild > 0 ? 0 : 1);
  }
  if (!options.detached) return pid;
  // Our write end must be closed, or the read below would never see the end of the pipe if the
  // intermediate process died before writing.
  close(pipeFds[1]);
  pid_t grandchild = -1;
  if (read(pipeFds[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);  // the intermediate process; the grandchild is adopted by us
  return grandchild;
}

// Polls every 10 ms and reaps the child when it ends. Gives nullopt on timeout, leaving the child
// running, and also when pid is not an unreaped child. The status is checked before the deadline,
// so a zero timeout still looks once.
std::optional<ExitStatus> Sandbox::waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
      // For a signal the code is its number: a child ended by SIGKILL gives {false, 9}, while an
      // exit with 3 gives {true, 3}.
      return ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Sandbox::output(const std::string& name, bool err) const {
  return readFile(logDir() + "/" + name + (err ? ".err" : ".out"));
}

// Ends all children of this process, those started directly as well as the adopted ones: SIGTERM,
// up to two seconds of grace, then SIGKILL.
void Sandbox::endAdoptedProcesses() {
  // Processes can start others while they end; those are adopted in turn. A bounded number of
  // rounds is enough for any tree a test builds.
  for (int round = 0; round < 20; ++round) {
    // An ended but unreaped child is still listed in /proc with us as parent, so it must be
    // collected before counting.
    reapExited();
    std::vector<pid_t> children = childProcesses();
    if (children.empty()) return;
    for (pid_t pid : children) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
    while (std::chrono::steady_clock::now() < deadline) {
      reapExited();
      if (childProcesses().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Listed anew, because some have ended and others may have been adopted during the grace
    // period.
    for (pid_t pid : childProcesses()) kill(pid, SIGKILL);
    // Cannot hang on a running program: each pid was either reaped already, which makes waitpid
    // fail at once, or has just been sent SIGKILL.
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
  }
}

// Report files written through log_path, and captured error output that holds a report (the
// UBSan runtime next to ASan writes to stderr whatever its log_path says).
std::vector<std::string> Sandbox::sanitizerReports() const {
  std::vector<std::string> reports;
  std::error_code ec;
  // With the error_code overload a directory that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(dir_ + "/sanitizer", ec)) {
    std::string text = readFile(entry.path().string());
    if (!text.empty()) reports.push_back(entry.path().filename().string() + ":\n" + text);
  }
  for (const auto& entry : fs::directory_iterator(logDir(), ec)) {
    if (entry.path().extension() != ".err") continue;
    std::string text = readFile(entry.path().string());
    if (containsSanitizerReport(text))
      reports.push_back(entry.path().filename().string() + ":\n" + text);
  }
  return reports;
}

// For tests that provoke a report on purpose: what is cleared here no longer fails TearDown.
void Sandbox::clearSanitizerReports() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ + "/sanitizer", ec))
    fs::remove(entry.path(), ec);
  // Captured output is emptied, not removed: a running program has the file open for appending,
  // and its next write lands at the new start. Other text in that file is lost too.
  for (const auto& entry : fs::directory_iterator(logDir(), ec))
    if (entry.path().extension() == ".err" && containsSanitizerReport(readFile(entry.path())))
      fs::resize_file(entry.path(), 0, ec);
}

void SandboxTest::SetUp() { sandbox_ = std::make_unique<Sandbox>(sandboxOptions()); }

void SandboxTest::TearDown() {
  // Reports can be written while a program exits, so processes end before the reports are read,
  // and the directory holding them is removed only after that.
  sandbox_->endAdoptedProcesses();
  for (const std::string& report : sandbox_->sanitizerReports())
    ADD_FAILURE() << "sanitizer report of a child process: " << report;
  sandbox_.reset();
}

}  // namespace qz::testing
