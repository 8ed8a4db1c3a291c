// The stand-in's settings: the environment variable "QZ_<Key>" (its name compared without
// regard to case) wins; otherwise the line of the stand-in configuration file "conf\QzvOutside.cfg"
// in the suite's installation folder (the path VRQZ_GetConfigFilePath gives for that name);
// otherwise the setting is absent and the caller's default applies.
//
// The file: one setting per line, the key, one or more blanks or tabs, then the value with the
// blanks around it removed. Lines whose first non-blank character is '#' or ';' are comments;
// blank lines and lines holding a key alone are skipped. Keys compare without regard to case
// (ASCII); when a key occurs twice the later line wins. A line may end in CR LF. Values are
// never secrets: the file is plain text readable by the suite's users.
//
// A file that breaks a limit (kMaxFileBytes, kMaxLines, kMaxLineBytes), holds a NUL or another
// control character than a tab, is not a regular file, or cannot be read is ignored as a whole:
// no setting comes from it, never a part of it.
//
// Ownership: values are returned by copy. The parsed file is kept and read again only when its
// path, identity (device and inode), size, or modification or change time differ, or when those
// had not yet settled when it was read (file times tick coarsely; see the environment variable
// QZ_FileSettleMilliseconds). An absent file is remembered with the identity of its folder, so
// that asking again costs one stat of the folder while nothing in it changes.
// Thread safety: every function may be called from several threads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/wintypes.h"

namespace qzv::core::settings {

inline constexpr std::string_view kFileName = "QzvOutside.cfg";
inline constexpr std::string_view kEnvironmentPrefix = "QZ_";
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxLines = 4096;
inline constexpr std::size_t kMaxLineBytes = 4096;  // a line without its end-of-line bytes

// Lower-case key -> value.
using Table = std::map<std::string, std::string>;

// The settings a file's text holds; nothing when the text breaks a limit or is not text.
QZ_EXPORT std::optional<Table> parse(std::string_view text);

// The file's Windows-form path.
QZ_EXPORT std::string filePath();

// The value the file gives the key, or nothing (no file, an ignored file, no such key).
QZ_EXPORT std::optional<std::string> fromFile(std::string_view key);

// The setting: the environment, else the file, else nothing.
QZ_EXPORT std::optional<std::string> value(std::string_view key);

}  // namespace qzv::core::settings
