// The file control's reading of the suite's configuration file "conf\Sesmond.cfg" (in the
// suite's folder): the keys "Lang" (the language of a new control object) and "LogLevel" (kept
// by the module; no output depends on it).
//
// Reading: lines of at most kConfigLineMax bytes (a longer line is read as several), carriage
// returns and line feeds at the end removed, tabs turned into blanks; a line that begins with a
// key and one blank carries that key's value, a decimal number (leading blanks skipped, reading
// stops at the first other character). A later line of a key wins.
//
// Ownership: plain values. Return contract: readControlConfig gives 0, or -1 when the file cannot
// be opened (the record then holds no keys).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz::filectl {

inline constexpr std::string_view kConfigFile = "conf\\Sesmond.cfg";
inline constexpr std::size_t kConfigLineMax = 511;
inline constexpr std::size_t kConfigPathMax = 4095;

inline constexpr std::string_view kKeyLang = "Lang";
inline constexpr std::string_view kKeyLogLevel = "LogLevel";

// "Lang" values.
inline constexpr int kLangKorean = 1;
inline constexpr int kLangEnglish = 2;

// "LogLevel" of a run without a configuration file.
inline constexpr int kLogLevelWithoutFile = -1;

struct ControlConfig {
  std::optional<int> lang;
  std::optional<int> logLevel;
};

// The configuration file's Windows path: the suite's folder (program files as the system
// reports it) + kConfigFile.
std::string controlConfigPath();

// Reads the two keys from the file at path (Windows form).
int readControlConfig(std::string_view path, ControlConfig& config);

// The language of a new control object: "Lang" 1 -> 1042, 2 -> 1033, anything else (or no file)
// -> the system's default language.
int configuredLanguage(const ControlConfig& config);
int configuredLanguage();  // from the file at controlConfigPath()

// "LogLevel" from the file: its value, 0 when the file lacks it, kLogLevelWithoutFile without a
// file.
int configuredLogLevel();

}  // namespace qz::filectl
