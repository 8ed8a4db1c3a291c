// Private-profile INI files ("conf\info.ini", "temp\info_temp.ini", "conf\CSMConn.tbl") with the
// behaviour of the Windows private-profile functions.
//
// Reading: "[section]" lines open sections, "key=value" lines inside them are entries, lines
// starting with ";" are comments, lines before the first section are ignored. Section and key
// names are compared without regard to (ASCII) case and without their surrounding blanks. The
// first section of a name is the only one read, and in it the first key of a name wins. Values
// lose their surrounding blanks, then one pair of matching surrounding quotes ("..." or '...').
//
// Buffers: every read answers what the caller's buffer of bufferSize bytes would hold, as a
// string whose size is the count the Windows call returns:
//   - a value is cut to bufferSize - 1 bytes (the terminating zero takes the last byte);
//   - a list (section names, key names, section text) is each entry followed by a zero byte, as
//     a double-zero list without its final zero; when the list and its final zero do not fit,
//     it is cut to bufferSize - 2 bytes (the cut entry then ends with the two zeros Windows
//     writes) and the count is bufferSize - 2.
// The system's callers use kProfileBufferSize. Reads never fail, as on Windows: a missing or
// unreadable file reads as empty, and lastError() says why (ERROR_FILE_NOT_FOUND, ...).
//
// Writing: only the affected line (or section) changes; every other byte of the file stays as
// it was, and new lines take the file's own line ending ("\r\n" for a new file). A missing file
// is created (its folder must exist). Writers in several processes are serialised by an
// exclusive lock on the sibling file "<name>.lock" (never on the file itself, which is replaced
// by renaming a temporary file over it), so readers always see a whole file and no update is
// lost. A read-only file (no owner write bit) is refused with ERROR_ACCESS_DENIED. Failures
// return the Windows code, also stored as the thread's last error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"

namespace qz::plat {

// The buffer size the system's callers give the list functions.
constexpr DWORD kProfileBufferSize = 1024;
// Largest INI file read or rewritten; a bigger one reads as empty (ERROR_FILE_TOO_LARGE).
constexpr uint64_t kProfileMaxFileBytes = 16u << 20;

// GetPrivateProfileStringA with a section and a key: the value, or defaultValue (without its
// trailing blanks) when the section, the key or the file is missing, or when the key's line has
// no "=". Cut to bufferSize - 1 bytes.
std::string readProfileString(std::string_view file, std::string_view section,
                              std::string_view key, std::string_view defaultValue,
                              DWORD bufferSize);

// GetPrivateProfileStringA with a null key: the key names of the section (lines with "=").
std::string readProfileKeyNames(std::string_view file, std::string_view section,
                                DWORD bufferSize);

// GetPrivateProfileSectionNamesA: the names of all sections in file order (duplicates too).
std::string readProfileSectionNames(std::string_view file, DWORD bufferSize);

// GetPrivateProfileSectionA: the section's entries as "key=value" (names and values trimmed,
// quotes kept), without comments and empty lines.
std::string readProfileSection(std::string_view file, std::string_view section,
                               DWORD bufferSize);

// GetPrivateProfileIntA: the value read as an integer: blanks, an optional sign, then the
// leading digits (decimal, or hexadecimal after "0x"); a value without digits reads 0; a
// missing key gives defaultValue. A negative number comes back as its unsigned form.
UINT readProfileInt(std::string_view file, std::string_view section, std::string_view key,
                    int defaultValue);

// WritePrivateProfileStringA: sets key=value in the first section of that name (appended to
// the file when there is none, added after the section's last entry when the key is new).
// No value: deletes the key's line. No key: deletes every section of that name.
Status writeProfileString(std::string_view file, std::string_view section,
                          std::optional<std::string_view> key,
                          std::optional<std::string_view> value);

// WritePrivateProfileSectionA: replaces the whole content of the first section of that name by
// the entries of a double-zero list ("k1=v1\0k2=v2\0", the final zero optional), written as
// given; appends the section when there is none. No text: deletes every section of that name.
Status writeProfileSection(std::string_view file, std::string_view section,
                           std::optional<std::string_view> entries);

// The entries of a double-zero list, up to its first empty entry.
std::vector<std::string> splitZeroList(std::string_view list);

}  // namespace qz::plat
