// The registry's inside (not part of the platform API): the key tree of one hive, its loading
// from and storing to the hive file under the hive's lock, and the text conversions between the
// API's ANSI form and the file's form. See qz/plat/registry.h for the behaviour.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/registry.h"

namespace qz::plat::detail::reg {

// Orders names as Windows sorts subkeys: bytes with ASCII letters folded to upper case.
int compareNames(std::string_view a, std::string_view b);
bool sameName(std::string_view a, std::string_view b);

struct Value {
  std::string name;  // UTF-8, "" = default value
  DWORD type = kRegNone;
  std::string data;  // file form: see RegFileValue
};

class Key {
 public:
  explicit Key(std::string name = {}) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::vector<Value>& values() const { return values_; }
  const std::vector<std::unique_ptr<Key>>& subkeys() const { return subkeys_; }

  Key* findChild(std::string_view name) const;
  // The child of that name, created (in sorted place) when missing.
  Key& child(std::string_view name, bool* created = nullptr);
  bool removeChild(std::string_view name);
  void clear();

  const Value* findValue(std::string_view name) const;
  // False when the value was already exactly so.
  bool setValue(std::string_view name, DWORD type, std::string data);
  bool removeValue(std::string_view name);

 private:
  std::string name_;
  std::vector<Value> values_;
  std::vector<std::unique_ptr<Key>> subkeys_;
};

// The key at path below root, or null.
Key* walk(const Key& root, const std::vector<std::string>& path);
// The key at path below root, creating every missing key; created says whether the last was new.
Key& make(Key& root, const std::vector<std::string>& path, bool* created = nullptr);

// Applies parsed keys of one hive to its tree (removals, creations, values). True when anything
// changed.
bool apply(Key& root, RegHive hive, const std::vector<RegFileKey>& keys);

// The tree as file keys, depth first in enumeration order; the root only when it holds values.
std::vector<RegFileKey> toFileKeys(RegHive hive, const Key& root);

// Reads the hive (a missing one is empty; ERROR_BADDB when it does not parse).
Result<std::unique_ptr<Key>> loadHive(RegHive hive);
// Reads the hive with a snapshot read and lets read() look at it.
LONG readHive(RegHive hive, const std::function<LONG(const Key&)>& read);
// Takes the hive's lock, reads it, lets change() edit it (setting *changed), and writes it back
// when it changed and change() answered ERROR_SUCCESS.
LONG changeHive(RegHive hive, const std::function<LONG(Key&, bool* changed)>& change);

// Name of a root in the file form ("HKEY_LOCAL_MACHINE").
std::string_view rootName(RegHive hive);

// Text conversions between the API (ANSI bytes as a caller gives them) and the file form.
Result<std::string> dataFromApi(DWORD type, std::string_view bytes);
Result<std::string> dataToApi(DWORD type, std::string_view stored);
// UTF-16LE bytes of UTF-8 text and back.
std::string utf8ToUtf16Le(std::string_view utf8);
std::string utf16LeToUtf8(std::string_view bytes);

}  // namespace qz::plat::detail::reg
