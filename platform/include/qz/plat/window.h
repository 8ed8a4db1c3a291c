// Windows of this process: classes, creation, procedures, text, destruction.
//
// A window belongs to the thread that created it: its procedure runs on that thread and messages
// posted or sent to it go to that thread's queue (message.h). destroyWindow from another thread
// of the process is carried out by the owning thread (the sender waits for it). A window handle
// is a 64-bit value (pid << 24) | sequence, so the owning process of any handle is known without
// a table.
//
// Windows across processes: every top-level window, and every child created through a
// registered class, is published as a record in $QZ_RUNTIME_DIR/windows (class, title, parent,
// owner, visibility, pid, tid and the pid's start time; written atomically, removed on destroy
// and at process end; records of dead processes are ignored and removed by the next reader).
// Dialog controls are not published. The queries below (isWindow, findWindow, findChildWindow,
// topLevelWindows, childWindows, windowThreadId, windowClassName, windowText, parentWindow,
// isWindowVisible) answer for windows of other processes of the same user from their records;
// messages reach them through the owning process's endpoint (message.h).
//
// The platform keeps every window record; a handle never owns anything, and destroyWindow (or
// the end of the owning thread) releases the window. Dialogs (dialog.h) and their controls are
// windows too: the controls are child windows of classes "Button", "Edit" and "Static".
//
// Return contract: as message.h, Result with the code GetLastError would hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/message.h"
#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Window and control styles the platform looks at, as values.
namespace style {
inline constexpr DWORD Child = 0x40000000;        // WS_CHILD
inline constexpr DWORD Visible = 0x10000000;      // WS_VISIBLE
inline constexpr DWORD Disabled = 0x08000000;     // WS_DISABLED
inline constexpr DWORD Group = 0x00020000;        // WS_GROUP: first control of a radio group
inline constexpr DWORD Password = 0x0020;         // ES_PASSWORD: text never shown or logged
inline constexpr DWORD DefaultPushButton = 0x1;   // BS_DEFPUSHBUTTON
inline constexpr DWORD CheckBox = 0x2;            // BS_CHECKBOX (the program checks it)
inline constexpr DWORD AutoCheckBox = 0x3;        // BS_AUTOCHECKBOX (a click toggles it)
inline constexpr DWORD RadioButton = 0x4;         // BS_RADIOBUTTON
inline constexpr DWORD AutoRadioButton = 0x9;     // BS_AUTORADIOBUTTON
inline constexpr DWORD ButtonTypeMask = 0xF;      // BS_TYPEMASK
}  // namespace style

// The part of WNDCLASSA the platform keeps: the name (compared without case) and the procedure.
// Icons, cursors and backgrounds matter only to a desktop backend and are accepted later.
struct WindowClass {
  std::string name;
  WindowProcedure procedure = nullptr;
};

// RegisterClassA. Errors: ERROR_CLASS_ALREADY_EXISTS, ERROR_INVALID_PARAMETER (no name or
// procedure).
Status registerWindowClass(const WindowClass& windowClass);

// UnregisterClassA. ERROR_CLASS_DOES_NOT_EXIST.
Status unregisterWindowClass(std::string_view name);

// CreateWindowExA for a top-level window (parent nullptr) or a child, owned by the calling
// thread: sends WM_CREATE (lParam = createParam) to the class procedure; -1 from it destroys the
// window and fails the creation with ERROR_CANCELLED. Errors: ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_WINDOW_HANDLE (parent). `styleBits` are WS_ and control styles; the window is
// visible when they hold style::Visible.
// A parent may be a window of another process (a browser's tab window lives in a child process
// under the frame of its parent process); such a child is found by findChildWindow but is not
// destroyed with its parent. `owner` makes a top-level window owned (GW_OWNER).
struct WindowSpec {
  std::string className;
  std::string title;
  DWORD styleBits = 0;
  HWND parent = nullptr;
  int controlId = 0;  // the child's id (the hMenu argument of a child)
  LPARAM createParam = 0;
  HWND owner = nullptr;
  int x = 0, y = 0, width = 0, height = 0;  // position and size (paint.h)
};
Result<HWND> createWindow(const WindowSpec& spec);

// DestroyWindow: sends WM_DESTROY, destroys the children, then WM_NCDESTROY, and releases the
// record and its timers. Messages still posted to it are dropped with it (a dispatch to a
// destroyed window would do nothing anyway). Called on another thread of the process, the
// destruction is sent to the owning thread and done there, inside its message wait; the caller
// waits as for sendMessage (ERROR_TIMEOUT when the owner did not get to it in time). A window of
// another process cannot be destroyed (ERROR_ACCESS_DENIED): send it WM_CLOSE or WM_DESTROY.
// ERROR_INVALID_WINDOW_HANDLE for an unknown handle.
Status destroyWindow(HWND window);

// DefWindowProcA: WM_CLOSE destroys the window; WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH work on
// the window text; everything else returns 0.
LRESULT defaultWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// IsWindow.
bool isWindow(HWND window);

// GetWindowThreadProcessId: the owning thread's id (a Linux tid), and the process id through
// `processId` when given. ERROR_INVALID_WINDOW_HANDLE.
Result<DWORD> windowThreadId(HWND window, DWORD* processId = nullptr);

// GetClassNameA (the name as registered).
Result<std::string> windowClassName(HWND window);

// GetWindowTextA / SetWindowTextA on this process's windows (no message is sent, so a worker
// thread may call them while the owner is busy). A password control's text is its secret: it is
// wiped from memory when replaced or destroyed.
Result<std::string> windowText(HWND window);
Status setWindowText(HWND window, std::string_view text);

// GetParent, GetDlgCtrlID.
Result<HWND> parentWindow(HWND window);
Result<int> controlId(HWND window);

// GetWindow(GW_OWNER): the owner of a top-level window (nullptr when it has none).
Result<HWND> ownerWindow(HWND window);

// FindWindowA: the first top-level window (of any process of this user) whose class and title
// equal the given ones, compared without letter case; nullptr leaves that field free. nullptr
// when there is none.
HWND findWindow(const char* className, const char* title);

// FindWindowExA: the first child of `parent` after `childAfter` (nullptr: from the first) whose
// class and title match as in findWindow. A nullptr parent searches the top-level windows.
// Direct children only, in creation order; children living in other processes come after the
// parent process's own.
HWND findChildWindow(HWND parent, HWND childAfter, const char* className, const char* title);

// EnumWindows: the top-level windows of every process of this user: this process's in creation
// order, then the other processes' (by pid, then creation order).
std::vector<HWND> topLevelWindows();

// The direct children of a window, in the order of findChildWindow (EnumChildWindows without
// descending). ERROR_INVALID_WINDOW_HANDLE.
Result<std::vector<HWND>> childWindows(HWND parent);

// ShowWindow: SW_HIDE (0) hides, every other command shows; returns whether the window was
// visible before. Republishes the record. Windows of this process only.
namespace show {
inline constexpr int Hide = 0;         // SW_HIDE
inline constexpr int Normal = 1;       // SW_SHOWNORMAL
inline constexpr int Show = 5;         // SW_SHOW
inline constexpr int ShowNoActivate = 8;  // SW_SHOWNA
}  // namespace show
Result<bool> showWindow(HWND window, int command);

// SetPropA / GetPropA / RemovePropA: named values of a window of this process (names compared
// without letter case). windowProperty gives nullptr for a missing name; removeWindowProperty
// returns the removed value (nullptr when there was none).
Status setWindowProperty(HWND window, std::string_view name, HANDLE value);
HANDLE windowProperty(HWND window, std::string_view name);
HANDLE removeWindowProperty(HWND window, std::string_view name);

// EnableWindow: TRUE when the window was disabled before. IsWindowEnabled, IsWindowVisible.
Result<bool> enableWindow(HWND window, bool enable);
bool isWindowEnabled(HWND window);
bool isWindowVisible(HWND window);

// SetWindowLongPtrA(GWLP_WNDPROC): replaces the procedure (subclassing) and returns the old one.
Result<WindowProcedure> setWindowProcedure(HWND window, WindowProcedure procedure);

// CallWindowProcA.
LRESULT callWindowProcedure(WindowProcedure procedure, HWND window, UINT message, WPARAM wParam,
                            LPARAM lParam);

// SetWindowLongPtrA / GetWindowLongPtrA(GWLP_USERDATA): one pointer-sized value for the owner.
Result<INT_PTR> setWindowUserData(HWND window, INT_PTR value);
Result<INT_PTR> windowUserData(HWND window);

// GetForegroundWindow: the window the user is working in. Without a desktop this is the
// top-level window of this process last brought forward with setForegroundWindow, as long as it
// exists; nullptr when there is none (dialogs owned by it then have no owner).
HWND foregroundWindow();

// SetForegroundWindow: makes a top-level window of this process the foreground window.
// ERROR_INVALID_WINDOW_HANDLE for an unknown window or a child window.
Status setForegroundWindow(HWND window);

}  // namespace qz::plat
