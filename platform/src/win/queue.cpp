// Per-thread message queues; see qz/plat/message.h.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "qz/plat/message.h"
#include "qz/plat/time.h"
#include "qz/plat/window.h"
#include "win/endpoint.h"
#include "win/published.h"
#include "win/win_internal.h"

namespace qz::plat {
namespace detail {

namespace {

// Default bound of a cross-thread send (QZ_SEND_TIMEOUT_MS).
constexpr long long kDefaultSendTimeoutMs = 30000;

// Both live until the very end of the process: the endpoint thread may still deliver.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<DWORD, std::weak_ptr<ThreadQueue>>& registry() {
  static auto* r = new std::map<DWORD, std::weak_ptr<ThreadQueue>>;
  return *r;
}

// Owns the calling thread's queue; when the thread ends, the queue and its windows go too.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    {
      std::lock_guard lock(registryMutex());
      registry().erase(queue->threadId());
    }
    releaseWindowsOfThread(queue->threadId());
    queue->shutDown();
  }
};
thread_local QueueHolder t_holder;

bool passes(const Message& m, const MessageFilter& f) {
  if (f.threadMessagesOnly && m.window != nullptr) return false;
  if (!f.threadMessagesOnly && f.window != nullptr && m.window != f.window) return false;
  if (f.first == 0 && f.last == 0) return true;
  return m.message >= f.first && m.message <= f.last;
}

// Takes (or looks at) the next ready message under the queue lock: posted, then WM_QUIT, then a
// due timer. `nextDue` receives the earliest timer due time when nothing is ready.
bool takeReady(ThreadQueue& q, const MessageFilter& filter, PeekMode mode, Message& out,
               std::optional<Clock::time_point>& nextDue) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!passes(*it, filter)) continue;
    out = *it;
    if (mode == PeekMode::Remove) q.posted.erase(it);
    return true;
  }
  if (q.quitPending) {  // WM_QUIT passes every filter, as on Windows
    out = Message{nullptr, msg::Quit, static_cast<WPARAM>(q.quitCode), 0, tickCount()};
    if (mode == PeekMode::Remove) q.quitPending = false;
    return true;
  }
  if (HWND invalid = takeInvalidWindow(q.threadId(), filter, mode == PeekMode::Remove)) {
    out = Message{invalid, msg::Paint, 0, 0, tickCount()};
    return true;
  }
  const auto now = Clock::now();
  TimerEntry* best = nullptr;
  for (auto& t : q.timers) {
    Message probe{t.window, msg::Timer, t.id, 0, 0};
    if (!passes(probe, filter)) continue;
    if (!best || t.due < best->due) best = &t;
  }
  if (best && best->due <= now) {
    out = Message{best->window, msg::Timer, best->id,
                  reinterpret_cast<LPARAM>(best->procedure), tickCount()};
    // One WM_TIMER at a time: the next one is due an interval after this one is taken.
    if (mode == PeekMode::Remove) best->due = now + best->interval;
    return true;
  }
  if (best) nextDue = best->due;
  return false;
}

// Waits on the queue's eventfd until `deadline` (none: without limit).
void waitWake(const ThreadQueue& q, std::optional<Clock::time_point> deadline) {
  int timeoutMs = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  pollfd p{q.wakeDescriptor(), POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
  }
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The common wait of get, peek and waitForMessages: processes sent messages, then takes a ready
// message; waits until `deadline` when `wait` is set. False when nothing became ready in time.
bool fetch(ThreadQueue& q, const MessageFilter& filter, PeekMode mode, Message& out, bool wait,
           std::optional<Clock::time_point> deadline) {
  for (;;) {
    q.drainWake();
    while (processSentMessages(q)) {
    }
    std::optional<Clock::time_point> nextDue;
    {
      std::lock_guard lock(q.mutex);
      if (takeReady(q, filter, mode, out, nextDue)) return true;
    }
    if (!wait || (deadline && Clock::now() >= *deadline)) return false;
    waitWake(q, earlier(deadline, nextDue));
  }
}

std::atomic<uint64_t> g_threadTimerIds{0x7F00};

}  // namespace

DWORD currentThreadId() { return static_cast<DWORD>(::gettid()); }

DWORD tickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now().time_since_epoch());
  return static_cast<DWORD>(ms.count());
}

ThreadQueue::ThreadQueue(DWORD threadId) : threadId_(threadId) {
  eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd_ < 0) std::abort();  // no descriptor left for a queue: nothing can work
}

ThreadQueue::~ThreadQueue() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

void ThreadQueue::wake() const {
  uint64_t one = 1;
  // EAGAIN only when the counter is saturated, which still means "readable".
  [[maybe_unused]] auto n = ::write(eventFd_, &one, sizeof one);
}

void ThreadQueue::drainWake() const {
  uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(eventFd_, &value, sizeof value);
}

bool ThreadQueue::post(const Message& message) {
  {
    std::lock_guard lock(mutex);
    if (!alive) return false;
    posted.push_back(message);
  }
  wake();
  return true;
}

bool ThreadQueue::enqueueSent(SentMessage message) {
  {
    std::lock_guard lock(mutex);
    if (!alive) return false;
    sent.push_back(std::move(message));
  }
  wake();
  return true;
}

bool ThreadQueue::withdrawSent(const std::shared_ptr<ReplySlot>& reply) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(sent.begin(), sent.end(),
                         [&](const SentMessage& s) { return s.reply == reply; });
  if (it == sent.end()) return false;
  sent.erase(it);
  return true;
}

void ThreadQueue::shutDown() {
  std::deque<SentMessage> pending;
  {
    std::lock_guard lock(mutex);
    alive = false;
    pending.swap(sent);
    posted.clear();
    timers.clear();
  }
  for (auto& s : pending) {
    std::shared_ptr<ThreadQueue> sender;
    {
      std::lock_guard lock(s.reply->mutex);
      s.reply->done = true;
      s.reply->failed = true;
      sender = s.reply->sender;
    }
    if (sender) sender->wake();
  }
}

std::shared_ptr<ThreadQueue> currentQueue() {
  if (!t_holder.queue) {
    auto q = std::make_shared<ThreadQueue>(currentThreadId());
    {
      std::lock_guard lock(registryMutex());
      registry()[q->threadId()] = q;
    }
    t_holder.queue = std::move(q);
  }
  return t_holder.queue;
}

std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(threadId);
  return it == registry().end() ? nullptr : it->second.lock();
}

bool processSentMessages(ThreadQueue& queue) {
  SentMessage s;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.sent.empty()) return false;
    s = std::move(queue.sent.front());
    queue.sent.pop_front();
  }
  LRESULT result = 0;
  if (s.message == kDestroyRequest) {
    auto done = destroyWindow(s.window);
    result = done ? 0 : static_cast<LRESULT>(done.error());
  } else if (WindowProcedure proc = procedureOf(s.window)) {
    result = proc(s.window, s.message, s.wParam, s.lParam);
  }
  std::shared_ptr<ThreadQueue> sender;
  {
    std::lock_guard lock(s.reply->mutex);
    s.reply->result = result;
    s.reply->done = true;
    sender = std::move(s.reply->sender);
  }
  if (sender) sender->wake();
  return true;
}

void forgetWindowInQueue(HWND window, DWORD ownerThread) {
  auto q = queueOfThread(ownerThread);
  if (!q) return;
  std::lock_guard lock(q->mutex);
  std::erase_if(q->timers, [&](const TimerEntry& t) { return t.window == window; });
  std::erase_if(q->posted, [&](const Message& m) { return m.window == window; });
}

}  // namespace detail

using detail::Clock;

Status postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) {
    detail::currentQueue()->post(Message{nullptr, message, wParam, lParam, detail::tickCount()});
    return Done{};
  }
  if (!detail::isOwnHandle(window))
    return detail::postToOtherProcess(window, message, wParam, lParam);
  auto q = detail::queueOfWindow(window);
  if (!q || !q->post(Message{window, message, wParam, lParam, detail::tickCount()}))
    return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return Done{};
}

Status postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto q = detail::queueOfThread(threadId);
  if (!q || !q->post(Message{nullptr, message, wParam, lParam, detail::tickCount()}))
    return Error{QZ_ERROR_INVALID_THREAD_ID};
  return Done{};
}

void postQuitMessage(int exitCode) {
  auto q = detail::currentQueue();
  {
    std::lock_guard lock(q->mutex);
    q->quitPending = true;
    q->quitCode = exitCode;
  }
  q->wake();
}

BOOL getMessage(Message& out, const MessageFilter& filter) {
  if (filter.window != nullptr && !isWindow(filter.window)) return -1;
  auto q = detail::currentQueue();
  detail::fetch(*q, filter, PeekMode::Remove, out, true, std::nullopt);
  return out.message == msg::Quit ? 0 : 1;
}

BOOL peekMessage(Message& out, const MessageFilter& filter, PeekMode mode) {
  auto q = detail::currentQueue();
  return detail::fetch(*q, filter, mode, out, false, std::nullopt) ? 1 : 0;
}

bool waitForMessages(std::chrono::milliseconds timeout) {
  auto q = detail::currentQueue();
  Message ignored;
  return detail::fetch(*q, {}, PeekMode::NoRemove, ignored, true, Clock::now() + scaled(timeout));
}

LRESULT dispatchMessage(const Message& message) {
  if (message.message == msg::Timer && message.lParam != 0) {
    auto proc = reinterpret_cast<TimerProcedure>(message.lParam);
    proc(message.window, msg::Timer, message.wParam, detail::tickCount());
    return 0;
  }
  if (message.window == nullptr) return 0;
  WindowProcedure proc = detail::procedureOf(message.window);
  if (!proc) return 0;
  return proc(message.window, message.message, message.wParam, message.lParam);
}

std::chrono::milliseconds sendTimeout() {
  long long ms = detail::kDefaultSendTimeoutMs;
  if (const char* v = std::getenv("QZ_SEND_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    long long parsed = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && parsed > 0) ms = parsed;
  }
  return scaled(std::chrono::milliseconds(ms));
}

Result<LRESULT> sendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       std::chrono::milliseconds timeout) {
  if (window != nullptr && !detail::isOwnHandle(window))
    return detail::sendToOtherProcess(window, message, wParam, lParam, timeout);
  auto target = detail::queueOfWindow(window);
  if (!target) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  auto self = detail::currentQueue();
  if (target == self) {
    WindowProcedure proc = detail::procedureOf(window);
    if (!proc) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    return proc(window, message, wParam, lParam);
  }
  auto reply = std::make_shared<detail::ReplySlot>();
  reply->sender = self;
  if (!target->enqueueSent(detail::SentMessage{window, message, wParam, lParam, reply}))
    return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};

  std::optional<Clock::time_point> deadline = Clock::now() + timeout;
  for (;;) {
    self->drainWake();
    // A thread blocked in a send still answers sends addressed to it, so two threads sending
    // to each other do not deadlock.
    while (detail::processSentMessages(*self)) {
    }
    {
      std::lock_guard lock(reply->mutex);
      if (reply->done) {
        if (reply->failed) return Error{QZ_ERROR_TIMEOUT};
        return reply->result;
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      if (target->withdrawSent(reply)) return Error{QZ_ERROR_TIMEOUT};
      // Already being processed: its parameters must outlive the procedure, so wait on.
      deadline.reset();
    }
    detail::waitWake(*self, deadline);
  }
}

LRESULT sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return sendMessageWithTimeout(window, message, wParam, lParam, sendTimeout()).value_or(0);
}

Result<UINT_PTR> setTimer(HWND window, UINT_PTR id, std::chrono::milliseconds interval,
                          TimerProcedure procedure) {
  std::shared_ptr<detail::ThreadQueue> q;
  if (window == nullptr) {
    q = detail::currentQueue();
    id = static_cast<UINT_PTR>(detail::g_threadTimerIds.fetch_add(1));
  } else {
    q = detail::queueOfWindow(window);
    if (!q) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  }
  auto real = scaled(interval);
  if (real.count() < 1) real = std::chrono::milliseconds(1);
  {
    std::lock_guard lock(q->mutex);
    std::erase_if(q->timers, [&](const detail::TimerEntry& t) {
      return t.window == window && t.id == id;
    });
    q->timers.push_back(detail::TimerEntry{window, id, real, Clock::now() + real, procedure});
  }
  q->wake();  // the owner may be waiting with a later deadline
  return id;
}

Status killTimer(HWND window, UINT_PTR id) {
  auto q = window == nullptr ? detail::currentQueue() : detail::queueOfWindow(window);
  if (!q) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  std::lock_guard lock(q->mutex);
  auto removed = std::erase_if(q->timers, [&](const detail::TimerEntry& t) {
    return t.window == window && t.id == id;
  });
  if (removed == 0) return Error{QZ_ERROR_INVALID_PARAMETER};
  return Done{};
}

DWORD ensureMessageQueue() { return detail::currentQueue()->threadId(); }

int messageQueueWakeDescriptor() { return detail::currentQueue()->wakeDescriptor(); }

}  // namespace qz::plat
