// The kept-secret caches of the utility library: VRQZ_DropKeptSecrets, ordinal 50
// VRQZ_ClearSecondCache, ordinal 190 VRQZ_ResetCache, and the core's access to both caches.
#include <map>
#include <mutex>

#include "qzv/core/api.h"
#include "qzv/core/textforms.h"
#include "qzv/core/util.h"
#include "qzv/util.h"

namespace qzv::core {
namespace {

using SecretsByKind = std::map<std::string, Bytes, std::less<>>;

// Process-wide state, one mutex per cache. Erasing a map entry frees its Bytes, whose
// allocator wipes them.
struct KeptSecrets {
  std::mutex mutex;
  std::map<std::string, SecretsByKind, std::less<>> byName;
};
struct SecondCache {
  std::mutex mutex;
  std::map<std::string, CachedCertKey, std::less<>> byName;
};

KeptSecrets& keptSecrets() {
  static KeptSecrets state;
  return state;
}
SecondCache& secondCache() {
  static SecondCache state;
  return state;
}

template <typename Map>
void eraseName(Map& map, std::string_view name) {
  if (name.empty()) {
    map.clear();
    return;
  }
  if (auto it = map.find(name); it != map.end()) map.erase(it);
}

}  // namespace

std::optional<std::string> cacheName(std::string_view sessionName) {
  if (sessionName.substr(0, 2) != ";;") return std::string(sessionName);
  std::string decoded;
  if (decodePidString(sessionName, decoded) != 0) return std::nullopt;
  return decoded;
}

bool keepSecret(std::string_view sessionName, std::string_view kind, ByteView secret) {
  const auto name = cacheName(sessionName);
  if (!name || name->empty()) return false;
  auto& state = keptSecrets();
  std::lock_guard lock(state.mutex);
  state.byName[*name][std::string(kind)] = Bytes(secret.begin(), secret.end());
  return true;
}

bool findKeptSecret(std::string_view sessionName, std::string_view kind, Bytes& secret) {
  secret.clear();
  const auto name = cacheName(sessionName);
  if (!name) return false;
  auto& state = keptSecrets();
  std::lock_guard lock(state.mutex);
  const auto entry = state.byName.find(*name);
  if (entry == state.byName.end()) return false;
  const auto found = entry->second.find(kind);
  if (found == entry->second.end()) return false;
  secret = found->second;
  return true;
}

bool dropKeptSecrets(std::string_view sessionName) {
  const auto name = cacheName(sessionName);
  if (!name) return false;
  auto& state = keptSecrets();
  std::lock_guard lock(state.mutex);
  eraseName(state.byName, *name);
  return true;
}

bool keepCachedCertKey(std::string_view sessionName, const CachedCertKey& entry) {
  const auto name = cacheName(sessionName);
  if (!name || name->empty()) return false;
  auto& state = secondCache();
  std::lock_guard lock(state.mutex);
  state.byName.insert_or_assign(*name, entry);
  return true;
}

bool findCachedCertKey(std::string_view sessionName, CachedCertKey& entry) {
  entry = CachedCertKey{};
  const auto name = cacheName(sessionName);
  if (!name) return false;
  auto& state = secondCache();
  std::lock_guard lock(state.mutex);
  const auto found = state.byName.find(*name);
  if (found == state.byName.end()) return false;
  entry = found->second;
  return true;
}

bool clearCachedCertKeys(std::string_view sessionName) {
  const auto name = cacheName(sessionName);
  if (!name) return false;
  auto& state = secondCache();
  std::lock_guard lock(state.mutex);
  eraseName(state.byName, *name);
  return true;
}

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_VRQZ_DropKeptSecrets(const char* name) {
  return dropKeptSecrets(name ? name : "") ? 0 : QZV_UTIL_BAD_ARGUMENT;
}
QZV_SAME_SIGNATURE(VRQZ_DropKeptSecrets);

QZV_API int qzv_VRQZ_ClearSecondCache(const char* name, int reserved) {
  if (reserved != 0) return QZV_UTIL_BAD_ARGUMENT;
  return clearCachedCertKeys(name ? name : "") ? 0 : QZV_UTIL_BAD_ARGUMENT;
}
QZV_SAME_SIGNATURE(VRQZ_ClearSecondCache);

QZV_API int qzv_VRQZ_ResetCache(int reserved) {
  if (reserved != 0) return QZV_UTIL_BAD_ARGUMENT;
  dropKeptSecrets("");
  clearCachedCertKeys("");
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_ResetCache);
