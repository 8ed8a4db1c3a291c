// Sesmond's main window: class and title "Sesmond", an overlapped window that is never shown,
// living on the main thread. It carries the messages other modules send (copy-data kinds 1, 2,
// 16 and 32; 1094 language and tray menu; 1095 "ShowRemWin"; 1096 "RemCertType"; 1097 the
// secure-keystroke state; 1098 / 1099 suspend and resume the screen lock), the tray icon (id
// 3006, callback 1033, tip "Qorvane Sesmond") and its menu (1188, 1189, 1187, 1190, 1191), the
// 500 ms timer 4096 that polls the mailslot, and the end of the program (destroy → quit).
//
// Connection threads reach it through MainLink: SENDMESSAGE and the tray changes of CSMVISIBLE
// and CSMINVISIBLE are window messages sent to it and carried out on the main thread; the end
// of the program is the window's destruction, done by the main thread.
//
// Ownership: the window refers to the configuration and the screen lock, which outlive it; what
// the program does at creation, at the commands that open windows, at destruction and for a
// mailslot notice comes in as hooks. Return contract: the procedure returns each message's result
// (0 for every message here; -1 from WM_CREATE fails the creation).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "qz/plat/mailslot.h"
#include "qz/plat/result.h"
#include "qz/sesmond/config.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/screen_lock.h"

namespace qz::sesmond {

inline constexpr const char* kMainWindowClass = "Sesmond";
inline constexpr const char* kMainWindowTitle = "Sesmond";
// The tray icon: id and icon resource, callback message, tip.
inline constexpr int kTrayIconId = 3006;
inline constexpr UINT kMsgTrayCallback = 1033;
inline constexpr const char* kTrayTip = "Qorvane Sesmond";
// Menu commands.
inline constexpr int kCmdSettings = 1187;
inline constexpr int kCmdSessionList = 1188;
inline constexpr int kCmdCertificateManager = 1189;
inline constexpr int kCmdAbout = 1190;
inline constexpr int kCmdExit = 1191;
// The tray menu's template and the accelerator table.
inline constexpr int kTrayMenuResource = 4111;
inline constexpr int kAcceleratorResource = 3007;
// The mailslot poll.
inline constexpr UINT_PTR kMailslotTimerId = 4096;
inline constexpr std::chrono::milliseconds kMailslotPollInterval{500};
inline constexpr DWORD kMailslotReadLimit = 1023;
// The tray changes connection threads ask for (the main window's own messages).
inline constexpr UINT kMsgTrayShow = 0x8000 + 1;  // WM_APP + 1
inline constexpr UINT kMsgTrayHide = 0x8000 + 2;
// The end of the program asked for by another thread (posted; the window destroys itself).
inline constexpr UINT kMsgEndProgram = 0x8000 + 3;

struct MainWindowHooks {
  // WM_CREATE: start the command server; false destroys the window and fails the creation.
  std::function<bool(HWND)> onCreate;
  // WM_DESTROY, before the tray icon goes and the slots are freed: stop the command server.
  std::function<void()> onDestroy;
  // Commands 1187 (true: settings applied, the program ends), 1188, 1189, 1190. On the main thread.
  std::function<bool(HWND, int command)> onCommand;
  // A whole mailslot message (at most 1023 bytes): start its process-watch thread.
  std::function<void(std::string message)> onMailslotMessage;
  // WM_DESTROY: free the slots.
  std::function<void()> freeSlots;
};

class MainWindow : public MainLink {
 public:
  MainWindow(SharedConfig& config, ScreenLock& screenLock);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the class (once per process) and creates the hidden window on the calling thread,
  // which becomes the main thread. `mailslot` may be null. ERROR_CANCELLED when WM_CREATE failed.
  qz::plat::Result<HWND> create(MainWindowHooks hooks, qz::plat::MailslotServer* mailslot);
  HWND handle() const { return window_.load(); }

  // The message loop with the accelerator table 3007; returns the quit message's value.
  int run();

  // MainLink, from any thread.
  std::optional<LRESULT> sendMessage(UINT message, WPARAM wParam,
                                     const CopyDataRecord* copyData) override;
  void addTrayIcon() override;
  void removeTrayIcon() override;
  // Posts the end to the main thread and returns at once, from any thread.
  void requestEnd() override;

  // Tray changes on the main thread.
  void showTrayIconHere(bool shown);
  bool trayIconShown() const { return trayShown_; }

 private:
  static LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void buildTrayMenu();
  void showTrayMenu();
  void pollMailslot();

  SharedConfig& config_;
  ScreenLock& screenLock_;
  MainWindowHooks hooks_;
  qz::plat::MailslotServer* mailslot_ = nullptr;
  std::atomic<HWND> window_{nullptr};  // read by connection and signal threads
  HMENU menuBar_ = nullptr;  // the loaded template; the tray menu is its first sub-menu
  HACCEL accelerators_ = nullptr;
  bool trayShown_ = false;  // main thread only
};

}  // namespace qz::sesmond
