// The main thread's queue; see qz/sesmond/main_queue.h.
#include "qz/sesmond/main_queue.h"

#include <utility>

namespace qz::sesmond {

// Lets other threads run work on the thread that is inside run() and wait for the result. call()
// queues a shared Task and sleeps on its condition variable; run() takes tasks in order, and both
// change the state only under mutex_. The bound limits the wait for the start, not the work
// itself.
struct MainQueue::Task {
  enum class State { Queued, Running, Done, Withdrawn };
  std::function<LRESULT()> work;
  State state = State::Queued;
  LRESULT result = 0;
  std::condition_variable done;
};

std::optional<LRESULT> MainQueue::call(std::function<LRESULT()> work,
                                       std::chrono::milliseconds bound) {
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  std::unique_lock lock(mutex_);
  if (endRequested_ || ended_) return std::nullopt;
  tasks_.push_back(task);
  wake_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (task->state == Task::State::Queued) {
    if (task->done.wait_until(lock, deadline) == std::cv_status::timeout &&
        task->state == Task::State::Queued) {
      // The entry stays queued; run() sees this state and skips it, so abandoned work never
      // starts.
      task->state = Task::State::Withdrawn;
      return std::nullopt;
    }
  }
  task->done.wait(lock, [&] { return task->state != Task::State::Running; });
  if (task->state != Task::State::Done) return std::nullopt;
  return task->result;
}

void MainQueue::requestEnd() {
  std::lock_guard lock(mutex_);
  endRequested_ = true;
  wake_.notify_all();
}

bool MainQueue::endRequested() const {
  std::lock_guard lock(mutex_);
  return endRequested_;
}

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return endRequested_ || !tasks_.empty(); });
    if (endRequested_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    if (task->state != Task::State::Queued) continue;  // withdrawn by its caller
    task->state = Task::State::Running;
    // Released during the work so that other threads can queue, withdraw or request the end
    // meanwhile.
    lock.unlock();
    const LRESULT result = task->work();
    lock.lock();
    task->result = result;
    task->state = Task::State::Done;
    task->done.notify_all();
  }
  ended_ = true;
  for (auto& task : tasks_) {
    // Wakes the callers still waiting, who then return no result.
    task->state = Task::State::Withdrawn;
    task->done.notify_all();
  }
  tasks_.clear();
}

}  // namespace qz::sesmond
