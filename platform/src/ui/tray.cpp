// Icons in the notification area; see qz/plat/tray.h.
#include "qz/plat/tray.h"

#include <algorithm>
#include <mutex>

#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "ui/ui_internal.h"

namespace qz::plat {
namespace {

constexpr UINT kKnownFields = nif::Message | nif::Icon | nif::Tip;

struct Tray {
  std::mutex mutex;
  std::vector<NotifyIconData> icons;  // in the order they were added
};

Tray& tray() {
  static Tray t;
  return t;
}

// szTip: a C string of at most kMaxTrayTipBytes bytes. The cut never splits a UTF-8 character,
// so the transcript and a desktop show what was kept, not a replacement character.
std::string tipOf(const std::string& tip) {
  std::string out = tip.substr(0, tip.find('\0'));
  if (out.size() <= kMaxTrayTipBytes) return out;
  size_t cut = kMaxTrayTipBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

const char* actionName(DWORD action) {
  switch (action) {
    case nim::Add:
      return "add";
    case nim::Modify:
      return "modify";
    default:
      return "delete";
  }
}

// Takes the fields that `from.flags` names.
void takeFields(NotifyIconData& to, const NotifyIconData& from) {
  if (from.flags & nif::Message) to.callbackMessage = from.callbackMessage;
  if (from.flags & nif::Icon) to.iconResource = from.iconResource;
  if (from.flags & nif::Tip) to.tip = tipOf(from.tip);
  to.flags |= from.flags & kKnownFields;
}

}  // namespace

BOOL notifyIcon(DWORD action, const NotifyIconData& data) {
  if (action != nim::Add && action != nim::Modify && action != nim::Delete) return QZ_FALSE;
  if (action == nim::Add && !isWindow(data.window)) return QZ_FALSE;
  TrayEvent event{action, {}};
  {
    auto& t = tray();
    std::lock_guard lock(t.mutex);
    auto it = std::find_if(t.icons.begin(), t.icons.end(), [&](const NotifyIconData& icon) {
      return icon.window == data.window && icon.id == data.id;
    });
    switch (action) {
      case nim::Add: {
        if (it != t.icons.end() || t.icons.size() >= kMaxTrayIcons) return QZ_FALSE;
        NotifyIconData icon;
        icon.window = data.window;
        icon.id = data.id;
        takeFields(icon, data);
        t.icons.push_back(icon);
        event.icon = std::move(icon);
        break;
      }
      case nim::Modify:
        if (it == t.icons.end()) return QZ_FALSE;
        takeFields(*it, data);
        event.icon = *it;
        break;
      default:
        if (it == t.icons.end()) return QZ_FALSE;
        event.icon = std::move(*it);
        t.icons.erase(it);
        break;
    }
  }
  detail::writeTranscript({{"event", "tray"},
                           {"action", actionName(action)},
                           {"id", event.icon.id},
                           {"tip", event.icon.tip}});
  // Outside the table's lock: a provider playing the user looks the icon up again.
  uiProvider()->trayEvent(event);
  return QZ_TRUE;
}

std::vector<NotifyIconData> trayIcons() {
  auto& t = tray();
  std::lock_guard lock(t.mutex);
  return t.icons;
}

}  // namespace qz::plat
