// The registry's key tree and hive files; see reg/hive.h.
#include "reg/hive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/hostfile.h"
#include "qz/plat/config.h"
#include "qz/plat/env.h"

namespace qz::plat::detail::reg {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of a UTF-8
// name above 0x7F compare exactly.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A login name reduced to one safe file-name part.
std::string loginPart() {
  std::string name = userName();
  for (char& c : name) {
    // The test is per byte: "DOM\ann" becomes "DOM_ann", and a two-byte UTF-8 letter becomes "__".
    // No "/" survives, so the name cannot lead out of the registry folder.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    if (!safe) c = '_';
  }
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "user";
  return name;
}

std::string registryFolder() { return config().root + "/registry"; }

// Creates the registry folder 0700, or checks that the existing one is the user's own.
DWORD ensureFolder() {
  const std::string folder = registryFolder();
  // EEXIST goes on to the checks below, which decide whether the existing folder is acceptable.
  // Only the last level is created, so the configured root must already exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return failErrno(errno, folder).code;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test
  // even when it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return failErrno(errno, folder).code;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return QZ_ERROR_ACCESS_DENIED;
  // Any group or other permission bit is taken away: 0755 & 077 is 055, so the folder is set back
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return failErrno(errno, folder).code;
  return QZ_ERROR_SUCCESS;
}

Result<std::unique_ptr<Key>> parseHive(RegHive hive, std::string_view text) {
  auto root = std::make_unique<Key>(std::string(rootName(hive)));
  RegFileParse parsed = parseRegText(text, false);
  if (!parsed.ok) return Error{QZ_ERROR_BADDB};
  // One key of another hive rejects the whole file, because apply would skip it silently and the
  // next save would then drop it.
  for (const auto& key : parsed.keys)
    if (key.hive != hive) return Error{QZ_ERROR_BADDB};
  apply(*root, hive, parsed.keys);
  return root;
}

}  // namespace

// The sort order of subkeys_, on which the binary searches in findChild and child rest. Bytes
// compare unsigned after case folding, and a prefix comes first: "Soft" < "SOFTWARE", while "abc"
// equals "ABC".
int compareNames(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(upper(a[i]));
    const auto cb = static_cast<unsigned char>(upper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool sameName(std::string_view a, std::string_view b) { return compareNames(a, b) == 0; }

Key* Key::findChild(std::string_view name) const {
  auto it = std::lower_bound(subkeys_.begin(), subkeys_.end(), name,
                             [](const auto& k, std::string_view n) {
                               return compareNames(k->name(), n) < 0;
                             });
  return it != subkeys_.end() && sameName((*it)->name(), name) ? it->get() : nullptr;
}

Key& Key::child(std::string_view name, bool* created) {
  auto it = std::lower_bound(subkeys_.begin(), subkeys_.end(), name,
                             [](const auto& k, std::string_view n) {
                               return compareNames(k->name(), n) < 0;
                             });
  if (created) *created = false;
  if (it != subkeys_.end() && sameName((*it)->name(), name)) return **it;
  if (created) *created = true;
  // Inserting at the lower bound keeps subkeys_ sorted. Keys are held through unique_ptr, so
  // references to siblings stay valid. An existing key keeps the spelling it was created with.
  return **subkeys_.insert(it, std::make_unique<Key>(std::string(name)));
}

bool Key::removeChild(std::string_view name) {
  for (auto it = subkeys_.begin(); it != subkeys_.end(); ++it) {
    if (sameName((*it)->name(), name)) {
      // Erasing the owning pointer destroys the whole subtree, so pointers from findChild or walk
      // into it dangle afterwards.
      subkeys_.erase(it);
      return true;
    }
  }
  return false;
}

void Key::clear() {
  values_.clear();
  subkeys_.clear();
}

const Value* Key::findValue(std::string_view name) const {
  for (const auto& v : values_)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

bool Key::setValue(std::string_view name, DWORD type, std::string data) {
  for (auto& v : values_) {
    if (!sameName(v.name, name)) continue;
    // Rewriting identical data reports no change, which lets changeHive skip the file write. The
    // comparison of data is exact, unlike that of names.
    if (v.type == type && v.data == data) return false;
    v.type = type;
    v.data = std::move(data);
    return true;
  }
  values_.push_back({std::string(name), type, std::move(data)});
  return true;
}

bool Key::removeValue(std::string_view name) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (sameName(it->name, name)) {
      values_.erase(it);
      return true;
    }
  }
  return false;
}

// An empty path gives the root itself. The result is mutable even though the root is taken as
// const, so a caller may change it only if it owns a non-const tree.
Key* walk(const Key& root, const std::vector<std::string>& path) {
  const Key* key = &root;
  for (const auto& part : path) {
    key = key->findChild(part);
    if (!key) return nullptr;
  }
  return const_cast<Key*>(key);
}

Key& make(Key& root, const std::vector<std::string>& path, bool* created) {
  Key* key = &root;
  if (created) *created = false;
  // Each step overwrites *created, yet the last answer covers the whole path: below a new key
  // everything is new. With only A present, A\B\C gives false, true, true.
  for (const auto& part : path) key = &key->child(part, created);
  return *key;
}

// Entries take effect in order, so a removal followed by the same key leaves it with only the
// later values. The result tells whether the tree differs from before any step, not whether
// entries were found.
bool apply(Key& root, RegHive hive, const std::vector<RegFileKey>& keys) {
  bool changed = false;
  for (const auto& fileKey : keys) {
    if (fileKey.hive != hive) continue;
    if (fileKey.remove) {
      std::vector<std::string> parent(fileKey.path.begin(), fileKey.path.end() - 1);
      // The |= form always runs the call on its right; a short-circuit || would skip edits after
      // the first change.
      if (Key* p = walk(root, parent)) changed |= p->removeChild(fileKey.path.back());
      continue;
    }
    bool created = false;
    Key& key = make(root, fileKey.path, &created);
    changed |= created;
    for (const auto& v : fileKey.values) {
      if (v.remove) changed |= key.removeValue(v.name);
      else changed |= key.setValue(v.name, v.type, v.data);
    }
  }
  return changed;
}

namespace {
void collect(RegHive hive, const Key& key, std::vector<std::string>& path,
             std::vector<RegFileKey>& out) {
  // Keys without values are written too, or they would vanish on the next load; only an empty root
  // is left out. Parents come before their subkeys.
  if (!path.empty() || !key.values().empty()) {
    RegFileKey fk;
    fk.hive = hive;
    fk.path = path;
    for (const auto& v : key.values()) fk.values.push_back({v.name, v.type, v.data, false});
    out.push_back(std::move(fk));
  }
  for (const auto& sub : key.subkeys()) {
    path.push_back(sub->name());
    collect(hive, *sub, path, out);
    path.pop_back();
  }
}
}  // namespace

std::vector<RegFileKey> toFileKeys(RegHive hive, const Key& root) {
  std::vector<RegFileKey> out;
  std::vector<std::string> path;
  collect(hive, root, path, out);
  return out;
}

std::string_view rootName(RegHive hive) {
  return hive == RegHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

Result<std::unique_ptr<Key>> loadHive(RegHive hive) {
  auto host = regHiveHostPath(hive);
  if (!host) return Error{host.error()};
  auto bytes = readHostFile(*host, kMaxRegHiveBytes);
  if (!bytes) {
    // A hive not yet written counts as empty. Other read errors are passed on, so that changeHive
    // does not replace a hive it could not read.
    if (bytes.error() == QZ_ERROR_FILE_NOT_FOUND || bytes.error() == QZ_ERROR_PATH_NOT_FOUND)
      return std::make_unique<Key>(std::string(rootName(hive)));
    return Error{bytes.error()};
  }
  return parseHive(hive, *bytes);
}

// Parses the file anew on each call and takes no lock. The tree dies on return, so the callback
// must copy what it wants to keep.
LONG readHive(RegHive hive, const std::function<LONG(const Key&)>& read) {
  auto root = loadHive(hive);
  if (!root) return static_cast<LONG>(root.error());
  return read(**root);
}

LONG changeHive(RegHive hive, const std::function<LONG(Key&, bool* changed)>& change) {
  if (DWORD e = ensureFolder(); e != QZ_ERROR_SUCCESS) return static_cast<LONG>(e);
  auto host = regHiveHostPath(hive);
  if (!host) return static_cast<LONG>(host.error());
  // The lock is taken before loading: two writers that loaded the same state would otherwise each
  // save their own copy, and the later one would undo the earlier.
  auto lock = HostFileLock::acquire(*host + ".lock");
  if (!lock) return static_cast<LONG>(lock.error());
  auto root = loadHive(hive);
  if (!root) return static_cast<LONG>(root.error());
  bool changed = false;
  // A callback error discards the edited tree, so a change that fails halfway leaves the file as
  // it was. The callback must set *changed, or its edits are dropped as well.
  if (LONG rc = change(**root, &changed); rc != 0) return rc;
  if (!changed) return 0;
  auto written = replaceHostFile(*host, formatRegText(toFileKeys(hive, **root)));
  return static_cast<LONG>(written.error());
}

}  // namespace qz::plat::detail::reg

namespace qz::plat {

Result<std::string> regHiveHostPath(RegHive hive) {
  // With an empty root the path would become "/registry" at the top of the file system.
  if (config().root.empty()) return Error{QZ_ERROR_PATH_NOT_FOUND};
  return detail::reg::registryFolder() + (hive == RegHive::LocalMachine
                                              ? std::string("/HKLM.reg")
                                              : "/HKCU-" + detail::reg::loginPart() + ".reg");
}

}  // namespace qz::plat
