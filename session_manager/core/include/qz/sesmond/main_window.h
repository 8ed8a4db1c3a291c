// The main window's work until the resident program gets its real window: the messages that
// connection threads send (copy-data kinds 1, 2, 16 and 32; 1094 language; 1095 "ShowRemWin";
// 1096 "RemCertType"; 1097 the secure-keystroke state; 1098 / 1099 suspend and resume the screen
// lock) and the tray icon's state, all carried out on the thread that runs the queue. Tray changes
// are recorded in the UI transcript as "tray_icon" events ("add" / "remove"), one per change.
//
// Ownership: the window refers to the queue, the configuration and the screen lock, which outlive
// it. Return contract: handle() returns the message's result (0 for every message here).
#pragma once

#include <chrono>

#include "qz/sesmond/config.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/main_queue.h"
#include "qz/sesmond/screen_lock.h"

namespace qz::sesmond {

// The tray icon's id (and icon resource).
inline constexpr int kTrayIconId = 3006;

class MainWindow : public MainLink {
 public:
  MainWindow(MainQueue& queue, SharedConfig& config, ScreenLock& screenLock);

  std::optional<LRESULT> sendMessage(UINT message, WPARAM wParam,
                                     const CopyDataRecord* copyData) override;
  void addTrayIcon() override;
  void removeTrayIcon() override;
  void requestEnd() override;

  // The message procedure; runs on the main thread.
  LRESULT handle(UINT message, WPARAM wParam, const CopyDataRecord* copyData);

  // Tray changes made directly on the main thread (start and end of the program).
  void showTrayIconHere(bool shown);
  bool trayIconShown() const { return trayShown_; }

 private:
  MainQueue& queue_;
  SharedConfig& config_;
  ScreenLock& screenLock_;
  bool trayShown_ = false;  // main thread only
};

}  // namespace qz::sesmond
