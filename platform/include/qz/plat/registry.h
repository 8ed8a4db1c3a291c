// The registry: keys and values in text hives, with the behaviour the system's callers observe of
// RegOpenKeyExA, RegCreateKeyExA, RegQueryValueExA, RegSetValueExA, RegEnumKeyExA, RegEnumValueA,
// RegDeleteValueA, RegDeleteKeyA, RegDeleteTreeA and RegCloseKey.
//
// Hives: HKEY_LOCAL_MACHINE is `$QZ_ROOT/registry/HKLM.reg`, HKEY_CURRENT_USER is
// `$QZ_ROOT/registry/HKCU-<login>.reg`; HKEY_CLASSES_ROOT is a view of HKLM\SOFTWARE\Classes (both
// names reach the same key). The folder is created 0700; a folder of another owner is refused
// (ERROR_ACCESS_DENIED). A missing hive is an empty one. The file form is the ".reg" export
// subset (see formatRegText), UTF-8 in the file; names and string data are ANSI (the system code
// page, codepage.h) at this API, as the A-functions take them.
//
// Names: key and value names compare without the case of ASCII letters and keep the case they
// were created with. Subkeys enumerate in that order (upper-case folding, as Windows sorts),
// values in the order they were first set. A key name is 1..kMaxRegKeyNameChars bytes without
// backslash, CR, LF; a value name at most kMaxRegValueNameChars without CR, LF; "" or a null name
// is the key's default value.
//
// Types: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (text, converted between ANSI and the file), REG_DWORD,
// REG_BINARY and any other type number as bytes. REG_SZ is stored up to its terminating zero(s)
// and read back with exactly one; a REG_DWORD of another size than 4 is kept as bytes.
//
// Changes: every change takes an exclusive flock on the sibling file "<hive>.reg.lock" (bounded
// by the platform's file-lock timeout, ERROR_SHARING_VIOLATION after it), reads the current
// hive, applies the change, writes a temporary file and renames it over the hive; readers read
// the file as one snapshot. So writers in several processes lose nothing and readers see whole
// hives. Every descriptor is close-on-exec.
//
// Handles: process-wide and thread-safe; every call checks its handle (ERROR_INVALID_HANDLE for
// an unknown or closed one). An open key names its path: once the key is deleted its operations
// fail with ERROR_KEY_DELETED (a key re-created at the same path is reached again). The
// predefined roots need no open and ignore regCloseKey.
//
// Return contract: the Windows codes as LONG (ERROR_SUCCESS 0, ERROR_FILE_NOT_FOUND 2,
// ERROR_ACCESS_DENIED 5, ERROR_INVALID_HANDLE 6, ERROR_INVALID_PARAMETER 87, ERROR_MORE_DATA 234,
// ERROR_NO_MORE_ITEMS 259, ERROR_BADDB 1009 for a hive file that does not parse, ...). The
// registry functions, like Windows', do not set the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// The predefined roots (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE).
inline const HKEY kHkeyClassesRoot = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline const HKEY kHkeyCurrentUser = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline const HKEY kHkeyLocalMachine = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

// Value types.
inline constexpr DWORD kRegNone = 0;       // REG_NONE
inline constexpr DWORD kRegSz = 1;         // REG_SZ
inline constexpr DWORD kRegExpandSz = 2;   // REG_EXPAND_SZ
inline constexpr DWORD kRegBinary = 3;     // REG_BINARY
inline constexpr DWORD kRegDword = 4;      // REG_DWORD
inline constexpr DWORD kRegMultiSz = 7;    // REG_MULTI_SZ

// Access rights of an opened key (the ones checked here).
inline constexpr DWORD kKeyQueryValue = 0x0001;       // KEY_QUERY_VALUE
inline constexpr DWORD kKeySetValue = 0x0002;         // KEY_SET_VALUE
inline constexpr DWORD kKeyCreateSubKey = 0x0004;     // KEY_CREATE_SUB_KEY
inline constexpr DWORD kKeyEnumerateSubKeys = 0x0008; // KEY_ENUMERATE_SUB_KEYS
inline constexpr DWORD kKeyRead = 0x20019;            // KEY_READ
inline constexpr DWORD kKeyWrite = 0x20006;           // KEY_WRITE
inline constexpr DWORD kKeyAllAccess = 0xF003F;       // KEY_ALL_ACCESS
inline constexpr DWORD kDelete = 0x10000;             // DELETE

// regCreateKey dispositions.
inline constexpr DWORD kRegCreatedNewKey = 1;      // REG_CREATED_NEW_KEY
inline constexpr DWORD kRegOpenedExistingKey = 2;  // REG_OPENED_EXISTING_KEY

// Limits (bytes).
inline constexpr std::size_t kMaxRegKeyNameChars = 255;
inline constexpr std::size_t kMaxRegValueNameChars = 16383;
inline constexpr std::size_t kMaxRegKeyDepth = 512;
inline constexpr std::size_t kMaxRegValueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxRegHiveBytes = std::size_t{64} << 20;

// RegOpenKeyExA: opens root\subKey (null or "" opens root itself again). ERROR_FILE_NOT_FOUND
// when a key on the path is missing, ERROR_BAD_PATHNAME for a path with an empty component.
LONG regOpenKey(HKEY root, const char* subKey, DWORD access, HKEY* result);

// RegCreateKeyExA (REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS): opens root\subKey, creating every
// missing key on the path; disposition (optional) says which.
LONG regCreateKey(HKEY root, const char* subKey, HKEY* result, DWORD* disposition = nullptr);

// RegCloseKey.
LONG regCloseKey(HKEY key);

// RegQueryValueExA: type and data of a value. With data null, *size becomes the size the value
// needs; with a buffer of *size bytes that is too small, ERROR_MORE_DATA and the needed size in
// *size (and the type); otherwise the data and its size. Text types come with their zero(s).
LONG regQueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);

// RegSetValueExA: sets (or replaces) a value; size bytes of data (data may be null for size 0).
LONG regSetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);

// RegEnumKeyExA: the index-th subkey's name into a buffer of *size bytes; *size becomes its
// length without the zero. ERROR_MORE_DATA when it does not fit, ERROR_NO_MORE_ITEMS past the end.
LONG regEnumKey(HKEY key, DWORD index, char* name, DWORD* size);

// RegEnumValueA: the index-th value's name (buffer of *nameSize bytes, *nameSize becomes its
// length), type and data (with regQueryValue's buffer rules). ERROR_NO_MORE_ITEMS past the end.
LONG regEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize);

// RegDeleteValueA.
LONG regDeleteValue(HKEY key, const char* name);

// RegDeleteKeyA: deletes key\subKey (subKey not empty); ERROR_ACCESS_DENIED when it has subkeys.
LONG regDeleteKey(HKEY key, const char* subKey);

// RegDeleteTreeA: deletes key\subKey with everything below it; with a null subKey, every value
// and subkey of key itself (the key stays).
LONG regDeleteTree(HKEY key, const char* subKey);

// Conveniences: a REG_SZ/REG_EXPAND_SZ value as text without its zero, a REG_DWORD value.
// ERROR_FILE_NOT_FOUND when the key or value is missing, ERROR_INVALID_DATA for another type.
Result<std::string> regReadString(HKEY root, std::string_view subKey, std::string_view name);
Result<DWORD> regReadDword(HKEY root, std::string_view subKey, std::string_view name);
// Creates the key when needed and sets a REG_SZ / REG_DWORD value.
Status regWriteString(HKEY root, std::string_view subKey, std::string_view name,
                      std::string_view value);
Status regWriteDword(HKEY root, std::string_view subKey, std::string_view name, DWORD value);

// ---- The file form ---------------------------------------------------------------------------
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   @="default text"
//   "Text"="C:\\Folder \"quoted\""
//   "Count"=dword:0000002a
//   "Bytes"=hex:01,02,ff
//   "Path"=hex(2):25,00,00,00        (any other type: hex(<type in hex>):, UTF-16LE for 1, 2, 7)
//
// Key lines name HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER or HKEY_CLASSES_ROOT (the last read as
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes); a key line creates the keys on its path. Blank lines and
// lines starting with ";" are skipped; a hex list may go on over lines that end with "\". An
// import may also hold removals: "[-HKEY_...\Key]" deletes a key with everything below it,
// "Name"=- deletes a value. Text is UTF-8; an optional UTF-8 byte-order mark is skipped. Strings
// whose text holds CR, LF or a zero are written as hex(1):.

enum class RegHive { LocalMachine, CurrentUser };

// One value as the file holds it: REG_SZ as UTF-8 text without a zero, every other type as its
// bytes (REG_EXPAND_SZ and REG_MULTI_SZ as UTF-16LE).
struct RegFileValue {
  std::string name;  // "" = default value
  DWORD type = kRegNone;
  std::string data;
  bool remove = false;  // "Name"=-
};

struct RegFileKey {
  RegHive hive = RegHive::LocalMachine;
  std::vector<std::string> path;  // names below the hive's root, UTF-8
  bool remove = false;            // [-...]
  std::vector<RegFileValue> values;
};

struct RegFileParse {
  bool ok = false;
  std::size_t errorLine = 0;  // 1-based line of the first error
  std::string error;          // "line N: what"
  std::vector<RegFileKey> keys;
};

// Parses the file form strictly (every line checked, the first error stops). Removals are
// accepted only with allowRemovals (imports); a hive file never holds them.
RegFileParse parseRegText(std::string_view text, bool allowRemovals);

// Writes keys in the file form (header line, then one block per key).
std::string formatRegText(const std::vector<RegFileKey>& keys);

// The current content of a hive in the file form (every key, depth first, in enumeration order).
Result<std::string> exportRegHive(RegHive hive);

// Merges the file form into the hives (one locked change per hive touched). A text that does not
// parse changes nothing: ERROR_BADDB with the parse error in *error.
Status importRegText(std::string_view text, std::string* error = nullptr);

// The host path of a hive file.
Result<std::string> regHiveHostPath(RegHive hive);

}  // namespace qz::plat
