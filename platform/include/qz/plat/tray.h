// Icons in the notification area (the tray), as a model of this process.
//
// A program adds an icon for one of its windows, changes its tip and removes it; the user's
// clicks on it come back as the icon's callback message posted to that window (wParam = the
// icon's id, lParam = the mouse message), as Windows sends them. Without a desktop nobody clicks:
// the process's UiProvider (ui.h) is told of every change and may play the user (a rule can
// right-click the icon and choose from the menu it opens). Each change is one transcript line,
// {"event":"tray","action":"add"|"modify"|"delete","id":ID,"tip":TEXT}. Tray changes are
// notifications: no provider fails them.
//
// Ownership: the platform keeps the icons in one process-wide table, keyed by (window, id). An
// icon stays until it is deleted or the process ends, also after its window is gone (Windows
// keeps it too). Every function may be called from any thread.
//
// Return contract: notifyIcon returns TRUE or FALSE, as Shell_NotifyIconA; the reasons of a
// FALSE are in its comment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qz/plat/wintypes.h"

namespace qz::plat {

// Shell_NotifyIcon actions (NIM_*) and NOTIFYICONDATA flags (NIF_*), as values.
namespace nim {
inline constexpr DWORD Add = 0;     // NIM_ADD
inline constexpr DWORD Modify = 1;  // NIM_MODIFY
inline constexpr DWORD Delete = 2;  // NIM_DELETE
}  // namespace nim
namespace nif {
inline constexpr UINT Message = 0x1;  // NIF_MESSAGE: callbackMessage is valid
inline constexpr UINT Icon = 0x2;     // NIF_ICON: iconResource is valid
inline constexpr UINT Tip = 0x4;      // NIF_TIP: tip is valid
}  // namespace nif

// The tip's buffer (szTip) holds 128 bytes with the terminating zero.
inline constexpr size_t kMaxTrayTipBytes = 127;
// Icons alive in the process.
inline constexpr size_t kMaxTrayIcons = 256;

// NOTIFYICONDATAA, with the icon named by its resource number. A tip longer than
// kMaxTrayTipBytes is cut there (never inside a UTF-8 character); it ends at its first NUL.
struct NotifyIconData {
  HWND window = nullptr;     // hWnd: receives the callback message
  UINT id = 0;               // uID
  UINT flags = 0;            // nif::*
  UINT callbackMessage = 0;  // uCallbackMessage
  int iconResource = 0;      // hIcon, as the icon resource's number
  std::string tip;           // szTip
};

// Shell_NotifyIconA. nim::Add adds an icon with the fields its flags name (the others empty);
// it fails when the window does not exist, when (window, id) has an icon already, or beyond
// kMaxTrayIcons. nim::Modify takes only the fields its flags name; nim::Delete removes the icon;
// both fail when (window, id) has none. Any other action fails. A failed call changes nothing
// and is not recorded.
BOOL notifyIcon(DWORD action, const NotifyIconData& data);

// The icons of the process, in the order they were added; `flags` holds every field ever given.
std::vector<NotifyIconData> trayIcons();

// What the provider is told after each change: the action and the icon as it now is (as it was,
// for nim::Delete).
struct TrayEvent {
  DWORD action = nim::Add;
  NotifyIconData icon;
};

}  // namespace qz::plat
