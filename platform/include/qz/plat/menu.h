// Menus, popup menus and accelerator tables as models of this process.
//
// A menu is a list of items (a command with an id and a text, a separator, or a popup item that
// opens a sub-menu), built from a menu resource (loadMenu) or item by item (createPopupMenu,
// appendMenu, insertMenu). trackPopupMenu shows a menu: the process's UiProvider (ui.h) plays the
// user on the calling thread and picks an item or dismisses the menu; the transcript records the
// items and the choice as one {"event":"menu"} line. An accelerator table turns key messages into
// WM_COMMAND for a window.
//
// Ownership: the platform keeps every menu and accelerator table in one process-wide table; the
// handles own nothing. destroyMenu releases a menu together with its sub-menus (a sub-menu
// attached to a menu belongs to it, as on Windows); destroyAcceleratorTable releases a table.
// What is left is released when the process ends. Every function may be called from any thread.
//
// Items are named as the Windows calls name them: by command (MF_BYCOMMAND, the item's id,
// searched in the menu and then in its sub-menus, depth first) or by position (MF_BYPOSITION,
// from 0, in the menu itself).
//
// Return contract: the Result carries the code GetLastError would hold:
// QZ_ERROR_INVALID_MENU_HANDLE for an unknown or destroyed menu, QZ_ERROR_INVALID_HANDLE for an
// unknown accelerator table, QZ_ERROR_MENU_ITEM_NOT_FOUND for an item that is not there,
// QZ_ERROR_INVALID_PARAMETER for a request the model refuses (a limit below, a sub-menu that would
// contain its own menu), QZ_ERROR_NOT_SUPPORTED for bitmap and owner-drawn items.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/message.h"
#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Menu item flags (MF_*), as values.
namespace menuflag {
inline constexpr UINT ByCommand = 0x0000;     // MF_BYCOMMAND
inline constexpr UINT ByPosition = 0x0400;    // MF_BYPOSITION
inline constexpr UINT String = 0x0000;        // MF_STRING
inline constexpr UINT Enabled = 0x0000;       // MF_ENABLED
inline constexpr UINT Grayed = 0x0001;        // MF_GRAYED
inline constexpr UINT Disabled = 0x0002;      // MF_DISABLED
inline constexpr UINT Bitmap = 0x0004;        // MF_BITMAP (not supported)
inline constexpr UINT Unchecked = 0x0000;     // MF_UNCHECKED
inline constexpr UINT Checked = 0x0008;       // MF_CHECKED
inline constexpr UINT Popup = 0x0010;         // MF_POPUP: idOrSubmenu is an HMENU
inline constexpr UINT MenuBarBreak = 0x0020;  // MF_MENUBARBREAK
inline constexpr UINT MenuBreak = 0x0040;     // MF_MENUBREAK
inline constexpr UINT OwnerDraw = 0x0100;     // MF_OWNERDRAW (not supported)
inline constexpr UINT Separator = 0x0800;     // MF_SEPARATOR
}  // namespace menuflag

// TrackPopupMenu flags (TPM_*), as values. Only ReturnCmd changes what the call does; the others
// place the menu and choose the mouse button, which matters to a desktop only.
namespace tpm {
inline constexpr UINT LeftButton = 0x0000;   // TPM_LEFTBUTTON
inline constexpr UINT RightButton = 0x0002;  // TPM_RIGHTBUTTON
inline constexpr UINT LeftAlign = 0x0000;    // TPM_LEFTALIGN
inline constexpr UINT CenterAlign = 0x0004;  // TPM_CENTERALIGN
inline constexpr UINT RightAlign = 0x0008;   // TPM_RIGHTALIGN
inline constexpr UINT BottomAlign = 0x0020;  // TPM_BOTTOMALIGN
inline constexpr UINT NoNotify = 0x0080;     // TPM_NONOTIFY
inline constexpr UINT ReturnCmd = 0x0100;    // TPM_RETURNCMD: return the id, post nothing
}  // namespace tpm

// GetMenuItemID of a popup item.
inline constexpr UINT kPopupItemId = 0xFFFFFFFFu;

// Limits of the model. A menu longer or deeper than these is a fault of its builder.
inline constexpr size_t kMaxMenuItems = 1024;           // items of one menu (without its sub-menus)
inline constexpr size_t kMaxMenuDepth = 16;             // sub-menu levels below a menu
inline constexpr size_t kMaxMenuTextBytes = 1024;       // one item's text
inline constexpr size_t kMaxMenus = 65536;              // menus alive in the process
inline constexpr size_t kMaxAcceleratorEntries = 4096;  // entries of one table
inline constexpr size_t kMaxAcceleratorTables = 1024;   // tables alive in the process

// One item of a menu resource: a command (id, text), a separator (menuflag::Separator), or a
// popup item (menuflag::Popup, or any item with sub-items) whose sub-menu holds `items`.
struct MenuItemTemplate {
  UINT id = 0;
  std::string text;
  UINT flags = 0;  // menuflag::Grayed, Disabled, Checked, Separator, Popup, MenuBreak...
  std::vector<MenuItemTemplate> items;
};

// A menu resource (MENUTEMPLATE): its top-level items.
struct MenuTemplate {
  std::vector<MenuItemTemplate> items;
};

// LoadMenuA: a new menu holding the template's items, with a new sub-menu for each popup item.
// ERROR_INVALID_PARAMETER when the template breaks a limit; ERROR_NOT_SUPPORTED for bitmap or
// owner-drawn items.
Result<HMENU> loadMenu(const MenuTemplate& menuTemplate);

// CreatePopupMenu / CreateMenu: a new empty menu. nullptr when kMaxMenus menus are alive.
HMENU createPopupMenu();

// AppendMenuA: adds an item at the end. With menuflag::Popup, idOrSubmenu is the sub-menu's
// HMENU; with menuflag::Separator the text is ignored. The text ends at its first NUL, as the
// A call reads it. Errors: ERROR_INVALID_MENU_HANDLE (menu or sub-menu), ERROR_INVALID_PARAMETER
// (limits, a sub-menu that holds the menu itself), ERROR_NOT_SUPPORTED.
Status appendMenu(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, std::string_view text);

// InsertMenuA: adds an item before the one that `position` names (flags carry ByCommand or
// ByPosition with the item's own flags). By position, 0xFFFFFFFF or a position past the end
// appends. By command, the item goes into the (sub-)menu that holds the named item.
// Errors: as appendMenu, and ERROR_MENU_ITEM_NOT_FOUND (by command).
Status insertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR idOrSubmenu,
                  std::string_view text);

// RemoveMenu: takes the item out; a sub-menu it opened stays alive (its handle is the caller's
// again). DeleteMenu: the same, and destroys that sub-menu. ERROR_MENU_ITEM_NOT_FOUND.
Status removeMenu(HMENU menu, UINT position, UINT flags);
Status deleteMenu(HMENU menu, UINT position, UINT flags);

// DestroyMenu: releases the menu and its sub-menus. ERROR_INVALID_MENU_HANDLE.
Status destroyMenu(HMENU menu);

// GetSubMenu: the sub-menu of the item at `position`; nullptr when that item opens none.
// ERROR_INVALID_MENU_HANDLE, ERROR_MENU_ITEM_NOT_FOUND (no item at that position).
Result<HMENU> subMenu(HMENU menu, int position);

// GetMenuItemCount.
Result<int> menuItemCount(HMENU menu);

// GetMenuItemID: the command id of the item at `position`; 0 for a separator, kPopupItemId for a
// popup item.
Result<UINT> menuItemId(HMENU menu, int position);

// GetMenuStringA: the item's text ("" for a separator).
Result<std::string> menuItemText(HMENU menu, UINT item, UINT flags);

// GetMenuState: the item's menuflag bits (Grayed, Disabled, Checked, Separator, Popup,
// MenuBreak, MenuBarBreak); for a popup item the sub-menu's item count in bits 8..15.
Result<UINT> menuItemState(HMENU menu, UINT item, UINT flags);

// EnableMenuItem (enable: Enabled, Grayed or Disabled, with ByCommand / ByPosition) and
// CheckMenuItem (check: Checked or Unchecked): set the state and return the previous one
// (the Grayed | Disabled bits, or the Checked bit). ERROR_MENU_ITEM_NOT_FOUND where the Windows
// call returns 0xFFFFFFFF.
Result<UINT> enableMenuItem(HMENU menu, UINT item, UINT enable);
Result<UINT> checkMenuItem(HMENU menu, UINT item, UINT check);

// What a provider (or a test) sees of a menu: its items, sub-menus nested.
struct MenuItemView {
  UINT id = 0;  // 0 for separators and popup items
  std::string text;
  bool separator = false;
  bool grayed = false;  // MF_GRAYED or MF_DISABLED: the user cannot choose it
  bool checked = false;
  bool popup = false;
  std::vector<MenuItemView> items;  // a popup item's sub-menu
};
struct MenuView {
  HMENU menu = nullptr;
  std::vector<MenuItemView> items;
  // The item with this command id, searched as ByCommand does; nullptr when there is none.
  const MenuItemView* find(UINT id) const;
};

// A snapshot of a menu. ERROR_INVALID_MENU_HANDLE.
Result<MenuView> menuView(HMENU menu);

// TrackPopupMenu: shows the menu on the calling thread. The provider (UiProvider::popupMenu)
// answers with a command id or 0; an id that is not an enabled command of the menu (grayed,
// disabled, a separator, a popup item, unknown) counts as a dismissal, as a click there would
// close the menu without a command. With tpm::ReturnCmd the result is the chosen id (0 when
// dismissed) and nothing is posted; otherwise WM_COMMAND(MAKEWPARAM(id, 0), 0) is posted to the
// owner after a choice and the result is TRUE, or FALSE when dismissed. x and y place the menu
// (screen coordinates) and are recorded only. Errors: ERROR_INVALID_MENU_HANDLE,
// ERROR_INVALID_WINDOW_HANDLE (owner).
Result<int> trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);

// GetCursorPos: without a desktop the cursor rests at (0, 0).
POINT cursorPosition();

// ---- Accelerators ----

// ACCEL fVirt flags, as values.
namespace accel {
inline constexpr BYTE VirtKey = 0x01;   // FVIRTKEY: key is a virtual-key code, else a character
inline constexpr BYTE NoInvert = 0x02;  // FNOINVERT
inline constexpr BYTE Shift = 0x04;     // FSHIFT
inline constexpr BYTE Control = 0x08;   // FCONTROL
inline constexpr BYTE Alt = 0x10;       // FALT
inline constexpr BYTE Modifiers = Shift | Control | Alt;
}  // namespace accel

// Key messages beyond message.h that accelerators look at.
namespace keymsg {
inline constexpr UINT Char = 0x0102;     // WM_CHAR: wParam = character code
inline constexpr UINT SysChar = 0x0106;  // WM_SYSCHAR
}  // namespace keymsg

// ACCEL.
struct AcceleratorEntry {
  BYTE flags = accel::VirtKey;  // fVirt
  WORD key = 0;
  WORD command = 0;
};

// An accelerator resource.
struct AcceleratorTable {
  std::vector<AcceleratorEntry> entries;
};

// LoadAcceleratorsA / CreateAcceleratorTableA. ERROR_INVALID_PARAMETER beyond the limits.
Result<HACCEL> loadAccelerators(const AcceleratorTable& table);

// DestroyAcceleratorTable. ERROR_INVALID_HANDLE.
Status destroyAcceleratorTable(HACCEL table);

// TranslateAcceleratorA: when `message` is a key press (WM_KEYDOWN / WM_SYSKEYDOWN for a
// virtual-key entry, WM_CHAR / WM_SYSCHAR for a character entry) that an entry names, sends
// WM_COMMAND(MAKEWPARAM(command, 1), 0) to `window` and returns 1; otherwise 0 (also for an
// unknown table or window). An entry matches only when the modifier keys down are exactly those
// it names. Without a desktop no modifier key is ever down, so entries with FSHIFT, FCONTROL or
// FALT never match.
int translateAccelerator(HWND window, HACCEL table, const Message& message);

}  // namespace qz::plat
