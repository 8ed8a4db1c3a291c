// Location policy and the secure-keystroke switch (QzvUtil): VRQZ_MayKeepSecrets, ordinal 65
// VRQZ_ProposeLocation, VRQZ_ChooseCertLocation, ordinal 26 VRQZ_SetSecKeyStrokeState,
// EnableSecKeyStroke.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "qz/plat/env.h"
#include "qz/plat/path.h"
#include "qzv/core/api.h"
#include "qzv/core/util.h"
#include "qzv/util.h"

namespace qzv::core {
namespace {

constexpr int kFirstLocationBit = 0x10;
constexpr int kAllLocationBits =
    ((kFirstLocationBit << kLocationCount) - 1) & ~(kFirstLocationBit - 1);
// Storages whose secrets may be kept: HARD, REMOVABLE, ICCARD, USBTOKEN, USBTOKEN_KB,
// USBTOKEN_HANVIK, PKCS11, MPHONE. CSP, VSC and MOBISIGN keep their secrets themselves.
constexpr int kKeepableBits = 0x10 | 0x20 | 0x40 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000;

constexpr std::string_view kSecKeyStrokeSetting = "QZ_SecKeyStrokeModules";

std::atomic<int> gSecKeyStrokeState{0};

bool allowed(int location, int mask) {
  const int bit = locationBit(location);
  return bit != 0 && ((mask & kAllLocationBits) == 0 || (mask & bit) != 0);
}

// The first location the mask allows, in number order; -1 when none.
int firstAllowed(int mask) {
  for (int location = 0; location < kLocationCount; ++location)
    if (mask & locationBit(location)) return location;
  return -1;
}

}  // namespace

int locationBit(int location) {
  return location >= 0 && location < kLocationCount ? kFirstLocationBit << location : 0;
}

int secKeyStrokeState() { return gSecKeyStrokeState.load(); }

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_VRQZ_MayKeepSecrets(int storageMask, int location) {
  const int bit = locationBit(location) & kKeepableBits;
  return bit != 0 && (storageMask & bit) != 0 ? 1 : 0;
}
QZV_SAME_SIGNATURE(VRQZ_MayKeepSecrets);

QZV_API int qzv_VRQZ_ProposeLocation(int location, int allowedMask) {
  if (allowed(location, allowedMask)) return location;
  const int first = firstAllowed(allowedMask);
  return first >= 0 ? first : 0;  // an out-of-range location under an open mask: the hard disk
}
QZV_SAME_SIGNATURE(VRQZ_ProposeLocation);

QZV_API int qzv_VRQZ_ChooseCertLocation(int current, int defaultLocation, int allowedMask) {
  if (allowed(current, allowedMask)) return current;
  if (allowed(defaultLocation, allowedMask)) return defaultLocation;
  const int first = firstAllowed(allowedMask);
  return first >= 0 ? first : 0;
}
QZV_SAME_SIGNATURE(VRQZ_ChooseCertLocation);

QZV_API int qzv_VRQZ_SetSecKeyStrokeState(int reserved, int state) {
  if (reserved != 0) return QZV_UTIL_BAD_ARGUMENT;
  gSecKeyStrokeState.store(state);
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_SetSecKeyStrokeState);

QZV_API int qzv_EnableSecKeyStroke(const char* name, int option) {
  (void)option;                   // the module's own option; no module here needs it
  if (!name || !*name) return 0;  // switched off
  const auto modules = qz::plat::getEnv(std::string(kSecKeyStrokeSetting));
  if (!modules) return -1;
  const std::string_view list = *modules;
  for (std::size_t pos = 0; pos <= list.size();) {
    const std::size_t end = std::min(list.find(';', pos), list.size());
    const std::string_view entry = list.substr(pos, end - pos);
    if (!entry.empty() && qz::plat::equalsIgnoreCase(entry, name)) return 0;
    pos = end + 1;
  }
  return -1;
}
QZV_SAME_SIGNATURE(EnableSecKeyStroke);
