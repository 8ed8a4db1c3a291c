// Rebrow as a program: start-up, the hidden window with its watch timer, and the end.
//
// Start-up, in order: the table mutex and the restart mutex (either one failing ends the program
// with -1); the window title and class from the string resources 103 and 109; a window of that
// class and title that exists already ends this instance with 0; the hidden window, whose
// creation starts the server (the creation fails when it cannot) and the timer 4104 (15 seconds).
//
// Every tick: when the end flag is set and no connection is open, the window is destroyed
// and the program ends; otherwise a watch pass runs on a thread of its own (one at a time).
// A tab recorded by a restart clears the end flag, a watch pass that saw no tab sets it again, so
// the program ends at the first tick when no restart came, and one or two ticks after its last
// tab went away.
//
// The end: the loop ends with the window; the mutexes are closed, the server stops and the watch
// thread is joined. The exit code is 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qz/plat/wintypes.h"

namespace qz::rebrow {

// String resources.
inline constexpr int kIdsTitle = 103;  // the window title, "Rebrow"
inline constexpr int kIdsClass = 109;  // the window class, "REBROW" (also its menu resource)
inline constexpr std::size_t kMaxLoadString = 100;  // the buffer LoadString fills

inline constexpr UINT_PTR kWatchTimerId = 4104;

// The bind failure's message box.
inline constexpr std::string_view kBindFailureCaption = "Rebrow Error";
inline constexpr std::string_view kBindFailureText =
    "Rebrow 의 소켓서버가 지정된 포트에 bind 하지 못하거나\n\n"
    "서비스시에 필요한 자원이 부족하여 종료합니다.";

// LoadString on the program's string table: the text, or empty for an unknown id.
std::string loadString(int id);

int runRebrow();

}  // namespace qz::rebrow
