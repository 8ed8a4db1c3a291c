// The suite's installation folder and per-user work folder, in Windows form.
//
// The installation folder is "\Varentis\Qorvane\ActiveX\" below a program-files base folder, which
// two rules give:
//   - Shell: the program-files folder the system reports (what the utility library uses for the
//     configuration file, the port table and the cipher modules);
//   - Environment: the "ProgramFiles" variable; when it is not set, the drive part of the system
//     directory (the text before its first "\") followed by "\Program Files".
// On NT 6 systems per-user work files live in "<profile>\AppData\LocalLow\Varentis\Qorvane\ActiveX\".
#pragma once

#include <string>
#include <string_view>

namespace qz::common {

inline constexpr std::string_view kSuiteFolder = "\\Varentis\\Qorvane\\ActiveX\\";
inline constexpr std::string_view kConfFolder = "conf";
inline constexpr std::string_view kLogFolder = "log";
inline constexpr std::string_view kTempFolder = "temp";
inline constexpr std::string_view kDownloadFolder = "Download\\default";

enum class ProgramFilesRule { Shell, Environment };

// The program-files base folder, without a trailing backslash.
std::string programFilesBase(ProgramFilesRule rule);

// Base + "\Varentis\Qorvane\ActiveX\" (with the trailing backslash).
std::string installFolder(ProgramFilesRule rule);

// A file or subfolder of the installation folder: installFolder(rule) + name.
std::string installPath(ProgramFilesRule rule, std::string_view name);

// "<profile>\AppData\LocalLow" (no trailing backslash).
std::string localLowFolder();

// "<profile>\AppData\LocalLow\Varentis\Qorvane\ActiveX\" (with the trailing backslash).
std::string perUserFolder();

// Creates, one level at a time and ignoring failures, "<LocalLow>\Varentis",
// "...\Varentis\Qorvane", "...\Qorvane\ActiveX" and, when subfolder is not empty,
// "...\ActiveX\<subfolder>"; returns perUserFolder() + subfolder.
std::string ensurePerUserFolder(std::string_view subfolder);

}  // namespace qz::common
