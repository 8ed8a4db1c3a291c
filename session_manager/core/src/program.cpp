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
#include <thread>

#include "qz/plat/codepage.h"
#include "qz/plat/locale.h"
#include "qz/plat/named_mutex.h"
#include "qz/plat/path.h"
#include "qz/plat/ui.h"
#include "qz/sesmond/config.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/main_queue.h"
#include "qz/sesmond/main_window.h"
#include "qz/sesmond/screen_lock.h"
#include "qz/sesmond/secure_connect.h"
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

  void start(MainQueue& queue) {
    thread_ = std::thread([this, &queue] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set_, &signal) != 0) continue;
        if (stopping_) return;
        queue.requestEnd();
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

}  // namespace

std::string languageText(int id) {
  std::array<char, kLanguageTextBuffer> buf{};
  if (VRQZ_LoadString(0, nullptr, id, 0, buf.data(), static_cast<int>(buf.size())) != 0) return {};
  auto utf8 = qz::plat::ansiToUtf8(buf.data());
  return utf8 ? *utf8 : std::string();
}

void releaseThroughChannelLibrary(ChannelSession* session) { ChannelSession_Free(session); }

int runSesmond(const ProgramHooks& hooks) {
  SignalWatch signals;
  MainQueue queue;
  signals.start(queue);

  // 1. One instance per user.
  auto instance = qz::plat::NamedMutex::create(kInstanceMutexName);
  if (!instance || instance->alreadyExisted()) return 0;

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

  // 6, 7. Folders and the shared random.
  config.config.logDir = GetLogFolder();
  PrepareKeyFolders(config.config);
  SharedRandom random;
  (void)random.renew();

  ScreenLock screenLock;
  const bool screenLockAbsent = screenLockModuleAbsent();
  MainWindow window(queue, config, screenLock);
  ProcessWatch watch;
  std::atomic<int> visibleCounter{0};
  // The secure-channel client with its certificate callbacks, for the connect commands.
  SecureConnect secureConnect(config, screenLock);
  CommandContext context{table,          window,           watch, random, visibleCounter,
                         screenLockAbsent, hooks.onProcessDeath, &secureConnect};

  // 9. The command server, then the screen lock and the tray icon.
  CommandServer server(context, hooks.server);
  const int started = server.start(
      effectiveServerAddress(config.config), effectiveServerPort(config.config),
      effectiveListenBacklog(config.config), [&queue](int reason) {
        sesmondLog(kLogRequest, "command server ended: %d", reason);
        showMessage(kTextServerFailed, std::string(kProgramCaption));
        queue.requestEnd();
      });
  if (started == 0) {
    (void)screenLock.EnableScreenLock(ScreenLockAction::Lock, nullptr);
    window.showTrayIconHere(true);
    queue.run();
  }

  // The end.
  window.showTrayIconHere(false);
  const bool quiet = server.stop();
  table.FreeSlots();
  {
    std::lock_guard lock(config.mutex);
    (void)SaveConfig(config.config, config.path);
  }
  (void)screenLock.EnableScreenLock(ScreenLockAction::Terminate, nullptr);
  dropKeptSecrets();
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
