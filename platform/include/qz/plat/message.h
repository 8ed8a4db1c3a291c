// Per-thread message queues: posted, sent and thread messages, quit, timers.
//
// Every thread gets one queue the first time it calls any function of this header (as a Windows
// thread gets one on its first user call). The queue belongs to that thread and ends with it;
// messages still waiting then are dropped and senders waiting for a reply get ERROR_TIMEOUT.
// Thread ids are Linux thread ids (gettid).
//
// Order of delivery, as on Windows: messages sent from other threads are processed first, inside
// every wait of the owner thread (getMessage, peekMessage, waitForMessages, a thread blocked in
// sendMessage, modal dialog loops); then posted messages in post order; then WM_QUIT once
// postQuitMessage was called and no posted message is left; then WM_TIMER of a due timer.
//
// Messages keep their Windows numbers (msg::Close is 0x0010, msg::CopyData 74, ...): module code
// names messages by number. Pointer parameters are passed as they are; a sender keeps them alive
// until sendMessage returns (a send withdrawn by its timeout is never delivered later).
//
// Windows of other processes (window.h): postMessage and sendMessage reach them through the
// owning process's endpoint, an AF_UNIX stream socket in $QZ_RUNTIME_DIR/windows started with
// the process's first window. The endpoint queues the message for the owning thread like any
// other; a send waits for the reply, processing messages sent to the waiting thread meanwhile,
// bounded by sendTimeout(). Numbers travel as they are; only WM_COPYDATA carries its pointer's
// contents (its kind and bytes, at most kMaxCopyDataBytes), and it can only be sent, not posted
// (ERROR_MESSAGE_SYNC_ONLY). The endpoint accepts messages from processes of the same user, and
// WM_DESTROY and WM_CLOSE also from uid 0 (the elevated installer and updater end the suite's
// programs that way); anything else is refused with ERROR_ACCESS_DENIED.
//
// Return contract: functions that stand for a Windows call return what that call returns, or a
// Result carrying the code GetLastError would hold (QZ_ERROR_INVALID_WINDOW_HANDLE,
// QZ_ERROR_INVALID_THREAD_ID, QZ_ERROR_TIMEOUT, ...).
#pragma once

#include <chrono>
#include <cstdint>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Message numbers, as values.
namespace msg {
inline constexpr UINT Null = 0x0000;         // WM_NULL: wakes a loop, does nothing
inline constexpr UINT Create = 0x0001;       // WM_CREATE: -1 from the procedure fails creation
inline constexpr UINT Destroy = 0x0002;      // WM_DESTROY
inline constexpr UINT SetText = 0x000C;      // WM_SETTEXT: lParam = const char*
inline constexpr UINT GetText = 0x000D;      // WM_GETTEXT: wParam = buffer size, lParam = char*
inline constexpr UINT GetTextLength = 0x000E;  // WM_GETTEXTLENGTH
inline constexpr UINT Paint = 0x000F;        // WM_PAINT: generated for an invalid window
inline constexpr UINT Close = 0x0010;        // WM_CLOSE
inline constexpr UINT Quit = 0x0012;         // WM_QUIT: wParam = exit code
inline constexpr UINT CopyData = 0x004A;     // WM_COPYDATA (74)
inline constexpr UINT NcDestroy = 0x0082;    // WM_NCDESTROY: last message of a window
inline constexpr UINT InitDialog = 0x0110;   // WM_INITDIALOG
inline constexpr UINT Command = 0x0111;      // WM_COMMAND: LOWORD(wParam) id, HIWORD code
inline constexpr UINT Timer = 0x0113;        // WM_TIMER: wParam = timer id, lParam = TimerProc
inline constexpr UINT KeyDown = 0x0100;      // WM_KEYDOWN: wParam = virtual key
inline constexpr UINT SysKeyDown = 0x0104;   // WM_SYSKEYDOWN
inline constexpr UINT LButtonDown = 0x0201;  // WM_LBUTTONDOWN
inline constexpr UINT LButtonUp = 0x0202;    // WM_LBUTTONUP
inline constexpr UINT LButtonDblClk = 0x0203;  // WM_LBUTTONDBLCLK
inline constexpr UINT RButtonDown = 0x0204;  // WM_RBUTTONDOWN
inline constexpr UINT RButtonUp = 0x0205;    // WM_RBUTTONUP
inline constexpr UINT User = 0x0400;         // WM_USER
inline constexpr UINT App = 0x8000;          // WM_APP
}  // namespace msg

// Notification codes carried in HIWORD(wParam) of WM_COMMAND.
namespace notify {
inline constexpr WORD ButtonClicked = 0;   // BN_CLICKED
inline constexpr WORD EditChange = 0x0300;  // EN_CHANGE
}  // namespace notify

inline constexpr WPARAM makeWParam(WORD low, WORD high) {  // MAKEWPARAM
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
inline constexpr WORD lowWord(WPARAM v) { return static_cast<WORD>(v & 0xFFFF); }  // LOWORD
inline constexpr WORD highWord(WPARAM v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }

// MSG.
struct Message {
  HWND window = nullptr;  // nullptr for a thread message
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // milliseconds of a monotonic clock when the message was queued (GetTickCount)
};

// COPYDATASTRUCT: what lParam of WM_COPYDATA points to (wParam is the sending window). Sent to a
// window of another process, `size` bytes from `data` travel with the message and the receiver's
// procedure gets a record pointing to its own copy, valid while the procedure runs.
struct CopyData {
  ULONG_PTR kind = 0;  // dwData
  DWORD size = 0;      // cbData
  const void* data = nullptr;  // lpData
};
inline constexpr DWORD kMaxCopyDataBytes = 4u << 20;  // larger copy-data: ERROR_INVALID_PARAMETER

// WNDPROC: the procedure of a window.
using WindowProcedure = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
// TIMERPROC: called by dispatchMessage for a WM_TIMER whose timer has one.
using TimerProcedure = void (*)(HWND, UINT, UINT_PTR, DWORD);

// Filter of getMessage / peekMessage, as their hWnd, wMsgFilterMin and wMsgFilterMax arguments.
// threadMessagesOnly stands for hWnd == (HWND)-1. Sent messages are processed whatever the filter.
struct MessageFilter {
  HWND window = nullptr;  // only messages for this window (nullptr: any)
  bool threadMessagesOnly = false;
  UINT first = 0;  // first == last == 0: every number
  UINT last = 0;
};

// PostMessageA: queues a message for the thread that owns the window and returns at once.
// A nullptr window posts a thread message to the calling thread.
// Errors: ERROR_INVALID_WINDOW_HANDLE (no such window, or its process is gone),
// ERROR_ACCESS_DENIED (refused by the other process), ERROR_MESSAGE_SYNC_ONLY (WM_COPYDATA).
Status postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// PostThreadMessageA: queues a thread message (window nullptr). The thread must have a queue.
// Errors: ERROR_INVALID_THREAD_ID.
Status postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// PostQuitMessage: WM_QUIT with exitCode is retrieved once no posted message is left.
void postQuitMessage(int exitCode);

// GetMessageA: waits (without limit: the thread waits for its own input) for a message that
// passes the filter, processing sent messages meanwhile. 1 with a message, 0 for WM_QUIT (its
// wParam in out.wParam), -1 when the filter names a window that does not exist.
BOOL getMessage(Message& out, const MessageFilter& filter = {});

// PeekMessageA: processes sent messages, then returns TRUE with the first message that passes
// the filter (removed with PM_REMOVE, left queued with PM_NOREMOVE), FALSE when there is none.
enum class PeekMode { NoRemove = 0, Remove = 1 };  // PM_NOREMOVE, PM_REMOVE
BOOL peekMessage(Message& out, const MessageFilter& filter = {}, PeekMode mode = PeekMode::Remove);

// MsgWaitForMultipleObjects(0, ..., QS_ALLINPUT) / WaitMessage: processes sent messages and
// waits until a posted message, WM_QUIT or a due timer is ready, at most `timeout` (nominal,
// scaled by QZ_TIME_SCALE). True when input is ready. For the platform's own waits (COM calls).
bool waitForMessages(std::chrono::milliseconds timeout);

// DispatchMessageA: calls the window's procedure (or the TimerProc of a WM_TIMER). Thread
// messages and messages for windows that are gone return 0.
LRESULT dispatchMessage(const Message& message);

// SendMessageA: on the window's own thread, calls its procedure directly; from another thread,
// queues the message with a reply slot and waits for the reply, processing messages sent to
// this thread meanwhile. The wait is bounded by QZ_SEND_TIMEOUT_MS (default 30000, scaled); a
// timeout, a missing window or a thread that ends first returns 0.
LRESULT sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// SendMessageTimeoutA(SMTO_NORMAL): as sendMessage with the reason of a failure. A message still
// queued at the timeout is withdrawn; one whose processing has begun is waited for, because its
// pointer parameters must outlive the procedure. Errors: ERROR_INVALID_WINDOW_HANDLE,
// ERROR_TIMEOUT.
Result<LRESULT> sendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       std::chrono::milliseconds timeout);

// The send bound: QZ_SEND_TIMEOUT_MS (default 30000), scaled by QZ_TIME_SCALE.
std::chrono::milliseconds sendTimeout();

// SetTimer: a timer of the window's thread (or, for a nullptr window, of the calling thread)
// that makes a WM_TIMER ready every `interval` (scaled) when nothing else is queued. Setting an
// existing (window, id) timer again replaces it. With a nullptr window the id is chosen by the
// platform and returned. Errors: ERROR_INVALID_WINDOW_HANDLE.
Result<UINT_PTR> setTimer(HWND window, UINT_PTR id, std::chrono::milliseconds interval,
                          TimerProcedure procedure = nullptr);

// KillTimer: stops the timer and drops its WM_TIMER if one is ready. ERROR_INVALID_PARAMETER
// when there is no such timer.
Status killTimer(HWND window, UINT_PTR id);

// The calling thread's id (a Linux tid), creating its queue so that other threads can post to
// it: the PeekMessage(PM_NOREMOVE) idiom of a thread that is about to wait for thread messages.
DWORD ensureMessageQueue();

// The eventfd (close-on-exec) that becomes readable when input arrives for the calling thread's
// queue, for a loop that also waits on other descriptors. Read it only through the functions of
// this header; after a wake-up call peekMessage.
int messageQueueWakeDescriptor();

}  // namespace qz::plat
