// Painting: invalid windows, WM_PAINT, and a recording device context.
//
// There is no screen. A window's painting is recorded: beginPaint returns a device context whose
// drawing calls (text, centred text, frames, filled rectangles) are appended to a list, and
// endPaint makes that list the window's paint log, which stands for what the window shows now.
// Tests read the log in process (paintLog), from another process (paintLog on a published
// window goes through its endpoint), or in the UI transcript (recordPaintLog); a desktop backend
// can render it.
//
// WM_PAINT, as on Windows: invalidateWindow marks the window; its thread gets WM_PAINT when no
// sent or posted message and no WM_QUIT is waiting (before WM_TIMER). Taking that WM_PAINT from
// the queue, beginPaint, or updateWindow validates the window, so a procedure that ignores
// WM_PAINT does not get it forever. Windows are created invalid when visible.
//
// Return contract: BOOL and int as the Windows calls; Result / Status with the GetLastError code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

inline constexpr COLORREF rgb(BYTE r, BYTE g, BYTE b) {  // RGB
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}

// DrawText formats the log keeps, as values.
namespace drawtext {
inline constexpr UINT Center = 0x1;       // DT_CENTER
inline constexpr UINT VCenter = 0x4;      // DT_VCENTER
inline constexpr UINT SingleLine = 0x20;  // DT_SINGLELINE
}  // namespace drawtext

// PAINTSTRUCT: the device context and the area to paint (the client rectangle).
struct PaintStruct {
  HDC dc = nullptr;
  BOOL erase = QZ_TRUE;
  RECT paint{};
};

// InvalidateRect(window, NULL, TRUE) for a window of this process. ERROR_INVALID_WINDOW_HANDLE.
Status invalidateWindow(HWND window);
// UpdateWindow: sends WM_PAINT now (on the window's thread) when the window is invalid.
Status updateWindow(HWND window);

// BeginPaint / EndPaint. beginPaint gives nullptr for an unknown window.
HDC beginPaint(HWND window, PaintStruct& paint);
BOOL endPaint(HWND window, const PaintStruct& paint);

// Drawing on a device context from beginPaint. Brushes are given as their solid colour.
BOOL textOut(HDC dc, int x, int y, std::string_view text);      // TextOutA
int drawText(HDC dc, std::string_view text, const RECT& rect, UINT format);  // DrawTextA
int frameRect(HDC dc, const RECT& rect, COLORREF colour);       // FrameRect
int fillRect(HDC dc, const RECT& rect, COLORREF colour);        // FillRect

// Window geometry: MoveWindow (repaint invalidates) and GetClientRect (0, 0, width, height).
Status moveWindow(HWND window, int x, int y, int width, int height, bool repaint);
Result<RECT> clientRect(HWND window);

// One recorded drawing call. Its text form (paintLogText) is one line per call:
//   text X,Y "..."          drawtext L,T,R,B FORMAT "..."
//   frame L,T,R,B #rrggbb   fill L,T,R,B #rrggbb
// with '"', '\' and control bytes of the text escaped as \" \\ \xHH.
struct PaintOp {
  enum class Kind { Text, DrawText, Frame, Fill };
  Kind kind = Kind::Text;
  RECT rect{};  // Text: left/top is the point
  std::string text;
  UINT format = 0;
  COLORREF colour = 0;
};
std::string paintOpText(const PaintOp& op);

// The paint log of a window of this process; as text lines (paintOpText) also of a published
// window of another process, asked through its endpoint. ERROR_INVALID_WINDOW_HANDLE.
Result<std::vector<PaintOp>> paintLog(HWND window);
Result<std::string> paintLogText(HWND window);

// Writes the window's paint log to the UI transcript as a "paint" event (class, title, ops).
Status recordPaintLog(HWND window);

}  // namespace qz::plat
