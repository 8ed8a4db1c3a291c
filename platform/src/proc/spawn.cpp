// Starting programs: CreateProcessA, and ShellExecuteA of executables and of documents through
// their registered type; see qz/plat/process.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "proc/children.h"
#include "proc/procstat.h"
#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/plat/registry.h"
#include "qz/plat/time.h"

extern char** environ;

namespace qz::plat {
namespace {

// How long a detached start may take until the program is running (both forks and the exec).
constexpr auto kDetachedStartTimeout = std::chrono::milliseconds(10000);
// Descriptors marked close-on-exec one by one where close_range is missing.
constexpr int kDescriptorScanLimit = 65536;
// Bytes read to tell a program from a document.
constexpr std::size_t kMagicSize = 4;

const char* const kStrippedVariables[] = {"QZ_IE_PROTECTED_MODE", kShowStateVariable};

constexpr const char* kNullDevice = "/dev/null";
constexpr mode_t kLogFileMode = 0600;

DWORD errorFromErrno(int e) {
  switch (e) {
    case ENOENT: return QZ_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return QZ_ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
    case ELIBBAD: return QZ_ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN: return QZ_ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
    case EINVAL: return QZ_ERROR_INVALID_PARAMETER;
    default: return QZ_ERROR_ACCESS_DENIED;  // EACCES, EPERM, ETXTBSY, ...
  }
}

bool isRegularFile(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool namesFolder(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool hasExtension(std::string_view name) {
  const auto base = name.find_last_of("\\/:");
  return name.find('.', base == std::string_view::npos ? 0 : base + 1) != std::string_view::npos;
}

// The program file a name stands for (CreateProcess's search, without the system folders).
Result<std::string> findProgram(std::string_view name) {
  if (name.empty()) return Error{QZ_ERROR_FILE_NOT_FOUND};
  std::vector<std::string> names{std::string(name)};
  if (!hasExtension(name)) names.push_back(std::string(name) + ".exe");

  if (namesFolder(name)) {
    DWORD firstError = QZ_ERROR_FILE_NOT_FOUND;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto host = toHostPath(names[i]);
      if (host && isRegularFile(*host)) return *host;
      if (!host && i == 0) firstError = host.error();
    }
    return Error{firstError};
  }

  // The folder of our own program, the current folder, then PATH.
  std::vector<std::string> folders;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<std::size_t>(n));
    folders.push_back(exe.substr(0, exe.rfind('/') + 1));
  }
  if (char* cwd = ::getcwd(nullptr, 0)) {
    folders.emplace_back(cwd);
    std::free(cwd);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string_view item = rest.substr(0, colon);
      if (!item.empty()) folders.emplace_back(item);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const auto& folder : folders) {
    for (const auto& candidate : names) {
      // Through the Windows form, so that names match without regard to case.
      auto host = toHostPath(joinWindowsPath(toWindowsPath(folder), candidate));
      if (host && isRegularFile(*host)) return *host;
    }
  }
  return Error{QZ_ERROR_FILE_NOT_FOUND};
}

// An executable file that we start ourselves: ELF, or a script with "#!".
bool isProgramFile(const std::string& hostPath) {
  if (::access(hostPath.c_str(), X_OK) != 0) return false;
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[kMagicSize] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (n >= 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return true;
  return n >= 2 && magic[0] == '#' && magic[1] == '!';
}

// argv and envp arrays for exec: the strings and the null-terminated pointer array over them.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Our environment without the variables a child must not inherit, plus its show state.
std::vector<std::string> childEnvironment(const std::optional<int>& show) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool stripped = false;
    for (const char* s : kStrippedVariables) stripped = stripped || equalsIgnoreCase(name, s);
    if (!stripped) env.emplace_back(entry);
  }
  if (show) env.push_back(std::string(kShowStateVariable) + "=" + std::to_string(*show));
  return env;
}

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct Launch {
  std::string program;  // host path
  CStringArray argv;
  CStringArray envp;
  std::string directory;  // host path, empty: ours
  // A detached program's standard output and error (host paths, appended to); the null device
  // when empty or when they cannot be opened.
  std::string outputLog;
  std::string errorLog;
};

// The files a detached program writes its standard output and error to: the null device, or
// "<program>.out" and "<program>.err" in the folder QZ_DETACHED_LOG_DIR names.
void chooseDetachedLogs(Launch& launch) {
  const char* folder = std::getenv(kDetachedLogDirVariable);
  if (!folder || !*folder) return;
  const std::string base = launch.program.substr(launch.program.rfind('/') + 1);
  launch.outputLog = std::string(folder) + "/" + base + ".out";
  launch.errorLog = std::string(folder) + "/" + base + ".err";
}

// A child of ours through posix_spawn: default signals, empty mask, descriptors above 2 closed.
Result<Process> spawnChild(const Launch& launch) {
  SpawnFileActions fa;
  if (!launch.directory.empty() &&
      posix_spawn_file_actions_addchdir_np(&fa.actions, launch.directory.c_str()) != 0)
    return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  if (posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3) != 0)
    return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  SpawnAttributes at;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&at.attributes, &none);
  posix_spawnattr_setsigdefault(&at.attributes, &all);
  posix_spawnattr_setflags(&at.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, launch.program.c_str(), &fa.actions, &at.attributes,
                             launch.argv.data(), launch.envp.data());
  if (rc != 0) return Error{errorFromErrno(rc)};
  // Our unreaped child keeps its pid, so its start time is read safely here.
  const auto st = detail::readProcStat(pid);
  const uint64_t startTime = st ? st->startTime : 0;
  detail::registerChild(pid, startTime);
  return ProcessAccess::make(pid, startTime, true);
}

// Records the forked processes send up the start pipe.
struct StartRecord {
  int32_t kind;
  int32_t value;
};
enum : int32_t { kRecordProgramPid = 1, kRecordFailure = 2 };

void sendRecord(int fd, int32_t kind, int32_t value) {
  const StartRecord r{kind, value};
  (void)!::write(fd, &r, sizeof r);  // smaller than PIPE_BUF: one atomic write
}

// Opens a standard stream of a detached program onto `target` (a log file, else the null
// device). Async-signal-safe. False when not even the null device opens.
bool redirect(int target, const char* log, int flags) {
  int fd = *log == '\0' ? -1 : ::open(log, flags | O_CREAT | O_APPEND, kLogFileMode);
  if (fd < 0) fd = ::open(kNullDevice, flags);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

// In the grandchild, between fork and exec: async-signal-safe calls only.
[[noreturn]] void execProgram(const Launch& launch, int reportFd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) {
    sendRecord(reportFd, kRecordFailure, errno);
    ::_exit(127);
  }
  // A detached program keeps nothing of its starter's standard streams (a reader of the
  // starter's output would otherwise wait for as long as the program lives). The report pipe
  // moves out of their way first.
  if (reportFd <= STDERR_FILENO) {
    const int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) ::_exit(127);
    reportFd = moved;
  }
  if (!redirect(STDIN_FILENO, "", O_RDONLY) ||
      !redirect(STDOUT_FILENO, launch.outputLog.c_str(), O_WRONLY) ||
      !redirect(STDERR_FILENO, launch.errorLog.c_str(), O_WRONLY)) {
    sendRecord(reportFd, kRecordFailure, errno);
    ::_exit(127);
  }
  // Everything above 2 closes at exec, the report pipe included.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < kDescriptorScanLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  sendRecord(reportFd, kRecordFailure, errno);
  ::_exit(127);
}

// Waits for the intermediate process, which exits right after its fork; killed at the deadline.
void reapIntermediate(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Fire and forget: setsid and a double fork, so the program is nobody's child of ours and never
// a zombie here. The intermediate is reaped before returning.
Result<Process> spawnDetached(Launch& launch) {
  chooseDetachedLogs(launch);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{errorFromErrno(errno)};
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int e = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Error{errorFromErrno(e)};
  }
  if (intermediate == 0) {
    ::close(pipeFds[0]);
    if (::setsid() < 0) {
      sendRecord(pipeFds[1], kRecordFailure, errno);
      ::_exit(1);
    }
    const pid_t program = ::_Fork();
    if (program < 0) {
      sendRecord(pipeFds[1], kRecordFailure, errno);
      ::_exit(1);
    }
    if (program == 0) execProgram(launch, pipeFds[1]);
    sendRecord(pipeFds[1], kRecordProgramPid, program);
    ::_exit(0);
  }
  ::close(pipeFds[1]);

  // The pipe ends when the intermediate has exited and the program has exec'd (or failed).
  const auto deadline = std::chrono::steady_clock::now() + scaled(kDetachedStartTimeout);
  pid_t program = -1;
  int failure = 0;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipeFds[0], POLLIN, 0};
    const int p = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) break;
    StartRecord r{};
    const ssize_t n = ::read(pipeFds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) {
      ended = n == 0;
      break;
    }
    if (r.kind == kRecordProgramPid) program = r.value;
    else if (r.kind == kRecordFailure) failure = r.value;
  }
  ::close(pipeFds[0]);
  reapIntermediate(intermediate, deadline);

  if (failure != 0) return Error{errorFromErrno(failure)};
  if (program <= 0) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  if (!ended) {
    // Neither exec'd nor failed in time: the start counts as failed, and the program goes.
    ::kill(program, SIGKILL);
    return Error{QZ_ERROR_TIMEOUT};
  }
  const auto st = detail::readProcStat(program);
  return ProcessAccess::make(program, st ? st->startTime : 0, false);
}

Result<Process> launch(const std::string& program, std::vector<std::string> argv,
                       const StartOptions& options) {
  std::string directory;
  if (!options.currentDirectory.empty()) {
    auto host = toHostPath(options.currentDirectory);
    if (!host) return Error{host.error()};
    if (!isFolder(*host)) return Error{QZ_ERROR_PATH_NOT_FOUND};
    directory = *host;
  }
  Launch l{program, CStringArray(std::move(argv)), CStringArray(childEnvironment(options.show)),
           directory, {}, {}};
  return options.detached ? spawnDetached(l) : spawnChild(l);
}

// Extensions of files that are programs themselves; a file with any other extension is a
// document and opens with the program registered for its type.
constexpr std::string_view kProgramExtensions[] = {"exe", "com", "bat", "cmd"};
// The registered open command of a document type (HKEY_CLASSES_ROOT).
constexpr std::string_view kOpenCommandKey = "\\shell\\open\\command";
// The place of the document in an open command, and the parameters, which a document has none of.
constexpr std::string_view kDocumentPlaceholder = "%1";
constexpr std::string_view kParametersPlaceholder = "%*";

// The text after the last "." of the file name ("" when it has none).
std::string_view extensionOf(std::string_view file) {
  const auto base = file.find_last_of("\\/:");
  const std::string_view name = base == std::string_view::npos ? file : file.substr(base + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool namesDocument(std::string_view extension) {
  if (extension.empty()) return false;
  for (std::string_view program : kProgramExtensions)
    if (equalsIgnoreCase(extension, program)) return false;
  return true;
}

// HKCR\.<ext> (default) names the type; HKCR\<type>\shell\open\command (default) is its command.
Result<std::string> openCommandOf(std::string_view extension) {
  auto type = regReadString(kHkeyClassesRoot, "." + std::string(extension), "");
  if (!type) return Error{type.error()};
  if (type->empty()) return Error{QZ_ERROR_FILE_NOT_FOUND};
  auto command = regReadString(kHkeyClassesRoot, *type + std::string(kOpenCommandKey), "");
  if (!command) return Error{command.error()};
  if (command->empty()) return Error{QZ_ERROR_FILE_NOT_FOUND};
  return *command;
}

// The words of an open command with the document put in place of "%1" (in the words, so that
// the document's name is never read as part of a command line); the document is added as the
// last word when the command names no place for it.
std::vector<std::string> openCommandArguments(std::string_view command, std::string_view document) {
  std::vector<std::string> argv;
  bool placed = false;
  for (auto& word : splitCommandLine(command)) {
    if (word == kParametersPlaceholder) continue;
    for (auto at = word.find(kDocumentPlaceholder); at != std::string::npos;
         at = word.find(kDocumentPlaceholder, at + document.size())) {
      word.replace(at, kDocumentPlaceholder.size(), document);
      placed = true;
    }
    argv.push_back(std::move(word));
  }
  if (!argv.empty() && !placed) argv.emplace_back(document);
  return argv;
}

}  // namespace

Result<Process> startProcess(std::string_view applicationName, std::string_view commandLine,
                             const StartOptions& options) {
  std::vector<std::string> argv = splitCommandLine(commandLine);
  const std::string name = !applicationName.empty() ? std::string(applicationName)
                           : argv.empty()           ? std::string()
                                                    : argv.front();
  if (name.empty()) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (argv.empty()) argv.push_back(name);
  auto program = findProgram(name);
  if (!program) return Error{program.error()};
  return launch(*program, std::move(argv), options);
}

Result<Process> shellExecute(std::string_view file, std::string_view parameters,
                             const StartOptions& options) {
  auto program = findProgram(file);
  if (!program) return Error{program.error()};
  const std::string_view extension = extensionOf(file);
  if (!namesDocument(extension)) {
    if (!isProgramFile(*program)) return Error{QZ_ERROR_NO_ASSOCIATION};
    std::vector<std::string> argv{std::string(file)};
    for (auto& word : splitArguments(parameters)) argv.push_back(std::move(word));
    return launch(*program, std::move(argv), options);
  }
  // A document opens with the program of its type, whatever its content looks like.
  auto command = openCommandOf(extension);
  if (!command) return Error{QZ_ERROR_NO_ASSOCIATION};
  std::vector<std::string> argv = openCommandArguments(*command, file);
  if (argv.empty()) return Error{QZ_ERROR_NO_ASSOCIATION};
  auto opener = findProgram(argv.front());
  if (!opener) return Error{opener.error()};
  return launch(*opener, std::move(argv), options);
}

}  // namespace qz::plat
