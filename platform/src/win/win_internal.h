// Internal interfaces between the message queues, the window records and the dialog model.
// Not installed; nothing outside platform/src uses them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz/plat/message.h"
#include "qz/plat/window.h"

namespace qz::plat::detail {

using Clock = std::chrono::steady_clock;

DWORD currentThreadId();
DWORD tickCount();  // GetTickCount: monotonic milliseconds

class ThreadQueue;

// The reply slot of a message sent from another thread. Guarded by its own mutex; the replier
// wakes the sender's queue.
struct ReplySlot {
  std::mutex mutex;
  bool done = false;
  bool failed = false;  // the receiving thread ended first
  LRESULT result = 0;
  std::shared_ptr<ThreadQueue> sender;
};

struct SentMessage {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<ReplySlot> reply;
};

struct TimerEntry {
  HWND window = nullptr;
  UINT_PTR id = 0;
  std::chrono::milliseconds interval{0};
  Clock::time_point due;
  TimerProcedure procedure = nullptr;
};

// One thread's queue. Every member below `mutex` is guarded by it; the eventfd is written by any
// thread that adds input and drained only by the owner.
class ThreadQueue {
 public:
  explicit ThreadQueue(DWORD threadId);
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  DWORD threadId() const { return threadId_; }
  int wakeDescriptor() const { return eventFd_; }
  void wake() const;
  void drainWake() const;

  // False when the owner has ended.
  bool post(const Message& message);
  bool enqueueSent(SentMessage message);
  // Removes a sent message that has not been taken yet; false when it was taken already.
  bool withdrawSent(const std::shared_ptr<ReplySlot>& reply);
  // The owner ends: pending senders fail, everything queued is dropped.
  void shutDown();

  std::mutex mutex;
  bool alive = true;
  std::deque<Message> posted;
  std::deque<SentMessage> sent;
  bool quitPending = false;
  int quitCode = 0;
  std::vector<TimerEntry> timers;

 private:
  DWORD threadId_;
  int eventFd_ = -1;
};

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> currentQueue();
// The queue of a thread of this process, or nullptr.
std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId);

// Processes the sent messages waiting for the calling thread. True when one was processed.
bool processSentMessages(ThreadQueue& queue);

// ---- windows ----

struct DialogState;  // dialog.cpp

// A copy of a window record's fields.
struct WindowInfo {
  HWND handle = nullptr;
  std::string className;
  std::string title;
  DWORD styleBits = 0;
  HWND parent = nullptr;
  int controlId = 0;
  DWORD threadId = 0;
  bool enabled = true;
  bool visible = false;
  UINT checkState = 0;
  std::vector<HWND> children;  // in creation order
};

std::optional<WindowInfo> windowInfo(HWND window);
std::shared_ptr<ThreadQueue> queueOfWindow(HWND window);
WindowProcedure procedureOf(HWND window);
std::shared_ptr<DialogState> dialogStateOf(HWND window);

// createWindow with a given procedure instead of a class, for dialogs and their controls.
// Top-level windows are always published; children only with `publishChild` (windows of a
// registered class are, dialog controls are not).
Result<HWND> createWindowWithProcedure(const WindowSpec& spec, WindowProcedure procedure,
                                       std::shared_ptr<DialogState> dialog,
                                       bool publishChild = false);

// The platform's own sent message that asks the owning thread to destroy a window (above the
// 16-bit message numbers, so it never comes from a program or another process).
inline constexpr UINT kDestroyRequest = 0x00010001;

// Paint state (paint.cpp): a window's creation and end, and the WM_PAINT a thread's queue makes
// when nothing else is ready (nullptr when no window of the thread passing the filter is invalid).
void paintWindowCreated(HWND window, DWORD threadId, const WindowSpec& spec);
void paintWindowDestroyed(HWND window);
HWND takeInvalidWindow(DWORD threadId, const MessageFilter& filter, bool remove);

// Changes without a notification (the user's own actions, already in the transcript).
Status setCheckStateQuiet(HWND window, UINT state);
Status setWindowTextQuiet(HWND window, std::string_view text);
Status setVisible(HWND window, bool visible);

// A control of a dialog changed through the program (dialog.cpp): reports a "changed" event on
// the dialog's thread.
void controlChanged(HWND control);

// The windows of an ending thread are released without messages.
void releaseWindowsOfThread(DWORD threadId);
// A destroyed window's timers and the messages still posted to it are dropped.
void forgetWindowInQueue(HWND window, DWORD ownerThread);

}  // namespace qz::plat::detail
