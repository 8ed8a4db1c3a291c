// The main thread's queue: the work that connection threads hand to the main thread (the
// messages of SENDMESSAGE, the tray changes) and the request to end the program.
//
// call() queues a task and waits for the main thread's answer, as SendMessage does: at most the
// given (already scaled) bound while the task is still queued; a task the main thread has begun
// is waited for, because it may use the caller's data. Nothing comes back when the queue has
// ended, or when the bound passed before the task began (it is then withdrawn and never runs).
// run() serves tasks on the calling thread until requestEnd(); afterwards every queued and every
// later call is refused at once.
//
// Thread safety: every member may be called from any thread; run() from one thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "qz/plat/wintypes.h"

namespace qz::sesmond {

class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  std::optional<LRESULT> call(std::function<LRESULT()> task, std::chrono::milliseconds bound);

  // Ends run() after the task it is running; callable from any thread (and signal watchers).
  void requestEnd();
  bool endRequested() const;

  // Serves tasks until requestEnd(). Tasks run one at a time, in the order they were queued.
  void run();

 private:
  struct Task;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> tasks_;
  bool endRequested_ = false;
  bool ended_ = false;
};

}  // namespace qz::sesmond
