// The registry API over the hives; see qz/plat/registry.h.
#include "qz/plat/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "qz/plat/codepage.h"
#include "reg/hive.h"

namespace qz::plat {
namespace {

using detail::reg::Key;

constexpr LONG kSuccess = QZ_ERROR_SUCCESS;
// The registry calls answer with LONG while the error constants are DWORD, so each one passes
// through here on its way out.
constexpr LONG code(DWORD c) { return static_cast<LONG>(c); }

// Only the rights that pick operations; WOW64 view bits and the like are accepted and ignored.
constexpr DWORD kWriteRights = kKeySetValue | kKeyCreateSubKey;

// What a handle stands for.
struct OpenKey {
  // Hive and path together name a key by its place. No pointer into a tree is kept, because the
  // tree is read again for each call.
  RegHive hive = RegHive::LocalMachine;
  // One name per level, so HKEY_CLASSES_ROOT holds {"SOFTWARE", "Classes"}. An empty path is the
  // hive's root itself.
  std::vector<std::string> path;  // UTF-8, below the hive's root
  DWORD access = kKeyAllAccess;
  bool predefined = false;  // a root: always there (HKEY_CLASSES_ROOT made on first write)
};

// The handle table. One lock serialises the registry calls of this process as well, so the
// hive lock is taken by one thread at a time; other processes are kept apart by the hive lock.
std::mutex g_mutex;
// Holds the handles given out by addHandle() and not yet closed. The predefined roots are answered
// by lookup() and have no entry here. Guarded by g_mutex.
std::map<uintptr_t, OpenKey> g_handles;
// Handles come out as 0x1000, 0x1004, 0x1008 and so on. The count only moves up, so closing a
// handle does not free its value for the next open.
uintptr_t g_nextHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

// Turns a handle into a copy of its entry, so the caller can go on using it whatever happens to
// the table. The caller must hold g_mutex.
std::optional<OpenKey> lookup(HKEY key) {
  const auto value = reinterpret_cast<uintptr_t>(key);
  // This root is no hive of its own but a place inside the LocalMachine hive. The parser in
  // text.cpp maps the name HKEY_CLASSES_ROOT to the same two names, and the two must stay in step.
  if (value == 0x80000000u) return OpenKey{RegHive::LocalMachine, {"SOFTWARE", "Classes"},
                                           kKeyAllAccess, true};
  if (value == 0x80000001u) return OpenKey{RegHive::CurrentUser, {}, kKeyAllAccess, true};
  if (value == 0x80000002u) return OpenKey{RegHive::LocalMachine, {}, kKeyAllAccess, true};
  auto it = g_handles.find(value);
  if (it == g_handles.end()) return std::nullopt;
  return it->second;
}

// The caller must hold g_mutex, and should call this last, once the hive work has succeeded, so
// that a failed call leaves no entry behind.
HKEY addHandle(OpenKey key) {
  const uintptr_t value = g_nextHandle;
  g_nextHandle += kHandleStep;
  g_handles.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

// The hive file is read line by line and names are written to it without any escape for line
// breaks, so a name with one would break the file apart.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// An ANSI sub-key path as UTF-8 names. A single trailing backslash is accepted.
LONG splitPath(const char* subKey, std::vector<std::string>* out) {
  // A null or empty path leaves *out empty, which callers take to mean the open key itself.
  if (!subKey || !*subKey) return kSuccess;
  auto utf8 = ansiToUtf8(subKey);
  if (!utf8) return code(utf8.error());
  std::string_view rest = *utf8;
  // "A\B\" gives the names A and B. A lone "\" becomes empty here and is then refused below as an
  // empty name.
  if (rest.back() == '\\') rest.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('\\', start);
    std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Reached by a leading or doubled backslash: "A\\B" with two backslashes has an empty name in
    // the middle.
    if (part.empty()) return code(QZ_ERROR_BAD_PATHNAME);
    // The length is counted in UTF-8 bytes, the same way the parser counts it when the name is
    // read back from the file.
    if (part.size() > kMaxRegKeyNameChars || hasLineBreak(part))
      return code(QZ_ERROR_INVALID_PARAMETER);
    out->emplace_back(part);
    if (out->size() > kMaxRegKeyDepth) return code(QZ_ERROR_INVALID_PARAMETER);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return kSuccess;
}

// With a null name *out is left as it was. Callers pass in an empty string, so null and "" both
// stand for the default value.
LONG valueName(const char* name, std::string* out) {
  if (!name) return kSuccess;
  auto utf8 = ansiToUtf8(name);
  if (!utf8) return code(utf8.error());
  if (utf8->size() > kMaxRegValueNameChars || hasLineBreak(*utf8))
    return code(QZ_ERROR_INVALID_PARAMETER);
  *out = std::move(*utf8);
  return kSuccess;
}

// The key an open key stands for: a root that is not there yet reads as an empty key.
const Key* resolve(const Key& root, const OpenKey& open, LONG* rc) {
  // Static because its address is returned and must outlive the call. It is shared by all callers,
  // so it may only be read.
  static const Key kEmpty;
  // The path is walked afresh on each call. A key deleted elsewhere therefore shows up as missing,
  // and a key made again under the same path is found through an old handle.
  if (const Key* k = detail::reg::walk(root, open.path)) return k;
  if (open.predefined) return &kEmpty;
  *rc = code(QZ_ERROR_KEY_DELETED);
  return nullptr;
}

// The key an open key stands for before a change; a root is made when missing (*made).
Key* resolveForChange(Key& root, const OpenKey& open, LONG* rc, bool* made) {
  *made = false;
  // Making the root is itself a change to the hive, so callers must add *made to their own
  // *changed or the new keys would not be written back.
  if (open.predefined) return &detail::reg::make(root, open.path, made);
  if (Key* k = detail::reg::walk(root, open.path)) return k;
  *rc = code(QZ_ERROR_KEY_DELETED);
  return nullptr;
}

// The open key behind a handle, when it was opened with `right`; otherwise nothing and *rc holds
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
std::optional<OpenKey> openWith(HKEY key, DWORD right, LONG* rc) {
  // The caller must hold g_mutex, since this looks into the handle table.
  auto open = lookup(key);
  if (!open) {
    *rc = code(QZ_ERROR_INVALID_HANDLE);
  } else if ((open->access & right) == 0) {
    *rc = code(QZ_ERROR_ACCESS_DENIED);
    // Clearing the result lets callers test one thing, the empty optional, for both failures.
    open.reset();
  }
  return open;
}

// Reads the open key's hive and hands fn the key itself (or returns why it cannot be reached).
template <typename Fn>
LONG readKey(const OpenKey& open, Fn fn) {
  // fn runs only when the key was reached, and its answer becomes the result of the whole call.
  // The Key it gets belongs to the tree read here, so fn must copy out what it needs and keep no
  // reference.
  return detail::reg::readHive(open.hive, [&](const Key& root) -> LONG {
    LONG r = kSuccess;
    const Key* k = resolve(root, open, &r);
    return k ? fn(*k) : r;
  });
}

// Copies bytes into a caller's buffer with the Windows size rules.
LONG deliver(std::string_view bytes, BYTE* data, DWORD* size) {
  // Three uses are allowed: neither pointer (just test that the value exists), size alone (ask how
  // much room is needed), or both.
  if (data && !size) return code(QZ_ERROR_INVALID_PARAMETER);
  if (!size) return kSuccess;
  // The buffer's room must be saved first, because *size is overwritten with the needed length
  // before the comparison. With room for 4 bytes and a value of 6, *size becomes 6, nothing is
  // copied and the answer is ERROR_MORE_DATA.
  const DWORD have = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (!data) return kSuccess;
  if (have < bytes.size()) return code(QZ_ERROR_MORE_DATA);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return kSuccess;
}

// Copies a name with its zero into a buffer of *size bytes; *size becomes its length.
LONG deliverName(const std::string& utf8, char* buffer, DWORD* size) {
  if (!buffer || !size) return code(QZ_ERROR_INVALID_PARAMETER);
  auto ansi = utf8ToAnsi(utf8);
  if (!ansi) return code(ansi.error());
  // "abc" needs *size to be at least 4 and leaves it at 3, as the zero is not counted on return.
  // Unlike deliver(), a buffer that is too small leaves *size unchanged.
  if (*size < ansi->size() + 1) return code(QZ_ERROR_MORE_DATA);
  std::memcpy(buffer, ansi->c_str(), ansi->size() + 1);
  *size = static_cast<DWORD>(ansi->size());
  return kSuccess;
}

LONG deliverValue(const detail::reg::Value& v, DWORD* type, BYTE* data, DWORD* size) {
  // The conversion comes first, so a value that cannot be shown as ANSI text leaves the caller's
  // type and size untouched.
  auto bytes = detail::reg::dataToApi(v.type, v.data);
  if (!bytes) return code(bytes.error());
  // The type is set even when deliver() then reports that the buffer is too small, so a size query
  // learns the type as well.
  if (type) *type = v.type;
  return deliver(*bytes, data, size);
}

}  // namespace

LONG regOpenKey(HKEY root, const char* subKey, DWORD access, HKEY* result) {
  if (!result) return code(QZ_ERROR_INVALID_PARAMETER);
  *result = nullptr;
  std::lock_guard lock(g_mutex);
  auto open = lookup(root);
  if (!open) return code(QZ_ERROR_INVALID_HANDLE);
  std::vector<std::string> rel;
  // The path is checked before the hive is read, so a malformed path gives its own error whether
  // or not the key exists.
  if (LONG rc = splitPath(subKey, &rel); rc != kSuccess) return rc;
  // The asked-for rights are only recorded here. openWith() compares them with what an operation
  // needs when the handle is used.
  OpenKey target{open->hive, open->path, access, false};
  target.path.insert(target.path.end(), rel.begin(), rel.end());
  LONG rc = detail::reg::readHive(open->hive, [&](const Key& hiveRoot) -> LONG {
    LONG r = kSuccess;
    // Checks the starting key first, so that a handle whose key is gone answers ERROR_KEY_DELETED
    // and not the ERROR_FILE_NOT_FOUND of a missing sub key.
    if (!resolve(hiveRoot, *open, &r)) return r;
    if (!detail::reg::walk(hiveRoot, target.path)) {
      // Opening a root itself again succeeds even before it exists.
      if (rel.empty() && open->predefined) return kSuccess;
      return code(QZ_ERROR_FILE_NOT_FOUND);
    }
    return kSuccess;
  });
  if (rc != kSuccess) return rc;
  // A handle made by opening a root with no sub key keeps the root's special treatment: it reads
  // as empty before the root exists.
  target.predefined = rel.empty() && open->predefined;
  *result = addHandle(std::move(target));
  return kSuccess;
}

LONG regCreateKey(HKEY root, const char* subKey, HKEY* result, DWORD* disposition) {
  if (!result) return code(QZ_ERROR_INVALID_PARAMETER);
  *result = nullptr;
  std::lock_guard lock(g_mutex);
  auto open = lookup(root);
  if (!open) return code(QZ_ERROR_INVALID_HANDLE);
  // The right is needed even when the sub key turns out to exist, because that is not known until
  // the hive has been read.
  if ((open->access & kKeyCreateSubKey) == 0) return code(QZ_ERROR_ACCESS_DENIED);
  std::vector<std::string> rel;
  if (LONG rc = splitPath(subKey, &rel); rc != kSuccess) return rc;
  OpenKey target{open->hive, open->path, kKeyAllAccess, false};
  target.path.insert(target.path.end(), rel.begin(), rel.end());
  bool created = false;
  // Finding or making the key happens within one changeHive() call, so under one hold of the
  // hive's lock. If the key was there already, *changed stays false and nothing is written.
  LONG rc = detail::reg::changeHive(open->hive, [&](Key& hiveRoot, bool* changed) -> LONG {
    LONG r = kSuccess;
    bool made = false;
    Key* base = resolveForChange(hiveRoot, *open, &r, &made);
    if (!base) return r;
    detail::reg::make(*base, rel, &created);
    *changed = created || made;
    return kSuccess;
  });
  // A failed write stops here, before the disposition is set and before a handle is added for a
  // key that was not stored.
  if (rc != kSuccess) return rc;
  if (disposition) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
  target.predefined = rel.empty() && open->predefined;
  *result = addHandle(std::move(target));
  return kSuccess;
}

LONG regCloseKey(HKEY key) {
  std::lock_guard lock(g_mutex);
  const auto value = reinterpret_cast<uintptr_t>(key);
  // The roots have no table entry, so the erase below would report them as invalid. Closing one
  // succeeds and does nothing.
  if (value >= 0x80000000u && value <= 0x80000002u) return kSuccess;
  // erase() returns how many entries it removed. Closing the same handle twice thus gives
  // ERROR_INVALID_HANDLE the second time.
  return g_handles.erase(value) ? kSuccess : code(QZ_ERROR_INVALID_HANDLE);
}

LONG regQueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return code(QZ_ERROR_INVALID_PARAMETER);
  std::lock_guard lock(g_mutex);
  LONG rc = kSuccess;
  auto open = openWith(key, kKeyQueryValue, &rc);
  if (!open) return rc;
  std::string n;
  if (rc = valueName(name, &n); rc != kSuccess) return rc;
  return readKey(*open, [&](const Key& k) -> LONG {
    const auto* v = k.findValue(n);
    if (!v) return code(QZ_ERROR_FILE_NOT_FOUND);
    return deliverValue(*v, type, data, size);
  });
}

LONG regSetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  // Null data with size 0 is accepted and stores an empty value.
  if (!data && size != 0) return code(QZ_ERROR_INVALID_PARAMETER);
  if (size > kMaxRegValueBytes) return code(QZ_ERROR_INVALID_PARAMETER);
  std::lock_guard lock(g_mutex);
  LONG rc = kSuccess;
  auto open = openWith(key, kKeySetValue, &rc);
  if (!open) return rc;
  std::string n;
  if (rc = valueName(name, &n); rc != kSuccess) return rc;
  // The conversion is done before changeHive(), so text that cannot be converted is refused
  // without taking the hive's lock.
  auto stored = detail::reg::dataFromApi(
      type, std::string_view(reinterpret_cast<const char*>(data), data ? size : 0));
  if (!stored) return code(stored.error());
  return detail::reg::changeHive(open->hive, [&](Key& root, bool* changed) -> LONG {
    LONG r = kSuccess;
    bool made = false;
    // In the line that sets *changed, setValue() must stay on the left of ||. With the flag first,
    // a newly made root would cut the expression short and the value would not be stored.
    Key* k = resolveForChange(root, *open, &r, &made);
    if (!k) return r;
    *changed = k->setValue(n, type, std::move(*stored)) || made;
    return kSuccess;
  });
}

LONG regEnumKey(HKEY key, DWORD index, char* name, DWORD* size) {
  std::lock_guard lock(g_mutex);
  LONG rc = kSuccess;
  auto open = openWith(key, kKeyEnumerateSubKeys, &rc);
  if (!open) return rc;
  return readKey(*open, [&](const Key& k) -> LONG {
    // The index is a position in the sorted list of subkeys, read anew on each call. Deleting the
    // key at index 0 moves the next one to 0, so a loop that deletes while it counts up would skip
    // keys.
    if (index >= k.subkeys().size()) return code(QZ_ERROR_NO_MORE_ITEMS);
    return deliverName(k.subkeys()[index]->name(), name, size);
  });
}

LONG regEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  if (data && !dataSize) return code(QZ_ERROR_INVALID_PARAMETER);
  std::lock_guard lock(g_mutex);
  LONG rc = kSuccess;
  auto open = openWith(key, kKeyQueryValue, &rc);
  if (!open) return rc;
  return readKey(*open, [&](const Key& k) -> LONG {
    if (index >= k.values().size()) return code(QZ_ERROR_NO_MORE_ITEMS);
    const auto& v = k.values()[index];
    // The name buffer is required, while type and data may be null. By the time the data is found
    // too large, *nameSize already holds the name's length without its zero, so a caller must set
    // it to the buffer's size again before each call.
    if (LONG nameRc = deliverName(v.name, name, nameSize); nameRc != kSuccess) return nameRc;
    return deliverValue(v, type, data, dataSize);
  });
}

LONG regDeleteValue(HKEY key, const char* name) {
  std::lock_guard lock(g_mutex);
  LONG rc = kSuccess;
  auto open = openWith(key, kKeySetValue, &rc);
  if (!open) return rc;
  std::string n;
  if (rc = valueName(name, &n); rc != kSuccess) return rc;
  return detail::reg::changeHive(open->hive, [&](Key& root, bool* changed) -> LONG {
    // Uses walk() and not resolveForChange(), so a root that does not exist yet is not created
    // just to find that it has no such value.
    Key* k = detail::reg::walk(root, open->path);
    if (!k) return code(open->predefined ? QZ_ERROR_FILE_NOT_FOUND : QZ_ERROR_KEY_DELETED);
    if (!k->removeValue(n)) return code(QZ_ERROR_FILE_NOT_FOUND);
    *changed = true;
    return kSuccess;
  });
}

namespace {

// Deletes key\subKey; with subkeys only when tree is set.
LONG deleteKey(HKEY key, const char* subKey, bool tree) {
  std::lock_guard lock(g_mutex);
  auto open = lookup(key);
  if (!open) return code(QZ_ERROR_INVALID_HANDLE);
  std::vector<std::string> rel;
  if (LONG rc = splitPath(subKey, &rel); rc != kSuccess) return rc;
  if (rel.empty() && !tree) return code(QZ_ERROR_INVALID_PARAMETER);
  return detail::reg::changeHive(open->hive, [&](Key& root, bool* changed) -> LONG {
    LONG r = kSuccess;
    // For a root not made yet this gives the shared empty key, so the search for a sub key below
    // ends in ERROR_FILE_NOT_FOUND.
    const Key* base = resolve(root, *open, &r);
    if (!base) return r;
    if (rel.empty()) {  // RegDeleteTree with no sub key: empty the key itself
      // Walks again because base may be the shared empty key, which must not be cleared. A root
      // that does not exist has nothing to empty and counts as success.
      Key* k = detail::reg::walk(root, open->path);
      if (!k) return kSuccess;
      *changed = !k->values().empty() || !k->subkeys().empty();
      // Must come after *changed is worked out, since the key is empty from here on. The key
      // itself stays, and handles to it remain usable.
      k->clear();
      return kSuccess;
    }
    // For A\B\C this is {A, B}. For a single name it is empty and the parent is the base key.
    std::vector<std::string> parentRel(rel.begin(), rel.end() - 1);
    Key* parent = detail::reg::walk(*base, parentRel);
    Key* target = parent ? parent->findChild(rel.back()) : nullptr;
    if (!target) return code(QZ_ERROR_FILE_NOT_FOUND);
    // regDeleteKey() arrives here with tree unset, so it can remove only a key without subkeys;
    // values do not stand in its way.
    if (!tree && !target->subkeys().empty()) return code(QZ_ERROR_ACCESS_DENIED);
    // The parent owns its subkeys, so this frees the whole branch and target must not be used
    // afterwards.
    parent->removeChild(rel.back());
    *changed = true;
    return kSuccess;
  });
}

}  // namespace

LONG regDeleteKey(HKEY key, const char* subKey) {
  // Without this a null path would mean the open key itself, which this call does not delete.
  if (!subKey || !*subKey) return code(QZ_ERROR_INVALID_PARAMETER);
  return deleteKey(key, subKey, false);
}

LONG regDeleteTree(HKEY key, const char* subKey) { return deleteKey(key, subKey, true); }

Result<std::string> regReadString(HKEY root, std::string_view subKey, std::string_view name) {
  HKEY key = nullptr;
  // A string_view need not end in a zero, and the calls below take zero-terminated strings.
  const std::string sub(subKey), n(name);
  if (LONG rc = regOpenKey(root, sub.c_str(), kKeyQueryValue, &key); rc != kSuccess)
    return Error{static_cast<DWORD>(rc)};
  DWORD type = 0, size = 0;
  // The first query asks only for type and size; the second fetches the bytes. Another process may
  // change the value in between, and if it has grown the second query fails with ERROR_MORE_DATA.
  LONG rc = regQueryValue(key, n.c_str(), &type, nullptr, &size);
  std::string out;
  if (rc == kSuccess && type != kRegSz && type != kRegExpandSz) rc = code(QZ_ERROR_INVALID_DATA);
  if (rc == kSuccess) {
    out.resize(size);
    rc = regQueryValue(key, n.c_str(), &type, reinterpret_cast<BYTE*>(out.data()), &size);
    // Cuts the buffer to what was delivered, in case the value became shorter between the two
    // queries.
    out.resize(size);
  }
  // Closed before the result is looked at, so that the error path does not leave the handle in the
  // table.
  regCloseKey(key);
  if (rc != kSuccess) return Error{static_cast<DWORD>(rc)};
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

Result<DWORD> regReadDword(HKEY root, std::string_view subKey, std::string_view name) {
  HKEY key = nullptr;
  const std::string sub(subKey), n(name);
  if (LONG rc = regOpenKey(root, sub.c_str(), kKeyQueryValue, &key); rc != kSuccess)
    return Error{static_cast<DWORD>(rc)};
  DWORD type = 0, value = 0, size = sizeof value;
  // The buffer is exactly 4 bytes. A longer value answers ERROR_MORE_DATA and a shorter one leaves
  // size below 4; both are reported below as ERROR_INVALID_DATA, like a wrong type.
  LONG rc = regQueryValue(key, n.c_str(), &type, reinterpret_cast<BYTE*>(&value), &size);
  regCloseKey(key);
  if (rc == code(QZ_ERROR_MORE_DATA) || (rc == kSuccess && (type != kRegDword || size != 4)))
    return Error{QZ_ERROR_INVALID_DATA};
  if (rc != kSuccess) return Error{static_cast<DWORD>(rc)};
  return value;
}

namespace {
Status writeValue(HKEY root, std::string_view subKey, std::string_view name, DWORD type,
                  const BYTE* data, DWORD size) {
  HKEY key = nullptr;
  const std::string sub(subKey), n(name);
  // Makes the key and its missing parents. This is a separate change from setting the value, so if
  // regSetValue() then fails, the new key remains.
  if (LONG rc = regCreateKey(root, sub.c_str(), &key); rc != kSuccess)
    return Error{static_cast<DWORD>(rc)};
  LONG rc = regSetValue(key, n.c_str(), type, data, size);
  regCloseKey(key);
  if (rc != kSuccess) return Error{static_cast<DWORD>(rc)};
  return Done{};
}
}  // namespace

Status regWriteString(HKEY root, std::string_view subKey, std::string_view name,
                      std::string_view value) {
  const std::string text(value);
  // The size counts the closing zero, as is usual for this type; dataFromApi() takes it off again
  // before storing.
  return writeValue(root, subKey, name, kRegSz, reinterpret_cast<const BYTE*>(text.c_str()),
                    static_cast<DWORD>(text.size() + 1));
}

Status regWriteDword(HKEY root, std::string_view subKey, std::string_view name, DWORD value) {
  return writeValue(root, subKey, name, kRegDword, reinterpret_cast<const BYTE*>(&value),
                    sizeof value);
}

Result<std::string> exportRegHive(RegHive hive) {
  std::lock_guard lock(g_mutex);
  auto root = detail::reg::loadHive(hive);
  if (!root) return Error{root.error()};
  // A hive without keys gives just the header line, which parses again as an empty hive.
  return formatRegText(detail::reg::toFileKeys(hive, **root));
}

Status importRegText(std::string_view text, std::string* error) {
  // The whole text is parsed before a hive is touched, so a syntax error on the last line leaves
  // both hives as they were. Removal lines are allowed here.
  RegFileParse parsed = parseRegText(text, true);
  if (!parsed.ok) {
    if (error) *error = parsed.error;
    return Error{QZ_ERROR_BADDB};
  }
  std::lock_guard lock(g_mutex);
  for (RegHive hive : {RegHive::LocalMachine, RegHive::CurrentUser}) {
    bool touches = false;
    // A hive that no key names is not locked or read. Keys given under HKEY_CLASSES_ROOT count as
    // LocalMachine, as the parser has already mapped them.
    for (const auto& k : parsed.keys) touches |= k.hive == hive;
    if (!touches) continue;
    LONG rc = detail::reg::changeHive(hive, [&](Key& root, bool* changed) -> LONG {
      *changed = detail::reg::apply(root, hive, parsed.keys);
      return kSuccess;
    });
    // Each hive is written on its own, LocalMachine first. If CurrentUser then fails, the changes
    // to LocalMachine stay in place.
    if (rc != kSuccess) return Error{static_cast<DWORD>(rc)};
  }
  return Done{};
}

}  // namespace qz::plat
