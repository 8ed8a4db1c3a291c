// Menus, popup menus and accelerator tables; see qz/plat/menu.h.
//
// Every menu lives in one process-wide table under one lock. A sub-menu belongs to at most one
// menu item at a time, so the menus form trees: a sub-menu is never shared, never holds its own
// menu, and no tree is deeper than kMaxMenuDepth. Walks over a tree are therefore finite; they
// still carry a depth bound so that a record damaged by a fault cannot recurse without end.
#include "qz/plat/menu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "ui/ui_internal.h"

namespace qz::plat {
namespace {

// Handles are numbers from these bases, never reused while the process runs.
constexpr uintptr_t kMenuHandleBase = 0x4D0000;
// Menus and accelerator tables count up separately, so their numbers stay apart until 0x5F0000
// menus have been created in one run. Neither counter starts at 0, which leaves 0 free to mean "no
// handle".
constexpr uintptr_t kAcceleratorHandleBase = 0xAC0000;

// The bits an item keeps; the rest of a call's flags say how the item is named.
constexpr UINT kItemFlags = menuflag::Grayed | menuflag::Disabled | menuflag::Checked |
                            menuflag::Popup | menuflag::Separator | menuflag::MenuBreak |
                            menuflag::MenuBarBreak;
// The two bits are handled as one state: either makes an item grey in a view, and enableMenuItem
// replaces both together.
constexpr UINT kEnableBits = menuflag::Grayed | menuflag::Disabled;

// Only command items carry an id; makeItem leaves it 0 for separators and popups. The sub key may
// outlive the menu it names, so look it up again before each use. As keys are not reused, a stale
// one finds nothing rather than a different menu.
struct Item {
  UINT id = 0;
  std::string text;
  UINT flags = 0;
  uintptr_t sub = 0;  // the sub-menu of a popup item
  bool popup() const { return (flags & menuflag::Popup) != 0; }
  bool separator() const { return (flags & menuflag::Separator) != 0; }
};

// The link between menus is stored twice: down in Item::sub and up in parent. place and takeItem
// change both sides under one lock, and code that attaches or detaches a menu must do the same.
struct MenuRecord {
  std::vector<Item> items;
  uintptr_t parent = 0;  // the menu whose item opens this one; 0 for a top menu
};

// A std::map keeps pointers to its records valid while other records come and go, so a found
// pointer lasts until its own record is erased. The mutex is not recursive: a function that holds
// it must not call a public function that takes it.
struct Menus {
  std::mutex mutex;
  std::map<uintptr_t, MenuRecord> records;
  uintptr_t next = kMenuHandleBase;
  MenuRecord* find(uintptr_t key) {
    auto it = records.find(key);
    return it == records.end() ? nullptr : &it->second;
  }
};

Menus& menus() {
  static Menus m;
  return m;
}

uintptr_t keyOf(HMENU menu) { return reinterpret_cast<uintptr_t>(menu); }
HMENU handleOf(uintptr_t key) { return reinterpret_cast<HMENU>(key); }

// All helpers below run under Menus::mutex.

uintptr_t newMenu(Menus& m) {
  // The limit counts live menus, so destroying one makes room again. The 0 returned here becomes
  // an out-of-memory error in buildMenu and a null handle in createPopupMenu.
  if (m.records.size() >= kMaxMenus) return 0;
  uintptr_t key = m.next++;
  m.records.emplace(key, MenuRecord{});
  return key;
}

// Levels of sub-menus below `key` (0 for a menu without popup items).
size_t heightOf(Menus& m, uintptr_t key, size_t depth = 0) {
  const MenuRecord* r = m.find(key);
  if (!r || depth > kMaxMenuDepth) return 0;
  // A menu with a popup whose own menu has another popup gives 2. A popup item whose sub-menu was
  // destroyed still counts as one level.
  size_t height = 0;
  for (const Item& item : r->items)
    if (item.popup() && item.sub) height = std::max(height, 1 + heightOf(m, item.sub, depth + 1));
  return height;
}

// Levels of menus above `key`.
size_t depthOf(Menus& m, uintptr_t key) {
  size_t depth = 0;
  // Each step up adds one: a top menu gives 0 and a menu opened from it gives 1.
  for (const MenuRecord* r = m.find(key); r && r->parent && depth <= kMaxMenuDepth;
       r = m.find(r->parent))
    ++depth;
  return depth;
}

// Walks up the parent links from key. makeItem uses it to refuse attaching a menu beneath itself,
// which would close a loop.
bool isAncestorOrSelf(Menus& m, uintptr_t candidate, uintptr_t key) {
  size_t steps = 0;
  for (uintptr_t k = key; k && steps <= kMaxMenuDepth + 1; ++steps) {
    if (k == candidate) return true;
    const MenuRecord* r = m.find(k);
    k = r ? r->parent : 0;
  }
  return false;
}

void destroyTree(Menus& m, uintptr_t key, size_t depth = 0) {
  auto it = m.records.find(key);
  if (it == m.records.end()) return;
  // The sub-menu keys are copied first because the items that hold them vanish with the record.
  std::vector<uintptr_t> subs;
  for (const Item& item : it->second.items)
    if (item.popup() && item.sub) subs.push_back(item.sub);
  // Erasing before descending means that a link leading back to this key finds no record and
  // stops. An item elsewhere that opened this menu is left as it is.
  m.records.erase(it);
  if (depth > kMaxMenuDepth) return;
  for (uintptr_t sub : subs) {
    const MenuRecord* r = m.find(sub);
    // Only sub-menus still attached here belong to this menu.
    if (r && r->parent == key) destroyTree(m, sub, depth + 1);
  }
}

// An item named by command or position: the menu holding it and its index there.
struct Place {
  // Good only under the lock hold that produced it, and only until items are added or removed,
  // since the index would shift.
  uintptr_t menu = 0;
  size_t index = 0;
};

// Searches depth first in item order and returns the first match. If a popup containing command 5
// stands before a plain item 5, the one inside the popup wins. Popup items themselves never match
// by id.
std::optional<Place> findCommand(Menus& m, uintptr_t key, UINT id, size_t depth) {
  const MenuRecord* r = m.find(key);
  if (!r) return std::nullopt;
  for (size_t i = 0; i < r->items.size(); ++i) {
    const Item& item = r->items[i];
    if (item.popup()) {
      if (item.sub && depth < kMaxMenuDepth)
        if (auto found = findCommand(m, item.sub, id, depth + 1)) return found;
    } else if (!item.separator() && item.id == id) {
      return Place{key, i};
    }
  }
  return std::nullopt;
}

// A position refers to the given menu alone, while a command is also sought in its sub-menus. The
// returned Place may therefore name a different menu, and callers must use its menu field rather
// than their own handle.
Result<Place> locate(Menus& m, HMENU menu, UINT item, UINT flags) {
  MenuRecord* r = m.find(keyOf(menu));
  if (!r) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  if (flags & menuflag::ByPosition) {
    if (item >= r->items.size()) return Error{QZ_ERROR_MENU_ITEM_NOT_FOUND};
    return Place{keyOf(menu), item};
  }
  if (auto found = findCommand(m, keyOf(menu), item, 0)) return *found;
  return Error{QZ_ERROR_MENU_ITEM_NOT_FOUND};
}

// Does no checks: the Place must come from locate under the same lock hold.
Item& itemAt(Menus& m, const Place& p) { return m.find(p.menu)->items[p.index]; }

// The item an append or insert into menu `container` makes; a popup item's sub-menu is checked
// but not yet attached.
Result<Item> makeItem(Menus& m, uintptr_t container, UINT flags, UINT_PTR idOrSubmenu,
                      std::string_view text) {
  if (flags & (menuflag::Bitmap | menuflag::OwnerDraw)) return Error{QZ_ERROR_NOT_SUPPORTED};
  Item item;
  // Drops the bits that only tell how the call names its item, such as ByPosition, so they never
  // reach the stored state.
  item.flags = flags & kItemFlags;
  if (item.separator()) {
    // Separator wins over Popup. The item keeps neither text nor id, and a sub-menu passed with it
    // stays unattached.
    item.flags &= ~menuflag::Popup;
    return item;
  }
  // The A call reads a C string.
  text = text.substr(0, text.find('\0'));
  // Text that is too long is refused, not cut.
  if (text.size() > kMaxMenuTextBytes) return Error{QZ_ERROR_INVALID_PARAMETER};
  item.text = std::string(text);
  if (!item.popup()) {
    item.id = static_cast<UINT>(idOrSubmenu);
    return item;
  }
  const uintptr_t sub = static_cast<uintptr_t>(idOrSubmenu);
  const MenuRecord* s = m.find(sub);
  if (!s) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  // A menu that already has a parent must be removed from it first. The ancestor test covers the
  // remaining case, a top menu being put somewhere inside its own tree.
  if (s->parent != 0 || isAncestorOrSelf(m, sub, container))
    return Error{QZ_ERROR_INVALID_PARAMETER};
  // Measures the deepest path the attachment would create. With the container at depth 1 and a
  // sub-menu of height 1 the sum is 1 + 1 + 1 = 3, and it may equal kMaxMenuDepth but not pass it.
  if (depthOf(m, container) + 1 + heightOf(m, sub) > kMaxMenuDepth)
    return Error{QZ_ERROR_INVALID_PARAMETER};
  item.sub = sub;
  return item;
}

// The container must exist and the item must come from makeItem under the same lock hold, since
// neither lookup here is checked.
Status place(Menus& m, uintptr_t container, size_t index, Item item) {
  MenuRecord* r = m.find(container);
  // Checked before the parent link is set, so a full menu leaves the sub-menu unattached and
  // usable elsewhere.
  if (r->items.size() >= kMaxMenuItems) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (item.popup()) m.find(item.sub)->parent = container;
  // The clamp lets callers pass kMaxMenuItems to append: past the check above, the size is always
  // below that number.
  index = std::min(index, r->items.size());
  r->items.insert(r->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  return Done{};
}

// Takes the item out; returns its sub-menu (detached) when it opened one.
Result<uintptr_t> takeItem(Menus& m, HMENU menu, UINT position, UINT flags) {
  auto p = locate(m, menu, position, flags);
  if (!p) return Error{p.error()};
  MenuRecord* r = m.find(p->menu);
  Item item = std::move(r->items[p->index]);
  r->items.erase(r->items.begin() + static_cast<std::ptrdiff_t>(p->index));
  uintptr_t sub = 0;
  if (item.popup() && item.sub) {
    MenuRecord* s = m.find(item.sub);
    // A sub-menu that is gone or no longer belongs to this menu gives 0, so deleteMenu will not
    // destroy something held elsewhere.
    if (s && s->parent == p->menu) {
      s->parent = 0;
      sub = item.sub;
    }
  }
  return sub;
}

// Makes a full copy of the tree, so the result can be read after the lock is released and does not
// follow later changes.
std::vector<MenuItemView> viewItems(Menus& m, uintptr_t key, size_t depth) {
  std::vector<MenuItemView> out;
  const MenuRecord* r = m.find(key);
  if (!r) return out;
  for (const Item& item : r->items) {
    MenuItemView v;
    v.separator = item.separator();
    v.popup = item.popup() && !v.separator;
    v.id = v.separator || v.popup ? 0 : item.id;
    v.text = item.text;
    v.grayed = (item.flags & kEnableBits) != 0;
    v.checked = (item.flags & menuflag::Checked) != 0;
    if (v.popup && item.sub && depth < kMaxMenuDepth) v.items = viewItems(m, item.sub, depth + 1);
    out.push_back(std::move(v));
  }
  return out;
}

Result<HMENU> buildMenu(Menus& m, const std::vector<MenuItemTemplate>& items, size_t depth) {
  // Tested before newMenu, so an oversized template takes no table entry at this level.
  if (depth > kMaxMenuDepth || items.size() > kMaxMenuItems)
    return Error{QZ_ERROR_INVALID_PARAMETER};
  uintptr_t key = newMenu(m);
  if (!key) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  for (const auto& t : items) {
    UINT flags = t.flags;
    UINT_PTR idOrSubmenu = t.id;
    uintptr_t builtSub = 0;
    // Child items make an entry a popup even without the flag, and the flag without children gives
    // an empty sub-menu. A separator ignores its children.
    if (!(flags & menuflag::Separator) && ((flags & menuflag::Popup) || !t.items.empty())) {
      auto sub = buildMenu(m, t.items, depth + 1);
      if (!sub) {
        // Sub-menus from earlier entries are already attached to key and go with it; the failed
        // one has cleaned up after itself.
        destroyTree(m, key);
        return sub;
      }
      flags |= menuflag::Popup;
      builtSub = keyOf(*sub);
      idOrSubmenu = builtSub;
    }
    auto item = makeItem(m, key, flags, idOrSubmenu, t.text);
    Status placed =
        item ? place(m, key, kMaxMenuItems, std::move(*item)) : Status(Error{item.error()});
    if (!placed) {
      // When makeItem or place fails, the new sub-menu is not linked to key yet, so destroying key
      // would not reach it and it would stay in the table.
      if (builtSub) destroyTree(m, builtSub);
      destroyTree(m, key);
      return Error{placed.error()};
    }
  }
  return handleOf(key);
}

// Follows the same order as findCommand, but over a snapshot. The pointer refers into the given
// vector and is valid only while that is alive and unchanged.
const MenuItemView* findIn(const std::vector<MenuItemView>& items, UINT id) {
  for (const auto& item : items) {
    if (item.popup) {
      if (const MenuItemView* found = findIn(item.items, id)) return found;
    } else if (!item.separator && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

// ---- accelerators ----

struct Accelerators {
  // Separate from the menu lock, so neither kind of table holds up the other.
  std::mutex mutex;
  std::map<uintptr_t, AcceleratorTable> tables;
  uintptr_t next = kAcceleratorHandleBase;
};

Accelerators& accelerators() {
  static Accelerators a;
  return a;
}

}  // namespace

namespace detail {

nlohmann::json menuItemsJson(const std::vector<MenuItemView>& items) {
  auto out = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json j{{"id", item.id},
                     {"text", item.text},
                     {"separator", item.separator},
                     {"grayed", item.grayed},
                     {"checked", item.checked}};
    // A popup without entries still gets an empty array, so the presence of "items" marks an item
    // as a popup.
    if (item.popup) j["items"] = menuItemsJson(item.items);
    out.push_back(std::move(j));
  }
  return out;
}

std::string describeMenu(const MenuView& menu) {
  std::string out;
  // A lambda cannot name itself, so it receives itself as a parameter to recurse. The tree is
  // flattened into one list such as 5 "Copy", 7 "Paste"; popup captions and separators are left
  // out.
  auto add = [&out](const std::vector<MenuItemView>& items, auto& self) -> void {
    for (const auto& item : items) {
      if (item.separator) continue;
      if (item.popup) {
        self(item.items, self);
        continue;
      }
      if (!out.empty()) out += ", ";
      out += std::to_string(item.id) + " \"" + item.text + "\"";
    }
  };
  add(menu.items, add);
  return "items " + (out.empty() ? std::string("(none)") : out);
}

}  // namespace detail

const MenuItemView* MenuView::find(UINT id) const { return findIn(items, id); }

Result<HMENU> loadMenu(const MenuTemplate& menuTemplate) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  return buildMenu(m, menuTemplate.items, 0);
}

HMENU createPopupMenu() {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  return handleOf(newMenu(m));
}

Status appendMenu(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, std::string_view text) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  // Needed first, because makeItem does not report a missing container and place would dereference
  // it.
  if (!m.find(keyOf(menu))) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  auto item = makeItem(m, keyOf(menu), flags, idOrSubmenu, text);
  if (!item) return Error{item.error()};
  return place(m, keyOf(menu), kMaxMenuItems, std::move(*item));
}

Status insertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR idOrSubmenu,
                  std::string_view text) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  MenuRecord* r = m.find(keyOf(menu));
  if (!r) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  // By position, a number past the end appends. By command, the new item goes in front of the one
  // found, which may be in a sub-menu.
  Place where{keyOf(menu), r->items.size()};
  if (flags & menuflag::ByPosition) {
    where.index = std::min<size_t>(position, r->items.size());
  } else {
    auto found = locate(m, menu, position, flags);
    if (!found) return Error{found.error()};
    where = *found;
  }
  // Checked against where.menu, not the caller's handle, so the depth and loop tests apply to the
  // menu that will really hold the item.
  auto item = makeItem(m, where.menu, flags, idOrSubmenu, text);
  if (!item) return Error{item.error()};
  return place(m, where.menu, where.index, std::move(*item));
}

Status removeMenu(HMENU menu, UINT position, UINT flags) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  // The detached sub-menu stays alive as a top menu, which the caller may attach again or must
  // destroy; deleteMenu destroys it instead.
  auto sub = takeItem(m, menu, position, flags);
  if (!sub) return Error{sub.error()};
  return Done{};
}

Status deleteMenu(HMENU menu, UINT position, UINT flags) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  auto sub = takeItem(m, menu, position, flags);
  if (!sub) return Error{sub.error()};
  if (*sub) destroyTree(m, *sub);
  return Done{};
}

Status destroyMenu(HMENU menu) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  if (!m.find(keyOf(menu))) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  destroyTree(m, keyOf(menu));
  return Done{};
}

Result<HMENU> subMenu(HMENU menu, int position) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  // A negative position names no item (it becomes a position past any end).
  auto p = locate(m, menu, static_cast<UINT>(position), menuflag::ByPosition);
  if (!p) return Error{p.error()};
  const Item& item = itemAt(m, *p);
  // A sub-menu destroyed under its item leaves a popup item that opens nothing.
  if (!item.popup() || !m.find(item.sub)) return static_cast<HMENU>(nullptr);
  return handleOf(item.sub);
}

Result<int> menuItemCount(HMENU menu) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  const MenuRecord* r = m.find(keyOf(menu));
  if (!r) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  // Counts direct items only, separators included; the contents of sub-menus do not add to it.
  return static_cast<int>(r->items.size());
}

Result<UINT> menuItemId(HMENU menu, int position) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  auto p = locate(m, menu, static_cast<UINT>(position), menuflag::ByPosition);
  if (!p) return Error{p.error()};
  const Item& item = itemAt(m, *p);
  if (item.popup()) return kPopupItemId;
  return item.separator() ? 0u : item.id;
}

Result<std::string> menuItemText(HMENU menu, UINT item, UINT flags) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  auto p = locate(m, menu, item, flags);
  if (!p) return Error{p.error()};
  return itemAt(m, *p).text;
}

Result<UINT> menuItemState(HMENU menu, UINT item, UINT flags) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  auto p = locate(m, menu, item, flags);
  if (!p) return Error{p.error()};
  const Item& it = itemAt(m, *p);
  UINT state = it.flags & kItemFlags;
  if (it.popup()) {
    const MenuRecord* s = m.find(it.sub);
    size_t count = s ? std::min<size_t>(s->items.size(), 0xFF) : 0;
    // For a popup, the second byte carries the number of items, so flags above the low byte give
    // way to it. Three items add 0x300, and the count stops at 255 to fit its byte. A destroyed
    // sub-menu counts as 0.
    state = (state & 0xFF) | static_cast<UINT>(count << 8);
  }
  return state;
}

Result<UINT> enableMenuItem(HMENU menu, UINT item, UINT enable) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  // The same argument says how the item is named and which state it gets: locate reads ByPosition
  // from it, and the line below takes the enable bits.
  auto p = locate(m, menu, item, enable);
  if (!p) return Error{p.error()};
  Item& it = itemAt(m, *p);
  UINT previous = it.flags & kEnableBits;
  // Clears both bits before setting the new ones, so a call with neither bit enables the item.
  // Other flags are kept.
  it.flags = (it.flags & ~kEnableBits) | (enable & kEnableBits);
  return previous;
}

Result<UINT> checkMenuItem(HMENU menu, UINT item, UINT check) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  auto p = locate(m, menu, item, check);
  if (!p) return Error{p.error()};
  Item& it = itemAt(m, *p);
  UINT previous = it.flags & menuflag::Checked;
  it.flags = (it.flags & ~menuflag::Checked) | (check & menuflag::Checked);
  return previous;
}

Result<MenuView> menuView(HMENU menu) {
  auto& m = menus();
  std::lock_guard lock(m.mutex);
  if (!m.find(keyOf(menu))) return Error{QZ_ERROR_INVALID_MENU_HANDLE};
  MenuView view;
  view.menu = menu;
  view.items = viewItems(m, keyOf(menu), 0);
  return view;
}

Result<int> trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
  // menuView takes and releases the lock itself, so the provider below runs unlocked and the menu
  // can change or be destroyed meanwhile.
  auto view = menuView(menu);
  if (!view) return Error{view.error()};
  if (!isWindow(owner)) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  // The provider answers from the snapshot: the menu as the user saw it when it opened.
  const int answer = uiProvider()->popupMenu(*view, owner);
  const MenuItemView* chosen = answer > 0 ? view->find(static_cast<UINT>(answer)) : nullptr;
  // A click on a greyed item, a separator or outside the menu closes it without a command.
  const UINT choice = chosen && !chosen->grayed ? chosen->id : 0;
  nlohmann::json line{
      {"event", "menu"}, {"items", detail::menuItemsJson(view->items)},     {"x", x},
      {"y", y},          {"return_command", (flags & tpm::ReturnCmd) != 0}, {"choice", choice}};
  // Keeps a trace of answers that led to no command, such as a greyed item or an id not in the
  // menu; a plain dismissal (0) adds nothing.
  if (answer != 0 && choice == 0) line["refused"] = answer;
  detail::writeTranscript(std::move(line));
  // With ReturnCmd the caller gets the id and no message is posted; 0 then means nothing was
  // chosen.
  if (flags & tpm::ReturnCmd) return static_cast<int>(choice);
  if (choice == 0) return QZ_FALSE;
  // Posted rather than sent, so the owner handles it after this call has returned. The 0 in the
  // high word marks a menu command; translateAccelerator passes 1 there.
  auto posted = postMessage(owner, msg::Command, makeWParam(static_cast<WORD>(choice), 0), 0);
  if (!posted) return Error{posted.error()};
  return QZ_TRUE;
}

POINT cursorPosition() { return POINT{0, 0}; }

Result<HACCEL> loadAccelerators(const AcceleratorTable& table) {
  if (table.entries.size() > kMaxAcceleratorEntries) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto& a = accelerators();
  std::lock_guard lock(a.mutex);
  if (a.tables.size() >= kMaxAcceleratorTables) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  uintptr_t key = a.next++;
  // The table is copied, so the caller's own may change or go away afterwards.
  a.tables.emplace(key, table);
  return reinterpret_cast<HACCEL>(key);
}

Status destroyAcceleratorTable(HACCEL table) {
  auto& a = accelerators();
  std::lock_guard lock(a.mutex);
  // erase returns the number of entries removed, so 0 means the handle was unknown or already
  // destroyed.
  if (a.tables.erase(reinterpret_cast<uintptr_t>(table)) == 0)
    return Error{QZ_ERROR_INVALID_HANDLE};
  return Done{};
}

int translateAccelerator(HWND window, HACCEL table, const Message& message) {
  bool virtualKey = false;
  switch (message.message) {
    case msg::KeyDown:
    case msg::SysKeyDown:
      // Decides which entries can match: key messages match only entries with VirtKey, and
      // character messages only those without it.
      virtualKey = true;
      break;
    case keymsg::Char:
    case keymsg::SysChar:
      break;
    default:
      return 0;
  }
  std::optional<WORD> command;
  {
    auto& a = accelerators();
    std::lock_guard lock(a.mutex);
    auto it = a.tables.find(reinterpret_cast<uintptr_t>(table));
    if (it == a.tables.end()) return 0;
    for (const AcceleratorEntry& e : it->second.entries) {
      if (((e.flags & accel::VirtKey) != 0) != virtualKey) continue;
      // No modifier key is down here: an entry that names one cannot match.
      if (e.flags & accel::Modifiers) continue;
      if (e.key != message.wParam) continue;
      // Copied out so that the lock can be released before the command is sent. The first matching
      // entry wins.
      command = e.command;
      break;
    }
  }
  if (!command || !isWindow(window)) return 0;
  // Sent outside the lock: the procedure may load or destroy tables itself.
  (void)sendMessage(window, msg::Command, makeWParam(*command, 1), 0);
  // Reports the message as used up whatever the window procedure answered, so the caller should
  // not dispatch it again.
  return 1;
}

}  // namespace qz::plat
