// Per-thread message queues and windows: order, filters, quit, timers, cross-thread sends.
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/message.h"
#include "qz/plat/paint.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"

namespace {

using namespace qz::plat;
using namespace std::chrono_literals;

// Drives the qz::plat queue, window, timer and paint calls from the test thread and from
// short-lived workers, then checks what comes out, in which order and on which thread. Windows
// share a procedure that logs its calls in a mutex-guarded global vector. Comparing that log with
// what getMessage or peekMessage returned tells sent messages, which appear only in the log, from
// posted ones. The fixture clears the log before a test and drains the test thread's queue after
// it, because the queue belongs to the thread and outlives one test. Workers pass window handles,
// thread ids and results back through promises.
constexpr auto kLongWait = 20s;  // generous bound for cross-thread hand-overs

// What the test windows' procedure saw: message numbers and the thread it ran on.
struct Seen {
  UINT message;
  WPARAM wParam;
  // Kernel id from gettid(), comparable with the id that ensureMessageQueue() returns.
  DWORD thread;
};
std::mutex g_seenMutex;
std::vector<Seen> g_seen;
// Read without a lock inside the procedure, so it must be set before msg::User + 2 is sent.
HWND g_peer = nullptr;  // for the mutual-send case

// Returns a copy made under the lock, so a test can index it while procedures on other threads go
// on appending.
std::vector<Seen> seen() {
  std::lock_guard lock(g_seenMutex);
  return g_seen;
}

// Logs first and answers afterwards, so a refused creation leaves its entry too. Messages without
// a branch of their own fall through to the default procedure, which is what turns Close into a
// destroy.
LRESULT recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    // The lock ends with this block, before the replies. The User + 2 branch waits for another
    // thread whose procedure also takes g_seenMutex, so holding it across that send would block
    // both threads.
    std::lock_guard lock(g_seenMutex);
    g_seen.push_back({message, wParam, static_cast<DWORD>(::gettid())});
  }
  if (message == msg::User + 1) return static_cast<LRESULT>(wParam * 2);
  // Asks the other thread's window while that thread is itself blocked in a send to us.
  if (message == msg::User + 2) return sendMessage(g_peer, msg::User + 1, wParam + 1, 0) + 1;
  // The createParam given to createWindow arrives here as lParam. Returning -1 refuses the window,
  // and createWindow then reports QZ_ERROR_CANCELLED.
  if (message == msg::Create && lParam == -1) return -1;
  return defaultWindowProcedure(window, message, wParam, lParam);
}

class MessageTest : public qz::testing::SandboxTest {
 protected:
  // Runs before every test, so from the second one on the class is already registered. That
  // registration result is therefore discarded.
  void SetUp() override {
    SandboxTest::SetUp();
    {
      std::lock_guard lock(g_seenMutex);
      g_seen.clear();
    }
    (void)registerWindowClass({"QzTestWindow", &recordingProcedure});
  }
  // The calling thread becomes the owner and must pump for the window, which is why workers call
  // this themselves. A failure is recorded with EXPECT and gives nullptr, since gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  HWND makeWindow(LPARAM createParam = 0) {
    auto w = createWindow({"QzTestWindow", "test", 0, nullptr, 0, createParam});
    EXPECT_TRUE(w.ok()) << w.error();
    return w.value_or(nullptr);
  }
  // Drains whatever is ready without waiting.
  static void drain() {
    // Messages are removed but not dispatched, so posted ones are dropped without reaching a
    // procedure.
    Message m;
    while (peekMessage(m)) {
    }
  }
  // Empties the queue before the base teardown, so that a leftover post or quit cannot turn up in
  // the next test on this thread.
  void TearDown() override {
    drain();
    SandboxTest::TearDown();
  }
};

TEST_F(MessageTest, PostedAndThreadMessagesArriveInPostOrderAndDispatchReachesTheProcedure) {
  HWND w = makeWindow();
  ASSERT_TRUE(postMessage(w, msg::User + 10, 1, 0).ok());
  ASSERT_TRUE(postThreadMessage(ensureMessageQueue(), msg::User + 11, 2, 0).ok());
  ASSERT_TRUE(postMessage(nullptr, msg::User + 12, 3, 0).ok());  // nullptr: a thread message
  ASSERT_TRUE(postMessage(w, msg::User + 13, 4, 0).ok());

  struct Expected {
    HWND window;
    UINT message;
  } expected[] = {{w, msg::User + 10}, {nullptr, msg::User + 11}, {nullptr, msg::User + 12},
                  {w, msg::User + 13}};
  for (const auto& e : expected) {
    Message m;
    ASSERT_EQ(getMessage(m), 1);
    EXPECT_EQ(m.window, e.window);
    EXPECT_EQ(m.message, e.message);
    // Thread messages are dispatched as well. They have no window and so no procedure, and the log
    // size of 3 below shows that dispatching them has no effect there.
    dispatchMessage(m);
  }
  // Only the two window messages reached the procedure (after its WM_CREATE).
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].message, msg::User + 10);
  EXPECT_EQ(s[2].message, msg::User + 13);
}

TEST_F(MessageTest, PeekWithoutRemovingLeavesTheMessageAndFiltersSelect) {
  HWND w = makeWindow();
  Message m;
  // Creating the window must queue nothing, or every peek below would be off by one message.
  EXPECT_EQ(peekMessage(m), 0);
  ASSERT_TRUE(postMessage(nullptr, msg::User + 1, 0, 0).ok());
  // This message is only peeked, never dispatched, so the procedure's User + 2 branch with its
  // send to g_peer does not run.
  ASSERT_TRUE(postMessage(w, msg::User + 2, 0, 0).ok());

  ASSERT_EQ(peekMessage(m, {}, PeekMode::NoRemove), 1);
  EXPECT_EQ(m.message, msg::User + 1);
  ASSERT_EQ(peekMessage(m, {}, PeekMode::NoRemove), 1);
  EXPECT_EQ(m.message, msg::User + 1) << "a no-remove peek must leave the message queued";

  // A window filter and a range filter pick the later message out of order.
  ASSERT_EQ(peekMessage(m, MessageFilter{w, false, 0, 0}, PeekMode::Remove), 1);
  EXPECT_EQ(m.message, msg::User + 2);
  // User + 1 is still queued but lies below the range, so the result is 0 and the message stays
  // for the next peek.
  EXPECT_EQ(peekMessage(m, MessageFilter{nullptr, false, msg::User + 5, msg::User + 9}), 0);
  // The limits 0, 0 leave the message number open. No mode is given here, and the empty queue
  // found afterwards shows that the default is to remove.
  ASSERT_EQ(peekMessage(m, MessageFilter{nullptr, true, 0, 0}), 1);
  EXPECT_EQ(m.message, msg::User + 1);
  EXPECT_EQ(peekMessage(m), 0);
}

TEST_F(MessageTest, QuitComesAfterEveryPostedMessageWithItsExitCode) {
  ASSERT_TRUE(postMessage(nullptr, msg::User + 1, 0, 0).ok());
  // Requested between two posts: in plain queue order it would come second, but it has to come
  // third.
  postQuitMessage(7);
  ASSERT_TRUE(postMessage(nullptr, msg::User + 2, 0, 0).ok());
  Message m;
  ASSERT_EQ(getMessage(m), 1);
  EXPECT_EQ(m.message, msg::User + 1);
  ASSERT_EQ(getMessage(m), 1);
  EXPECT_EQ(m.message, msg::User + 2);
  // getMessage returns 0 for Quit yet still fills in the message, so loops of the form "while
  // (getMessage(m) > 0)" end here and can still read the exit code from wParam.
  ASSERT_EQ(getMessage(m), 0);
  EXPECT_EQ(m.message, msg::Quit);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(peekMessage(m), 0) << "WM_QUIT is retrieved once";
}

TEST_F(MessageTest, TimerMessagesComeOnlyWhenNothingElseIsQueuedAndStopWhenKilled) {
  HWND w = makeWindow();
  ASSERT_TRUE(setTimer(w, 4096, 1ms).ok());
  ASSERT_TRUE(waitForMessages(kLongWait));  // the timer is due
  // Posted when the timer is already due, so coming out first shows priority and not order of
  // arrival.
  ASSERT_TRUE(postMessage(w, msg::User + 1, 0, 0).ok());

  Message m;
  ASSERT_EQ(getMessage(m), 1);
  EXPECT_EQ(m.message, msg::User + 1) << "a posted message goes before a due timer";
  ASSERT_EQ(getMessage(m), 1);
  EXPECT_EQ(m.message, msg::Timer);
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(m.wParam, 4096u);

  ASSERT_TRUE(killTimer(w, 4096).ok());
  // A 1 ms timer would fall due many times within 50 ms, so a quiet wait shows that the timer has
  // stopped.
  EXPECT_FALSE(waitForMessages(50ms)) << "no WM_TIMER after KillTimer";
  // The first kill removed the timer, so its id is unknown by now.
  EXPECT_EQ(killTimer(w, 4096).error(), QZ_ERROR_INVALID_PARAMETER);
}

std::atomic<int> g_timerProcCalls{0};
void countingTimerProcedure(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == msg::Timer) ++g_timerProcCalls;
}

TEST_F(MessageTest, ThreadTimerWithProcedureIsCalledByDispatch) {
  g_timerProcCalls = 0;
  // Without a window the test passes 0 as id and works with the returned one, which is both the
  // wParam of the message and the key for killTimer.
  auto id = setTimer(nullptr, 0, 1ms, &countingTimerProcedure);
  ASSERT_TRUE(id.ok());
  Message m;
  ASSERT_EQ(getMessage(m), 1);
  ASSERT_EQ(m.message, msg::Timer);
  EXPECT_EQ(m.wParam, *id);
  dispatchMessage(m);
  // The timer is still running, but no further message is fetched or dispatched, so the count
  // stays at exactly 1.
  EXPECT_EQ(g_timerProcCalls.load(), 1);
  EXPECT_TRUE(killTimer(nullptr, *id).ok());
}

TEST_F(MessageTest, ThreadMessagesReachAnotherThreadOnlyOnceItHasAQueue) {
  std::promise<DWORD> started;
  std::promise<std::vector<UINT>> received;
  std::thread worker([&] {
    // The queue is made before the id is published, so the posts from the test thread cannot come
    // too early.
    started.set_value(ensureMessageQueue());
    std::vector<UINT> got;
    Message m;
    while (getMessage(m) > 0) got.push_back(m.message);
    received.set_value(got);
  });
  DWORD tid = started.get_future().get();
  EXPECT_EQ(postThreadMessage(tid, msg::User + 49, 0, 0).error(), QZ_ERROR_SUCCESS);
  // Quit also works as an ordinary thread message. It ends the worker's loop without being added
  // to the collected numbers, which is why only User + 49 is expected.
  EXPECT_TRUE(postThreadMessage(tid, msg::Quit, 0, 0).ok());
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(got.get(), std::vector<UINT>{msg::User + 49});
  // The join has to come before the last post, since the id becomes invalid only once the thread
  // has ended.
  worker.join();
  // The thread and its queue are gone.
  EXPECT_EQ(postThreadMessage(tid, msg::User, 0, 0).error(), QZ_ERROR_INVALID_THREAD_ID);
}

TEST_F(MessageTest, SendFromAnotherThreadRunsOnTheOwnerInsideGetMessage) {
  HWND w = makeWindow();
  const DWORD owner = ensureMessageQueue();
  std::atomic<LRESULT> reply{0};
  std::thread sender([&] {
    // Blocks until the owner has run the procedure, which doubles 21 to 42. Only then is User + 3
    // posted, so the owner's loop cannot end before the send was served.
    reply = sendMessage(w, msg::User + 1, 21, 0);
    (void)postMessage(w, msg::User + 3, 0, 0);  // ends the owner's loop
  });
  std::vector<UINT> returned;
  Message m;
  // Nothing is dispatched in this loop, so the log entry for User + 1 can only come from the
  // procedure running inside getMessage.
  while (getMessage(m) > 0) {
    returned.push_back(m.message);
    if (m.message == msg::User + 3) break;
  }
  sender.join();
  EXPECT_EQ(reply.load(), 42);
  EXPECT_EQ(returned, std::vector<UINT>{msg::User + 3}) << "sent messages are never retrieved";
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);  // WM_CREATE, the sent message
  EXPECT_EQ(s[1].message, msg::User + 1);
  EXPECT_EQ(s[1].thread, owner);
}

TEST_F(MessageTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HWND mine = makeWindow();
  std::promise<HWND> theirs;
  std::promise<void> done;
  std::thread worker([&] {
    theirs.set_value(makeWindow());
    // The worker pumps in slices of 10 ms until the promise is set. The incoming send has to run
    // inside waitForMessages, as the loop itself dispatches nothing.
    auto finished = done.get_future();
    while (finished.wait_for(0s) != std::future_status::ready) (void)waitForMessages(10ms);
  });
  HWND other = theirs.get_future().get();
  g_peer = mine;
  // The worker's procedure sends back to us while we are blocked in this send.
  auto r = sendMessageWithTimeout(other, msg::User + 2, 5, 0, kLongWait);
  // The worker is stopped and joined before the result is asserted, because leaving the test with
  // a joinable std::thread would terminate the process.
  done.set_value();
  worker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // We sent 5, the worker's procedure asked us with 6, our procedure answered 12, and the worker
  // added 1, which makes 13.
  EXPECT_EQ(*r, (5 + 1) * 2 + 1);
}

TEST_F(MessageTest, SendToAThreadThatDoesNotPumpTimesOutAndIsWithdrawn) {
  // sendMessage takes no time limit as an argument, so the limit for the first send below is set
  // here.
  sandbox().setEnv("QZ_SEND_TIMEOUT_MS", "50");
  std::promise<HWND> created;
  std::promise<void> release;
  std::promise<size_t> processedLater;
  std::thread worker([&] {
    created.set_value(makeWindow());
    release.get_future().wait();  // busy, not pumping
    // Counted on the worker just before draining, so the window's own Create entry is left out of
    // the difference.
    size_t before = seen().size();
    drain();
    processedLater.set_value(seen().size() - before);
  });
  HWND w = created.get_future().get();
  // A plain send reports the time-out only as 0. Had the procedure run, the reply would have been
  // 1 * 2 = 2.
  EXPECT_EQ(sendMessage(w, msg::User + 1, 1, 0), 0);
  EXPECT_EQ(sendMessageWithTimeout(w, msg::User + 1, 1, 0, 10ms).error(), QZ_ERROR_TIMEOUT);
  release.set_value();
  auto later = processedLater.get_future();
  ASSERT_EQ(later.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(later.get(), 0u) << "a timed-out send must never be delivered afterwards";
  worker.join();
}

TEST_F(MessageTest, WindowLifecycleAndHandleForm) {
  HWND w = makeWindow();
  auto value = reinterpret_cast<uintptr_t>(w);
  // The bits from 24 upwards are the process id: in process 1000, shifting any of its handles
  // right by 24 gives 1000.
  EXPECT_EQ(value >> 24, static_cast<uintptr_t>(::getpid()));
  EXPECT_EQ(windowClassName(w).value_or(""), "QzTestWindow");
  EXPECT_EQ(windowThreadId(w).value_or(0), ensureMessageQueue());

  // Destroyed from another thread: the owning thread does it, inside its message wait, while
  // the other thread waits.
  HWND other = makeWindow();
  // destroyWindow in the worker returns only after this thread has done the work, so the loop
  // below has to keep pumping until the flag is set. Joining at once would leave both threads
  // waiting.
  std::atomic<bool> destroyed{false};
  std::thread worker([&] {
    EXPECT_TRUE(destroyWindow(other).ok());
    destroyed = true;
  });
  while (!destroyed) (void)waitForMessages(10ms);
  worker.join();
  EXPECT_FALSE(isWindow(other));
  {
    auto s = seen();
    ASSERT_GE(s.size(), 2u);
    // NcDestroy is the last entry of a destroyed window, so Destroy is the one before it.
    EXPECT_EQ(s[s.size() - 2].message, msg::Destroy);
    EXPECT_EQ(s[s.size() - 2].thread, ensureMessageQueue()) << "WM_DESTROY on the owner thread";
  }

  // WM_CLOSE through the default procedure destroys: WM_DESTROY, then WM_NCDESTROY.
  sendMessage(w, msg::Close, 0, 0);
  // The send to a window of this same thread has finished when it returns, so the window is
  // already gone without any pumping.
  EXPECT_FALSE(isWindow(w));
  auto s = seen();
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s[s.size() - 2].message, msg::Destroy);
  EXPECT_EQ(s.back().message, msg::NcDestroy);
  EXPECT_EQ(postMessage(w, msg::User, 0, 0).error(), QZ_ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(sendMessage(w, msg::User + 1, 1, 0), 0);

  // Creation refused by WM_CREATE, and an unknown class.
  auto refused = createWindow({"QzTestWindow", "x", 0, nullptr, 0, -1});
  EXPECT_EQ(refused.error(), QZ_ERROR_CANCELLED);
  EXPECT_EQ(createWindow({"NoSuchClass", "x"}).error(), QZ_ERROR_CANNOT_FIND_WND_CLASS);
  // Class names are compared without case, so this spelling collides with "QzTestWindow".
  EXPECT_EQ(registerWindowClass({"qztestwindow", &recordingProcedure}).error(),
            QZ_ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(MessageTest, PropertiesOwnerAndVisibility) {
  HWND owner = makeWindow();
  auto owned = createWindow({"QzTestWindow", "owned", 0, nullptr, 0, 0, owner});
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(ownerWindow(*owned).value_or(nullptr), owner);
  // The fallback is the wrong answer on purpose: if the call failed, value_or would yield owner
  // and the comparison with nullptr would fail.
  EXPECT_EQ(ownerWindow(owner).value_or(owner), nullptr);

  int a = 1, b = 2;
  EXPECT_TRUE(setWindowProperty(owner, "instance->pdata", &a).ok());
  EXPECT_EQ(windowProperty(owner, "INSTANCE->PDATA"), &a) << "names without case";
  EXPECT_TRUE(setWindowProperty(owner, "instance->pdata", &b).ok());
  EXPECT_EQ(windowProperty(owner, "instance->pdata"), &b);
  EXPECT_EQ(windowProperty(owner, "missing"), nullptr);
  // Removing hands back the stored pointer, here the replacement &b; a second removal finds
  // nothing and gives nullptr.
  EXPECT_EQ(removeWindowProperty(owner, "instance->pdata"), &b);
  EXPECT_EQ(removeWindowProperty(owner, "instance->pdata"), nullptr);
  EXPECT_EQ(setWindowProperty(owner, "", &a).error(), QZ_ERROR_INVALID_PARAMETER);

  EXPECT_FALSE(isWindowVisible(owner));
  // showWindow returns the visibility from before the call, so the first show gives false and the
  // later hide gives true. Each fallback is the opposite value, so an error cannot pass.
  EXPECT_EQ(showWindow(owner, show::Normal).value_or(true), false);
  EXPECT_TRUE(isWindowVisible(owner));
  EXPECT_EQ(showWindow(owner, show::Hide).value_or(false), true);
  EXPECT_FALSE(isWindowVisible(owner));

  // Found by class and title in this process too; an owned window is still top-level.
  EXPECT_EQ(findWindow("QZTESTWINDOW", "OWNED"), *owned);
  // The owner was hidden again above, so the list has to include windows that are not visible.
  auto top = topLevelWindows();
  EXPECT_NE(std::find(top.begin(), top.end(), owner), top.end());
}

// Paints "n" and a frame; counts its WM_PAINTs.
std::atomic<int> g_paints{0};
// Paint is handled here and does not reach recordingProcedure, so it is counted in g_paints and
// missing from g_seen.
LRESULT paintingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::Paint) {
    // Counted before drawing, so the text carries the number of the current paint, n="1" for the
    // first.
    ++g_paints;
    PaintStruct ps;
    HDC dc = beginPaint(window, ps);
    textOut(dc, 1, 2, "n=\"" + std::to_string(g_paints.load()) + "\"");
    drawText(dc, "mid", ps.paint, drawtext::Center | drawtext::VCenter | drawtext::SingleLine);
    frameRect(dc, ps.paint, rgb(255, 0, 0));
    endPaint(window, ps);
    return 0;
  }
  return recordingProcedure(window, message, wParam, lParam);
}

TEST_F(MessageTest, WmPaintComesAfterPostedMessagesOnceAndTheLogRecordsTheDrawing) {
  // The counter is global, and the expected log contains its value, so it must start from 0.
  g_paints = 0;
  (void)registerWindowClass({"QzPaintWindow", &paintingProcedure});  // once per process
  // Visible from the start and 40 by 20 in size, which gives the paint rectangle 0,0,40,20 in the
  // log.
  auto w = createWindow({"QzPaintWindow", "p", style::Visible, nullptr, 0, 0, nullptr, 0, 0, 40,
                         20});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(postMessage(*w, msg::User + 20, 0, 0).ok());
  Message m;
  ASSERT_TRUE(peekMessage(m));
  EXPECT_EQ(m.message, msg::User + 20u) << "posted messages before WM_PAINT";
  ASSERT_TRUE(peekMessage(m));
  EXPECT_EQ(m.message, msg::Paint);
  EXPECT_EQ(m.window, *w);
  dispatchMessage(m);
  EXPECT_FALSE(peekMessage(m)) << "one WM_PAINT per invalidation";
  EXPECT_EQ(g_paints.load(), 1);

  auto log = paintLogText(*w);
  ASSERT_TRUE(log.ok());
  // Quotes inside a drawn text are escaped with a backslash in the log. The value 0x25 is the
  // three drawtext flags combined.
  EXPECT_EQ(*log,
            "text 1,2 \"n=\\\"1\\\"\"\n"
            "drawtext 0,0,40,20 0x25 \"mid\"\n"
            "frame 0,0,40,20 #ff0000\n");

  // updateWindow paints at once when invalid, and not otherwise.
  ASSERT_TRUE(updateWindow(*w).ok());
  // The dispatched Paint left nothing invalid, so updateWindow must not paint again.
  EXPECT_EQ(g_paints.load(), 1);
  ASSERT_TRUE(invalidateWindow(*w).ok());
  ASSERT_TRUE(updateWindow(*w).ok());
  EXPECT_EQ(g_paints.load(), 2);
  // The paint done inside updateWindow also used up the invalidation, so no Paint is left to
  // fetch.
  EXPECT_FALSE(peekMessage(m));
  // Shrinks the window from 40 by 20 to 10 by 10 with a repaint, so the client rectangle and the
  // newly drawn frame must both show the new size.
  ASSERT_TRUE(moveWindow(*w, 5, 5, 10, 10, true).ok());
  ASSERT_TRUE(peekMessage(m));
  dispatchMessage(m);
  EXPECT_EQ(clientRect(*w).value_or(RECT{}).right, 10);
  EXPECT_NE(paintLogText(*w).value_or("").find("frame 0,0,10,10"), std::string::npos);
  EXPECT_TRUE(destroyWindow(*w).ok());
  EXPECT_EQ(paintLogText(*w).error(), QZ_ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
