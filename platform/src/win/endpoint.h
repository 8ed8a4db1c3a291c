// The endpoint: how messages reach windows of another process.
//
// A process that publishes a window runs one endpoint thread on
// $QZ_RUNTIME_DIR/windows/proc-<pid>.sock (AF_UNIX stream, mode 0600). Each request is one
// connection: a fixed header (magic "QZW1", kind, window, message, wParam, lParam, copy-data kind
// and size, the sender's timeout), then the copy-data bytes; the reply is a status (a Windows
// error code, 0 for success), the result and optional bytes. The peer's uid comes from
// SO_PEERCRED: the same user may send anything; uid 0 only WM_DESTROY and WM_CLOSE. Internal to
// the platform library.
#pragma once

#include <chrono>
#include <string>

#include "qz/plat/message.h"
#include "qz/plat/result.h"

namespace qz::plat::detail {

// Starts the endpoint of this process when it does not run yet (again in a forked child).
void ensureEndpoint();

// postMessage / sendMessageWithTimeout to a window of another process.
Status postToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
Result<LRESULT> sendToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                   std::chrono::milliseconds timeout);

// The paint log text of a window of another process (paint.h).
Result<std::string> paintLogOfOtherProcess(HWND window);

// The paint log of a window of this process as text, for the endpoint (paint.cpp).
Result<std::string> ownPaintLogText(HWND window);

}  // namespace qz::plat::detail
