// The file control's start-up log "StartInfo.log": one line per module start and end and per
// control object made and destroyed, in the user's log folder of the suite.
//
// Folder: on NT 6 systems "<profile>\AppData\LocalLow\Varentis\Qorvane\ActiveX\log" (each
// missing folder on the way is created), on earlier systems
// "<program files>\Varentis\Qorvane\ActiveX\log".
// Line: "%04d/%02d/%02d %02d:%02d:%02d PID (%d) (%s) %s\n" with the local date and time, the
// process id, the module name and the message (at most kLogMessageMax bytes; line
// breaks and NUL bytes in it become blanks so one message is one line). The file is opened for
// appending, written and closed for every line, under the module's log lock.
//
// Ownership: nothing is kept open. Return contract: writeStartInfo gives 0, or -1 when the file
// cannot be opened or written (the control goes on without its log).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace qz::filectl {

inline constexpr std::string_view kStartInfoLogName = "StartInfo.log";
inline constexpr std::string_view kLogModuleName = "QzvFileCLT";
inline constexpr std::size_t kLogMessageMax = 10239;

// The four messages the control writes.
inline constexpr std::string_view kLogAttach = "Control Attach";
inline constexpr std::string_view kLogDetach = "Control Detach";
inline constexpr std::string_view kLogConstructor = "Constructor";
inline constexpr std::string_view kLogDestructor = "Destructor";

// The log folder (created on NT 6 systems) and the file's Windows path.
std::string startInfoLogFolder();
std::string startInfoLogPath();

// The line for a message at a local time and process id.
std::string formatStartInfoLine(const std::tm& local, unsigned long pid, std::string_view message);

// Creates or opens the file for appending and closes it again (the module's start).
int prepareStartInfoLog();

// Appends one line with the current local time and this process's id.
int writeStartInfo(std::string_view message);

}  // namespace qz::filectl
