// Recorded painting; see qz/plat/paint.h.
#include "qz/plat/paint.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "qz/plat/message.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "win/endpoint.h"
#include "win/published.h"
#include "win/win_internal.h"

namespace qz::plat {
namespace detail {
namespace {

// Drawing calls kept per paint; a procedure drawing more than this keeps the first ones.
constexpr size_t kMaxPaintOps = 4096;

struct PaintState {
  DWORD threadId = 0;
  bool invalid = false;
  RECT bounds{};  // x, y, x + width, y + height
  std::vector<PaintOp> log;
};

struct DeviceContext {
  HWND window = nullptr;
  std::vector<PaintOp> ops;
};

struct Painting {
  std::mutex mutex;
  std::map<uintptr_t, PaintState> windows;
  std::map<uintptr_t, DeviceContext> contexts;  // open beginPaint calls, by HDC value
  std::atomic<uintptr_t> nextContext{0x1000};
};

Painting& painting() {
  static auto* p = new Painting;  // the endpoint thread may ask for a log until the very end
  return *p;
}

uintptr_t key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string rectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

std::string colourText(COLORREF c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  return buf;
}

bool record(HDC dc, PaintOp op) {
  auto& p = painting();
  std::lock_guard lock(p.mutex);
  auto it = p.contexts.find(reinterpret_cast<uintptr_t>(dc));
  if (it == p.contexts.end()) return false;
  if (it->second.ops.size() < kMaxPaintOps) it->second.ops.push_back(std::move(op));
  return true;
}

}  // namespace

void paintWindowCreated(HWND window, DWORD threadId, const WindowSpec& spec) {
  auto& p = painting();
  std::lock_guard lock(p.mutex);
  PaintState s;
  s.threadId = threadId;
  s.invalid = (spec.styleBits & style::Visible) != 0;
  s.bounds = RECT{spec.x, spec.y, spec.x + spec.width, spec.y + spec.height};
  p.windows[key(window)] = std::move(s);
}

void paintWindowDestroyed(HWND window) {
  auto& p = painting();
  std::lock_guard lock(p.mutex);
  p.windows.erase(key(window));
}

HWND takeInvalidWindow(DWORD threadId, const MessageFilter& filter, bool remove) {
  auto& p = painting();
  std::lock_guard lock(p.mutex);
  for (auto& [k, s] : p.windows) {
    if (!s.invalid || s.threadId != threadId) continue;
    HWND h = reinterpret_cast<HWND>(k);
    if (filter.threadMessagesOnly) return nullptr;
    if (filter.window != nullptr && filter.window != h) continue;
    if (!(filter.first == 0 && filter.last == 0) &&
        (msg::Paint < filter.first || msg::Paint > filter.last))
      return nullptr;
    if (remove) s.invalid = false;
    return h;
  }
  return nullptr;
}

Result<std::string> ownPaintLogText(HWND window) {
  auto ops = paintLog(window);
  if (!ops) return Error{ops.error()};
  std::string out;
  for (const auto& op : *ops) out += paintOpText(op) + "\n";
  return out;
}

}  // namespace detail

std::string paintOpText(const PaintOp& op) {
  switch (op.kind) {
    case PaintOp::Kind::Text:
      return "text " + std::to_string(op.rect.left) + "," + std::to_string(op.rect.top) + " " +
             detail::quoted(op.text);
    case PaintOp::Kind::DrawText: {
      char fmt[16];
      std::snprintf(fmt, sizeof fmt, "0x%X", op.format);
      return "drawtext " + detail::rectText(op.rect) + " " + fmt + " " + detail::quoted(op.text);
    }
    case PaintOp::Kind::Frame:
      return "frame " + detail::rectText(op.rect) + " " + detail::colourText(op.colour);
    case PaintOp::Kind::Fill:
      return "fill " + detail::rectText(op.rect) + " " + detail::colourText(op.colour);
  }
  return {};
}

Status invalidateWindow(HWND window) {
  DWORD thread = 0;
  {
    auto& p = detail::painting();
    std::lock_guard lock(p.mutex);
    auto it = p.windows.find(detail::key(window));
    if (it == p.windows.end()) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    it->second.invalid = true;
    thread = it->second.threadId;
  }
  if (auto q = detail::queueOfThread(thread)) q->wake();
  return Done{};
}

Status updateWindow(HWND window) {
  bool wasInvalid = false;
  {
    auto& p = detail::painting();
    std::lock_guard lock(p.mutex);
    auto it = p.windows.find(detail::key(window));
    if (it == p.windows.end()) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    wasInvalid = std::exchange(it->second.invalid, false);
  }
  if (wasInvalid) (void)sendMessage(window, msg::Paint, 0, 0);
  return Done{};
}

HDC beginPaint(HWND window, PaintStruct& ps) {
  auto& p = detail::painting();
  std::lock_guard lock(p.mutex);
  auto it = p.windows.find(detail::key(window));
  if (it == p.windows.end()) return nullptr;
  it->second.invalid = false;
  const RECT& b = it->second.bounds;
  ps.paint = RECT{0, 0, b.right - b.left, b.bottom - b.top};
  ps.erase = QZ_TRUE;
  auto value = p.nextContext.fetch_add(1);
  p.contexts[value] = detail::DeviceContext{window, {}};
  ps.dc = reinterpret_cast<HDC>(value);
  return ps.dc;
}

BOOL endPaint(HWND window, const PaintStruct& ps) {
  auto& p = detail::painting();
  std::lock_guard lock(p.mutex);
  auto it = p.contexts.find(reinterpret_cast<uintptr_t>(ps.dc));
  if (it == p.contexts.end() || it->second.window != window) return QZ_FALSE;
  auto w = p.windows.find(detail::key(window));
  if (w != p.windows.end()) w->second.log = std::move(it->second.ops);
  p.contexts.erase(it);
  return QZ_TRUE;
}

BOOL textOut(HDC dc, int x, int y, std::string_view text) {
  return detail::record(dc, {PaintOp::Kind::Text, RECT{x, y, x, y}, std::string(text), 0, 0})
             ? QZ_TRUE
             : QZ_FALSE;
}

int drawText(HDC dc, std::string_view text, const RECT& rect, UINT format) {
  // The height of the drawn text: one line of a nominal 16-pixel font.
  return detail::record(dc, {PaintOp::Kind::DrawText, rect, std::string(text), format, 0}) ? 16
                                                                                          : 0;
}

int frameRect(HDC dc, const RECT& rect, COLORREF colour) {
  return detail::record(dc, {PaintOp::Kind::Frame, rect, {}, 0, colour}) ? 1 : 0;
}

int fillRect(HDC dc, const RECT& rect, COLORREF colour) {
  return detail::record(dc, {PaintOp::Kind::Fill, rect, {}, 0, colour}) ? 1 : 0;
}

Status moveWindow(HWND window, int x, int y, int width, int height, bool repaint) {
  {
    auto& p = detail::painting();
    std::lock_guard lock(p.mutex);
    auto it = p.windows.find(detail::key(window));
    if (it == p.windows.end()) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
    it->second.bounds = RECT{x, y, x + width, y + height};
  }
  if (repaint) return invalidateWindow(window);
  return Done{};
}

Result<RECT> clientRect(HWND window) {
  auto& p = detail::painting();
  std::lock_guard lock(p.mutex);
  auto it = p.windows.find(detail::key(window));
  if (it == p.windows.end()) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  const RECT& b = it->second.bounds;
  return RECT{0, 0, b.right - b.left, b.bottom - b.top};
}

Result<std::vector<PaintOp>> paintLog(HWND window) {
  auto& p = detail::painting();
  std::lock_guard lock(p.mutex);
  auto it = p.windows.find(detail::key(window));
  if (it == p.windows.end()) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  return it->second.log;
}

Result<std::string> paintLogText(HWND window) {
  if (window != nullptr && !detail::isOwnHandle(window))
    return detail::paintLogOfOtherProcess(window);
  return detail::ownPaintLogText(window);
}

Status recordPaintLog(HWND window) {
  auto text = paintLogText(window);
  if (!text) return Error{text.error()};
  std::vector<std::pair<std::string, std::string>> fields;
  if (auto c = windowClassName(window)) fields.emplace_back("class", *c);
  if (auto t = windowText(window)) fields.emplace_back("title", *t);
  fields.emplace_back("ops", *text);
  recordUiEvent("paint", fields);
  return Done{};
}

}  // namespace qz::plat
