// Window records of this process; see qz/plat/window.h.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include "qz/plat/paint.h"
#include "qz/plat/secret.h"
#include "qz/plat/window.h"
#include "win/endpoint.h"
#include "win/published.h"
#include "win/win_internal.h"

namespace qz::plat {
namespace detail {
namespace {

// Window handles: (pid << 24) | sequence; the sequence wraps within its 24 bits, skipping 0.
constexpr uint64_t kSequenceBits = 24;
// With 24 bits the mask is 0xFFFFFF, so a handle's low part is the sequence and the rest is the
// process id. Process 5 with sequence 1 gives 0x5000001.
constexpr uint64_t kSequenceMask = (uint64_t{1} << kSequenceBits) - 1;

// Guarded by Windows::mutex. A pointer to a record must not be used after the lock is released,
// because the owning thread may erase the record then; code that needs the fields longer takes a
// copy.
struct WindowRecord {
  std::string className;
  std::string title;
  DWORD styleBits = 0;
  HWND parent = nullptr;
  int controlId = 0;
  WindowProcedure procedure = nullptr;
  INT_PTR userData = 0;
  DWORD threadId = 0;
  // Weak, so a window does not keep its thread's queue alive; queueOfWindow yields nullptr once
  // the queue is gone.
  std::weak_ptr<ThreadQueue> queue;
  bool enabled = true;
  bool visible = false;
  UINT checkState = 0;
  // Children created by this process under a parent of this process. A child whose parent belongs
  // to another process is in no such list and is found through its own parent field.
  std::vector<HWND> children;
  // Set once by destroyWindow and not cleared again, so a nested destroy from one of the window's
  // own handlers returns at once instead of recursing.
  bool destroying = false;
  std::shared_ptr<DialogState> dialog;
  HWND owner = nullptr;
  std::map<std::string, HANDLE> properties;  // by lower-case name
  // Decided at creation. republish and erase consult it, so an unpublished dialog control is
  // neither written nor withdrawn.
  bool published = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Both conditions count: the Password bit on a button does not make its title a secret. The class
// name is compared without case, so "EDIT" qualifies too.
bool holdsSecret(const WindowRecord& r) {
  return (r.styleBits & style::Password) != 0 && lower(r.className) == "edit";
}

// One mutex guards the records, the classes and the foreground handle; the sequence is atomic so
// that newHandle needs no lock. The mutex is not recursive, so window procedures, which may call
// back into these functions, have to be called after it is released.
struct Windows {
  std::mutex mutex;
  std::map<uintptr_t, WindowRecord> records;
  std::map<std::string, WindowClass> classes;  // by lower-case name
  std::atomic<uint64_t> sequence{0};
  HWND foreground = nullptr;  // the foreground window, while it exists

  Windows() {
    // The predefined classes sit in the same map as registered ones, so registering "BUTTON" fails
    // as a duplicate of "button".
    for (const char* name : {"Button", "Edit", "Static"})
      classes[lower(name)] = WindowClass{name, &defaultWindowProcedure};
  }

  // Caller holds the mutex. The pointer stays good while other records are added or removed, since
  // std::map does not move its elements, but not past the erasure of this record.
  WindowRecord* find(HWND h) {
    auto it = records.find(reinterpret_cast<uintptr_t>(h));
    return it == records.end() ? nullptr : &it->second;
  }

  // Removes a record and its place in its parent's list. Caller holds the mutex.
  void erase(HWND h) {
    auto it = records.find(reinterpret_cast<uintptr_t>(h));
    if (it == records.end()) return;
    // The wipe has to come before the record is erased, while the string still owns its buffer.
    if (holdsSecret(it->second)) secureWipe(it->second.title);
    // A top-level window has a null parent, for which find returns nullptr because no handle has
    // the value 0.
    if (WindowRecord* parent = find(it->second.parent)) std::erase(parent->children, h);
    if (foreground == h) foreground = nullptr;
    if (it->second.published) unpublishWindow(h);
    // Runs with the mutex held, so the paint code must not call anything here that locks it again.
    paintWindowDestroyed(h);
    records.erase(it);
  }

  PublishedWindow publicForm(HWND h, const WindowRecord& r) const {
    PublishedWindow p;
    p.handle = h;
    p.className = r.className;
    // This form goes to records that other processes read, so a password field's text is left out;
    // anyWindow puts it back for callers in this process.
    p.title = holdsSecret(r) ? std::string() : r.title;
    p.parent = r.parent;
    p.owner = r.owner;
    p.visible = r.visible;
    p.controlId = r.controlId;
    p.pid = ::getpid();
    p.threadId = r.threadId;
    p.startTime = ownStartTime();
    return p;
  }

  // Writes the record again after a change. Caller holds the mutex.
  void republish(HWND h) {
    const WindowRecord* r = find(h);
    // Writing under the mutex keeps the published records in the same order as the changes.
    if (r && r->published) publishWindow(publicForm(h, *r));
  }
};

Windows& windows() {
  static auto* w = new Windows;  // the endpoint thread may look windows up until the very end
  return *w;
}

// A window of this process, or the published record of one of another process.
bool exists(HWND h) {
  if (h == nullptr) return false;
  // Own handles are answered from the records, which also hold the dialog controls that are not
  // published.
  if (isOwnHandle(h)) {
    auto& w = windows();
    std::lock_guard lock(w.mutex);
    return w.find(h) != nullptr;
  }
  return readPublishedWindow(h).has_value();
}

bool sameText(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A null pattern matches anything, while an empty title matches only a window whose text is empty.
// Case is ignored in both comparisons.
bool matches(const char* className, const char* title, std::string_view cls,
             std::string_view text) {
  return (className == nullptr || sameText(className, cls)) &&
         (title == nullptr || sameText(title, text));
}

// The windows whose parent is `parent` (nullptr: top-level), the parent's process first, each
// process in creation order.
std::vector<PublishedWindow> windowsUnder(HWND parent) {
  // Own windows are copied under the lock; the other processes' records are read after it is
  // released.
  std::vector<PublishedWindow> own;
  {
    auto& w = windows();
    std::lock_guard lock(w.mutex);
    for (const auto& [key, r] : w.records) {
      if (r.parent != parent) continue;
      own.push_back(w.publicForm(reinterpret_cast<HWND>(key), r));
    }
  }
  std::vector<PublishedWindow> others;
  for (auto& p : otherProcessesWindows())
    if (p.parent == parent) others.push_back(std::move(p));
  const pid_t first = parent != nullptr ? processOfHandle(parent) : ::getpid();
  std::vector<PublishedWindow> all;
  // Called four times, so each window lands in exactly one pass and keeps its relative order. If
  // this process is 5 and the parent belongs to process 7, the first pass adds nothing, the second
  // adds the windows of 7, the third our own and the fourth the rest. For a null parent our own
  // come first.
  auto takeProcess = [&](std::vector<PublishedWindow>& from, bool wanted) {
    for (auto& p : from)
      if ((p.pid == first) == wanted) all.push_back(p);
  };
  takeProcess(own, true);
  takeProcess(others, true);
  takeProcess(own, false);
  takeProcess(others, false);
  return all;
}

HWND newHandle() {
  uint64_t seq = 0;
  do {
    // At the wrap the counter holds 0xFFFFFF; adding 1 and masking gives 0, so the loop goes round
    // again and takes 1.
    seq = (windows().sequence.fetch_add(1) + 1) & kSequenceMask;
  } while (seq == 0);
  uint64_t value = (static_cast<uint64_t>(::getpid()) << kSequenceBits) | seq;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}

}  // namespace

// Knows this process's windows only. The result is a snapshot, so callers can use it without the
// lock, but the window may have changed or gone by then.
std::optional<WindowInfo> windowInfo(HWND window) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  const WindowRecord* r = w.find(window);
  if (!r) return std::nullopt;
  return WindowInfo{window,      r->className, r->title,   r->styleBits,  r->parent,
                    r->controlId, r->threadId, r->enabled, r->visible, r->checkState,
                    r->children};
}

namespace {
// What the queries need of a window of this or another process.
std::optional<PublishedWindow> anyWindow(HWND h) {
  if (h == nullptr) return std::nullopt;
  if (!isOwnHandle(h)) return readPublishedWindow(h);
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  const WindowRecord* r = w.find(h);
  if (!r) return std::nullopt;
  // publicForm empties a password title, so the true text is copied in afterwards.
  PublishedWindow p = w.publicForm(h, *r);
  p.title = r->title;  // this process may read its own password controls
  return p;
}
}  // namespace

std::shared_ptr<ThreadQueue> queueOfWindow(HWND window) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  const WindowRecord* r = w.find(window);
  return r ? r->queue.lock() : nullptr;
}

// Hands out the pointer so that the caller can invoke it with the mutex released.
WindowProcedure procedureOf(HWND window) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  const WindowRecord* r = w.find(window);
  return r ? r->procedure : nullptr;
}

std::shared_ptr<DialogState> dialogStateOf(HWND window) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  const WindowRecord* r = w.find(window);
  return r ? r->dialog : nullptr;
}

// Checks the parent and owner, makes the paint state and the record, and then sends Create, so the
// procedure can already use the handle in every query. The procedure must not be null, since it is
// called unchecked.
Result<HWND> createWindowWithProcedure(const WindowSpec& spec, WindowProcedure procedure,
                                       std::shared_ptr<DialogState> dialog, bool publishChild) {
  auto queue = currentQueue();
  // A parent or owner in another process must be a live published window.
  for (HWND other : {spec.parent, spec.owner})
    if (other != nullptr && !isOwnHandle(other) && !readPublishedWindow(other))
      return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  const bool publish = spec.parent == nullptr || publishChild;
  // Done before the record is published and before the mutex is taken.
  if (publish) ensureEndpoint();
  HWND handle = newHandle();
  // The paint state exists before the record does, so the failing checks below have to undo it.
  paintWindowCreated(handle, queue->threadId(), spec);
  {
    auto& w = windows();
    std::lock_guard lock(w.mutex);
    WindowRecord* parent = nullptr;
    // Checked under the same lock that adds the child, so the parent cannot disappear between the
    // check and the push_back.
    if (spec.parent != nullptr && isOwnHandle(spec.parent) && !(parent = w.find(spec.parent))) {
      paintWindowDestroyed(handle);
      return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    }
    if (spec.owner != nullptr && isOwnHandle(spec.owner) && !w.find(spec.owner)) {
      paintWindowDestroyed(handle);
      return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    }
    WindowRecord r;
    r.className = spec.className;
    r.title = spec.title;
    r.styleBits = spec.styleBits;
    r.parent = spec.parent;
    r.controlId = spec.controlId;
    r.procedure = procedure;
    r.threadId = queue->threadId();
    r.queue = queue;
    r.enabled = (spec.styleBits & style::Disabled) == 0;
    r.visible = (spec.styleBits & style::Visible) != 0;
    r.dialog = std::move(dialog);
    // An owner applies to top-level windows only; given together with a parent it is still checked
    // but not kept.
    r.owner = spec.parent == nullptr ? spec.owner : nullptr;
    r.published = publish;
    if (parent) parent->children.push_back(handle);
    w.records.emplace(reinterpret_cast<uintptr_t>(handle), std::move(r));
    // This is also the first write of the published record, because the published flag was set
    // above.
    w.republish(handle);
  }
  // Called without the lock. An answer of -1 refuses the window: it goes through the normal
  // destroyWindow, so the procedure still gets Destroy and NcDestroy, and the caller gets
  // QZ_ERROR_CANCELLED.
  if (procedure(handle, msg::Create, 0, spec.createParam) == -1) {
    (void)destroyWindow(handle);
    return Error{QZ_ERROR_CANCELLED};
  }
  return handle;
}

Status setCheckStateQuiet(HWND window, UINT state) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  r->checkState = state;
  return Done{};
}

Status setWindowTextQuiet(HWND window, std::string_view text) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // Wiped first because assign may free the old buffer or leave the tail of a longer text in it.
  if (holdsSecret(*r)) secureWipe(r->title);
  r->title.assign(text);
  // For a password field this publishes an empty title again.
  w.republish(window);
  return Done{};
}

Status setVisible(HWND window, bool visible) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // An unchanged state does not rewrite the published record.
  if (r->visible != visible) {
    r->visible = visible;
    w.republish(window);
  }
  return Done{};
}

void releaseWindowsOfThread(DWORD threadId) {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  // Handles are collected first, because erasing inside the loop would invalidate its iterator.
  std::vector<HWND> gone;
  for (auto& [key, r] : w.records)
    if (r.threadId == threadId) gone.push_back(reinterpret_cast<HWND>(key));
  for (HWND h : gone) w.erase(h);
}

}  // namespace detail

Status registerWindowClass(const WindowClass& windowClass) {
  if (windowClass.name.empty() || windowClass.procedure == nullptr)
    return Error{QZ_ERROR_INVALID_PARAMETER};
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  // emplace leaves an existing entry untouched, so a duplicate cannot replace the procedure of a
  // registered class. The key is lower case; the value keeps the spelling given.
  auto [it, added] = w.classes.emplace(detail::lower(windowClass.name), windowClass);
  if (!added) return Error{QZ_ERROR_CLASS_ALREADY_EXISTS};
  return Done{};
}

// Windows already created keep working, since each record holds its own copy of the class name and
// procedure.
Status unregisterWindowClass(std::string_view name) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  if (w.classes.erase(detail::lower(name)) == 0) return Error{QZ_ERROR_CLASS_DOES_NOT_EXIST};
  return Done{};
}

Result<HWND> createWindow(const WindowSpec& spec) {
  WindowSpec named = spec;
  WindowProcedure procedure = nullptr;
  {
    auto& w = detail::windows();
    std::lock_guard lock(w.mutex);
    auto it = w.classes.find(detail::lower(spec.className));
    if (it == w.classes.end()) return Error{QZ_ERROR_CANNOT_FIND_WND_CLASS};
    // The window gets the registered spelling: a class registered as "MyView" and requested as
    // "MYVIEW" reports "MyView".
    named.className = it->second.name;
    procedure = it->second.procedure;
  }
  return detail::createWindowWithProcedure(named, procedure, nullptr, true);
}

// Sends Destroy to the window, destroys its children, sends NcDestroy and only then erases the
// record, so handlers can still query the window. Messages go out with the mutex released.
Status destroyWindow(HWND window) {
  if (window != nullptr && !detail::isOwnHandle(window))
    return Error{detail::exists(window) ? QZ_ERROR_ACCESS_DENIED : QZ_ERROR_INVALID_WINDOW_HANDLE};
  auto& w = detail::windows();
  DWORD owner = 0;
  {
    std::unique_lock lock(w.mutex);
    detail::WindowRecord* r = w.find(window);
    if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    if (r->threadId != detail::currentThreadId()) {
      // The owning thread destroys it, inside its message wait.
      lock.unlock();
      // The lock is dropped first because the owner needs it to carry out the request. The reply
      // is 0 for success, otherwise the error code to pass on.
      auto done = sendMessageWithTimeout(window, detail::kDestroyRequest, 0, 0, sendTimeout());
      if (!done) return Error{done.error()};
      return *done == 0 ? Status{Done{}} : Status{Error{static_cast<DWORD>(*done)}};
    }
    if (r->destroying) return Done{};  // DestroyWindow from inside its own WM_DESTROY
    r->destroying = true;
    owner = r->threadId;
  }
  // The procedure is looked up afresh for each message, since a handler may have replaced it with
  // setWindowProcedure.
  if (WindowProcedure p = detail::procedureOf(window)) p(window, msg::Destroy, 0, 0);
  std::vector<HWND> children;
  // Read after Destroy, so children that the handler added or removed are accounted for. A copy is
  // needed because each destroyed child removes itself from the parent's list.
  if (auto info = detail::windowInfo(window)) children = info->children;
  for (HWND child : children) (void)destroyWindow(child);
  if (WindowProcedure p = detail::procedureOf(window)) p(window, msg::NcDestroy, 0, 0);
  {
    std::lock_guard lock(w.mutex);
    w.erase(window);
  }
  // Uses the thread id saved earlier, as the record is gone by now.
  detail::forgetWindowInQueue(window, owner);
  return Done{};
}

LRESULT defaultWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case msg::Close:
      (void)destroyWindow(window);
      return 0;
    case msg::Paint: {  // validates; what shows is the erased background
      PaintStruct ps;
      if (beginPaint(window, ps)) endPaint(window, ps);
      return 0;
    }
    case msg::SetText: {
      const char* text = reinterpret_cast<const char*>(lParam);
      // Changes the record directly instead of sending SetText again, which would recurse. A null
      // text counts as empty.
      return setWindowText(window, text ? text : "").ok() ? QZ_TRUE : QZ_FALSE;
    }
    case msg::GetText: {
      char* buffer = reinterpret_cast<char*>(lParam);
      if (!buffer || wParam == 0) return 0;
      auto text = windowText(window);
      std::string t = text ? *text : std::string();
      // wParam is the buffer size including the terminator: "Hello" with a size of 4 copies "Hel"
      // and returns 3.
      size_t n = std::min<size_t>(t.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(buffer, t.data(), n);
      buffer[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case msg::GetTextLength: {
      auto text = windowText(window);
      return text ? static_cast<LRESULT>(text->size()) : 0;
    }
    default:
      return 0;
  }
}

bool isWindow(HWND window) { return detail::exists(window); }

Result<DWORD> windowThreadId(HWND window, DWORD* processId) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // Written on success only; on failure the caller's variable keeps its value.
  if (processId) *processId = static_cast<DWORD>(info->pid);
  return info->threadId;
}

Result<std::string> windowClassName(HWND window) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->className;
}

Result<std::string> windowText(HWND window) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->title;
}

Status setWindowText(HWND window, std::string_view text) {
  auto done = detail::setWindowTextQuiet(window, text);
  if (!done) return done;
  // Notifies after the mutex is released, and does so even when the new text equals the old.
  detail::controlChanged(window);
  return Done{};
}

// A top-level window succeeds with nullptr, which differs from the error for an unknown handle.
Result<HWND> parentWindow(HWND window) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->parent;
}

Result<int> controlId(HWND window) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->controlId;
}

Result<HWND> ownerWindow(HWND window) {
  auto info = detail::anyWindow(window);
  if (!info) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return info->owner;
}

HWND findWindow(const char* className, const char* title) {
  return findChildWindow(nullptr, nullptr, className, title);
}

// Searches one level, not grandchildren. The list is rebuilt on each call, so passing the last
// result as childAfter walks through the matches: with candidates A, B, C and childAfter A, the
// search starts at B. If childAfter is no longer among them the result is nullptr.
HWND findChildWindow(HWND parent, HWND childAfter, const char* className, const char* title) {
  if (parent != nullptr && !detail::exists(parent)) return nullptr;
  auto candidates = detail::windowsUnder(parent);
  auto it = candidates.begin();
  if (childAfter != nullptr) {
    it = std::find_if(candidates.begin(), candidates.end(),
                      [&](const detail::PublishedWindow& p) { return p.handle == childAfter; });
    if (it == candidates.end()) return nullptr;
    ++it;
  }
  for (; it != candidates.end(); ++it)
    if (detail::matches(className, title, it->className, it->title)) return it->handle;
  return nullptr;
}

std::vector<HWND> topLevelWindows() {
  std::vector<HWND> out;
  for (const auto& p : detail::windowsUnder(nullptr)) out.push_back(p.handle);
  return out;
}

Result<std::vector<HWND>> childWindows(HWND parent) {
  // A null parent is an error here, whereas findChildWindow takes it to mean the top level.
  if (!detail::exists(parent)) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  std::vector<HWND> out;
  for (const auto& p : detail::windowsUnder(parent)) out.push_back(p.handle);
  return out;
}

// The value returned is whether the window was visible before, not whether the call worked.
// Commands other than Hide all show it.
Result<bool> showWindow(HWND window, int command) {
  if (!detail::isOwnHandle(window)) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  const bool was = isWindowVisible(window);
  const bool shown = command != show::Hide;
  if (auto s = detail::setVisible(window, shown); !s) return Error{s.error()};
  // Repainting is requested only on the change from hidden to visible.
  if (shown && !was) (void)invalidateWindow(window);
  return was;
}

Status setWindowProperty(HWND window, std::string_view name, HANDLE value) {
  if (name.empty()) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  detail::WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // Replaces an earlier value of the same name. The handle is merely stored: erasing the window
  // drops the map without closing what it refers to.
  r->properties[detail::lower(name)] = value;
  return Done{};
}

// nullptr may mean an unknown window, a missing name or a stored null.
HANDLE windowProperty(HWND window, std::string_view name) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  const detail::WindowRecord* r = w.find(window);
  if (!r) return nullptr;
  auto it = r->properties.find(detail::lower(name));
  return it == r->properties.end() ? nullptr : it->second;
}

HANDLE removeWindowProperty(HWND window, std::string_view name) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  detail::WindowRecord* r = w.find(window);
  if (!r) return nullptr;
  auto it = r->properties.find(detail::lower(name));
  if (it == r->properties.end()) return nullptr;
  HANDLE value = it->second;
  r->properties.erase(it);
  return value;
}

Result<bool> enableWindow(HWND window, bool enable) {
  bool wasDisabled = false;
  {
    auto& w = detail::windows();
    std::lock_guard lock(w.mutex);
    detail::WindowRecord* r = w.find(window);
    if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    wasDisabled = !r->enabled;
    r->enabled = enable;
  }
  // The two are equal exactly when the state changed: a disabled window being enabled gives true
  // and true, an enabled one being disabled gives false and false. A call that changes nothing
  // sends no notification.
  if (wasDisabled == enable) detail::controlChanged(window);
  return wasDisabled;
}

bool isWindowEnabled(HWND window) {
  // Published records carry no enabled state, so a window of another process counts as enabled as
  // long as it exists.
  if (!detail::isOwnHandle(window)) return detail::exists(window);
  auto info = detail::windowInfo(window);
  return info && info->enabled;
}

bool isWindowVisible(HWND window) {
  auto info = detail::anyWindow(window);
  return info && info->visible;
}

Result<WindowProcedure> setWindowProcedure(HWND window, WindowProcedure procedure) {
  if (!procedure) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  detail::WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // Returns the previous procedure, which the new one can pass messages on to through
  // callWindowProcedure. Since null is refused above, this cannot leave a window without one.
  return std::exchange(r->procedure, procedure);
}

LRESULT callWindowProcedure(WindowProcedure procedure, HWND window, UINT message, WPARAM wParam,
                            LPARAM lParam) {
  return procedure ? procedure(window, message, wParam, lParam) : 0;
}

Result<INT_PTR> setWindowUserData(HWND window, INT_PTR value) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  detail::WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return std::exchange(r->userData, value);
}

Result<INT_PTR> windowUserData(HWND window) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  const detail::WindowRecord* r = w.find(window);
  if (!r) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return r->userData;
}

// Reports what setForegroundWindow last stored in this process; creating or showing a window does
// not set it, and erasing that window clears it.
HWND foregroundWindow() {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  return w.foreground;
}

Status setForegroundWindow(HWND window) {
  auto& w = detail::windows();
  std::lock_guard lock(w.mutex);
  const detail::WindowRecord* r = w.find(window);
  // Child windows are refused, as are windows of other processes, which have no record here.
  if (!r || r->parent) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  w.foreground = window;
  return Done{};
}

}  // namespace qz::plat
