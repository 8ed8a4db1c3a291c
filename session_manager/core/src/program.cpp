// Sesmond as a program; see qz/sesmond/program.h.
#include "qz/sesmond/program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <list>
#include <memory>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/locale.h"
#include "qz/plat/mailslot.h"
#include "qz/plat/named_mutex.h"
#include "qz/plat/window.h"
#include "qz/plat/path.h"
#include "qz/plat/time.h"
#include "qz/plat/ui.h"
#include "qz/sesmond/config.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/key_transfer.h"
#include "qz/sesmond/main_window.h"
#include "qz/sesmond/process_death.h"
#include "qz/sesmond/screen_lock.h"
#include "qz/sesmond/secure_connect.h"
#include "qz/sesmond/windows.h"
#include "qzv/certmng.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

constexpr std::size_t kLanguageTextBuffer = 1024;

// SIGTERM and SIGINT end the program as Exit does: they are blocked in every thread and taken by
// one watcher thread, which asks the main thread to end.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SignalWatch() {
    stop();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void start(MainLink& main) {
    thread_ = std::thread([this, &main] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set_, &signal) != 0) continue;
        if (stopping_) return;
        main.requestEnd();
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void showMessage(int textId, const std::string& caption) {
  (void)qz::plat::messageBox(nullptr, languageText(textId), caption,
                             qz::plat::msgbox::Ok | qz::plat::msgbox::SystemModal);
}

// Drops what the outside libraries keep for sessions: kept secrets, their second cache, kept
// certificates, and the utility library's cache.
void dropKeptSecrets() {
  (void)VRQZ_DropKeptSecrets("");
  (void)VRQZ_ClearSecondCache("", 0);
  (void)VRQZ_ForgetCertContext("");
  (void)VRQZ_ResetCache(0);
}

// How long a start waits for an instance that is ending (nominal, scaled): the end's own bound
// on waiting for connection threads, and some.
constexpr std::chrono::milliseconds kEndingInstanceWait{15000};
constexpr std::chrono::milliseconds kEndingInstancePoll{20};

// The instance lock, or nothing when another instance runs. An instance whose end has begun
// (it holds the ending mutex from before its command server stops until it is gone) is waited
// for: a client that found no server and starts the program in that moment gets one that
// serves, whatever the timing. The ending mutex is given up after the instance lock, so an
// instance found holding the lock and not ending is running.
std::optional<qz::plat::NamedMutex> takeInstanceLock() {
  const auto deadline =
      std::chrono::steady_clock::now() + qz::plat::scaled(kEndingInstanceWait);
  for (;;) {
    auto instance = qz::plat::NamedMutex::create(kInstanceMutexName);
    if (!instance) return std::nullopt;
    if (!instance->alreadyExisted()) return std::move(*instance);
    instance->close();
    if (!qz::plat::NamedMutex::open(kEndingMutexName)) {
      // Not ending; or it ended between the two looks, which one more look tells.
      auto again = qz::plat::NamedMutex::create(kInstanceMutexName);
      if (again && !again->alreadyExisted()) return std::move(*again);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kEndingInstancePoll);
  }
}

}  // namespace

ProcessWatchThreads::~ProcessWatchThreads() { joinAll(); }

bool ProcessWatchThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  reapEnded();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back({std::thread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ProcessWatchThreads::reapEnded() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ProcessWatchThreads::kept() {
  std::lock_guard lock(mutex_);
  reapEnded();
  return threads_.size();
}

void ProcessWatchThreads::joinAll() {
  std::lock_guard lock(mutex_);
  for (auto& t : threads_)
    if (t.thread.joinable()) t.thread.join();
  threads_.clear();
}

std::string languageText(int id) {
  std::array<char, kLanguageTextBuffer> buf{};
  if (VRQZ_LoadString(0, nullptr, id, 0, buf.data(), static_cast<int>(buf.size())) != 0) return {};
  auto utf8 = qz::plat::ansiToUtf8(buf.data());
  return utf8 ? *utf8 : std::string();
}

void releaseThroughChannelLibrary(ChannelSession* session) { ChannelSession_Free(session); }

// The mailslot notice of a dying browser: "PROCESSDIE", a line feed, "PID=" and the value. Any
// other message gives nothing.
std::optional<ProcessDeathNotice> mailslotNotice(std::string_view message) {
  if (auto zero = message.find('\0'); zero != std::string_view::npos) message = message.substr(0, zero);
  const size_t first = message.find('\n');
  if (first == std::string_view::npos || message.substr(0, first) != "PROCESSDIE") return std::nullopt;
  std::string_view second = message.substr(first + 1);
  if (auto end = second.find('\n'); end != std::string_view::npos) second = second.substr(0, end);
  if (!second.starts_with("PID=")) return std::nullopt;
  return parseProcessDeathValue(second.substr(4));
}

int runSesmond(const ProgramHooks& hooks) {
  SignalWatch signals;

  // 1. One instance per user (an instance that is ending is waited for).
  auto instance = takeInstanceLock();
  if (!instance) return 0;

  // 2. The mailslot through which dying browsers announce themselves.
  std::optional<qz::plat::MailslotServer> mailslot;
  if (auto m = qz::plat::MailslotServer::create(kMailslotName))
    mailslot.emplace(std::move(*m));
  else
    sesmondLog(kLogRequest, "mailslot not created: %u", m.error());

  // 3. The configuration.
  SharedConfig config;
  config.path = configFilePath();
  if (LoadConfig(config.config, config.path) != 0) SetConfigDefaults(config.config);

  // 4. The language.
  if (VRQZ_GetLanguage() == 0) (void)VRQZ_SetLanguage(qz::plat::systemDefaultLanguage());

  // 5. The session table.
  SessionTable table(hooks.channelRelease ? hooks.channelRelease : &releaseThroughChannelLibrary);
  if (table.InitSlots(effectiveNumSlots(config.config)) != 0) {
    showMessage(kTextInitFailed, languageText(kTextProgramCaption));
    return 0;
  }
  if (hooks.afterInitSlots) hooks.afterInitSlots(table);

  // 6, 7. Folders, the key-database transfer and the shared random.
  config.config.logDir = GetLogFolder();
  PrepareKeyFolders(config.config);
  (void)TransferKeyDatabase(config.config);
  SharedRandom random;
  (void)random.renew();

  // 8. A window of this class and title means another instance runs after all.
  if (qz::plat::findWindow(kMainWindowClass, kMainWindowTitle) != nullptr) {
    showMessage(kTextAlreadyRunning, languageText(kTextProgramCaption));
    return 0;
  }

  ScreenLock screenLock;
  const bool screenLockAbsent = screenLockModuleAbsent();
  MainWindow window(config, screenLock);
  ProcessWatch watch;
  std::atomic<int> visibleCounter{0};
  // The secure-channel client with its certificate callbacks, for the connect commands.
  SecureConnect secureConnect(config, screenLock);
  CommandContext context{table,          window,           watch, random, visibleCounter,
                         screenLockAbsent, hooks.onProcessDeath, &secureConnect};
  CommandServer server(context, hooks.server);
  bool quiet = true;

  // The process-watch threads of mailslot notices: those that have ended are joined whenever a
  // notice comes, the rest at the end (the watch is stopped first, so they end at once).
  ProcessWatchThreads watchers;
  // Held from the moment the end begins until the process ends (see takeInstanceLock).
  qz::plat::NamedMutex ending;

  // 9. The hidden main window; its creation starts the command server.
  MainWindowHooks windowHooks;
  windowHooks.onCreate = [&](HWND) {
    return server.start(effectiveServerAddress(config.config), effectiveServerPort(config.config),
                        effectiveListenBacklog(config.config), [&window](int reason) {
                          sesmondLog(kLogRequest, "command server ended: %d", reason);
                          showMessage(kTextServerFailed, std::string(kProgramCaption));
                          window.requestEnd();
                        }) == 0;
  };
  windowHooks.onDestroy = [&] {
    if (auto e = qz::plat::NamedMutex::create(kEndingMutexName)) ending = std::move(*e);
    watch.stop();
    quiet = server.stop();
  };
  windowHooks.freeSlots = [&] { table.FreeSlots(); };
  WindowFlags windowFlags;
  windowHooks.onCommand = [&](HWND owner, int command) {
    if (hooks.onCommand) return hooks.onCommand(owner, command, config, table);
    switch (command) {
      case kCmdSettings:
        return runSettingsWindow(owner, config, table, windowFlags);
      case kCmdSessionList:
        runSessionListWindow(owner, table, config, windowFlags);
        return false;
      case kCmdAbout:
        runAboutWindow(owner, windowFlags);
        return false;
      default:
        // The certificate manager comes with certificate management; until then the request
        // is only recorded.
        qz::plat::recordUiEvent("certificate_manager", {{"command", std::to_string(command)}});
        return false;
    }
  };
  windowHooks.onMailslotMessage = [&](std::string message) {
    auto notice = mailslotNotice(message);
    if (!notice) return;
    // A process-watch thread that cannot be started is ignored.
    (void)watchers.start([&, n = *notice] {
      const DeathOutcome outcome = runProcessDeath(table, watch, n, screenLockAbsent, window);
      if (hooks.onProcessDeath) hooks.onProcessDeath(n, outcome);
    });
  };
  auto created = window.create(windowHooks, mailslot ? &*mailslot : nullptr);
  if (created) {
    signals.start(window);
    (void)window.run();
  }

  // The end.
  watch.stop();
  watchers.joinAll();
  if (!created) quiet = server.stop();
  dropKeptSecrets();
  // Everything a new instance would meet (the window, the port, the mailslot, the configuration
  // file) is gone before the instance lock is.
  mailslot.reset();
  instance->close();
  signals.stop();
  if (!quiet) {
    // A connection thread still runs (it cannot be stopped from here): leave without running
    // destructors under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace qz::sesmond
