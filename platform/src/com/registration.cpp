// Self-registration from a module's registration table, and the module path a module registers;
// see qz/plat/com/activation.h.
#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "qz/plat/codepage.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/path.h"
#include "qz/plat/registry.h"

namespace qz::plat::com {
namespace {

constexpr std::string_view kModuleToken = "%MODULE%";
// HKEY_CLASSES_ROOT is written where it lives: HKLM\SOFTWARE\Classes.
constexpr std::string_view kClassesKey = "SOFTWARE\\Classes";

// An open key, closed when it goes.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (key_ != nullptr) regCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string substitute(std::string_view text, std::string_view modulePath) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(kModuleToken, pos);
    out.append(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(modulePath);
    pos = hit + kModuleToken.size();
  }
}

// The root handle and the full sub-key path of a row.
std::pair<HKEY, std::string> rowKey(const RegistrationEntry& row, std::string_view modulePath) {
  std::string path = substitute(row.path, modulePath);
  switch (row.root) {
    case RegRoot::ClassesRoot:
      return {kHkeyLocalMachine, std::string(kClassesKey) + "\\" + path};
    case RegRoot::LocalMachine:
      return {kHkeyLocalMachine, path};
    case RegRoot::CurrentUser:
      return {kHkeyCurrentUser, path};
  }
  return {kHkeyLocalMachine, path};
}

bool writeRow(const RegistrationEntry& row, std::string_view modulePath) {
  if (row.path.empty()) return false;
  auto [root, path] = rowKey(row, modulePath);
  KeyHandle key;
  if (regCreateKey(root, path.c_str(), key.out()) != QZ_ERROR_SUCCESS) return false;
  if (row.keyOnly) return true;
  const std::string name(row.valueName);
  if (row.type == kRegSz) {
    const std::string data = substitute(row.data, modulePath);
    return regSetValue(key.get(), name.c_str(), kRegSz, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1)) == QZ_ERROR_SUCCESS;
  }
  if (row.type == kRegDword) {
    DWORD value = 0;
    const char* first = row.data.data();
    const char* last = first + row.data.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || row.data.empty()) return false;
    return regSetValue(key.get(), name.c_str(), kRegDword, reinterpret_cast<const BYTE*>(&value),
                       sizeof value) == QZ_ERROR_SUCCESS;
  }
  return false;  // the tables hold text and numbers only
}

}  // namespace

HRESULT registerServer(std::span<const RegistrationEntry> table, std::string_view modulePath) {
  // Rows hold ANSI text, as the registry's A-functions take it; the path comes in as UTF-8.
  auto ansiPath = utf8ToAnsi(modulePath);
  if (!ansiPath) return kSELFREG_E_CLASS;
  for (const RegistrationEntry& row : table) {
    if (!writeRow(row, *ansiPath)) return kSELFREG_E_CLASS;
  }
  return kS_OK;
}

HRESULT unregisterServer(std::span<const RegistrationEntry> table, std::string_view modulePath) {
  auto ansiPath = utf8ToAnsi(modulePath);
  if (!ansiPath) return kSELFREG_E_CLASS;
  for (const RegistrationEntry& row : table) {
    if (!row.removeOnUnregister || row.path.empty()) continue;
    auto [root, path] = rowKey(row, *ansiPath);
    const LONG rc = regDeleteTree(root, path.c_str());
    if (rc != QZ_ERROR_SUCCESS && rc != QZ_ERROR_FILE_NOT_FOUND) return kSELFREG_E_CLASS;
  }
  return kS_OK;
}

Result<std::string> modulePathOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return Error{QZ_ERROR_MOD_NOT_FOUND};
  std::unique_ptr<char, void (*)(void*)> real(::realpath(info.dli_fname, nullptr), std::free);
  if (!real) return Error{QZ_ERROR_MOD_NOT_FOUND};
  return toWindowsPath(real.get());
}

}  // namespace qz::plat::com
