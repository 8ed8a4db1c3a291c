// Published window records: how windows of one process are seen by the others.
//
// Each published window has one record file "w-<handle as 16 hex digits>" in
// $QZ_RUNTIME_DIR/windows (mode 0700), written to a temporary name and renamed over, so a reader
// sees a whole record or none. A record names its process and that process's start time; a
// reader ignores, and removes, records whose process has ended (or whose pid now belongs to
// another process). Internal to the platform library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat::detail {

struct PublishedWindow {
  HWND handle = nullptr;
  std::string className;
  std::string title;
  HWND parent = nullptr;
  HWND owner = nullptr;
  bool visible = false;
  int controlId = 0;
  pid_t pid = 0;
  DWORD threadId = 0;
  uint64_t startTime = 0;  // of the process, in clock ticks after boot
};

// The process a handle belongs to ((pid << 24) | sequence) and its creation sequence.
pid_t processOfHandle(HWND window);
uint64_t sequenceOfHandle(HWND window);
// True for a handle of a window made by this process.
bool isOwnHandle(HWND window);

// $QZ_RUNTIME_DIR/windows, created (0700, owned by this user) when `create` is set.
Result<std::string> windowsFolder(bool create);

// The start time of this process (cached; re-read after a fork).
uint64_t ownStartTime();

// Writes (or replaces) the record. Failures are not fatal to the window: it simply cannot be
// found from other processes; they are reported once to the debug output.
void publishWindow(const PublishedWindow& record);
void unpublishWindow(HWND window);

// The record of a window of another process, when that process is alive.
std::optional<PublishedWindow> readPublishedWindow(HWND window);

// Every live record of other processes, ordered by pid, then creation sequence. Stale records
// (and endpoint sockets of processes that no longer exist) are removed on the way.
std::vector<PublishedWindow> otherProcessesWindows();

// Removes every record of this process (process end).
void unpublishAllOwn();

// Text form of a record, for the file (exposed for tests of the escaping).
std::string encodeRecord(const PublishedWindow& record);
std::optional<PublishedWindow> decodeRecord(const std::string& text);

}  // namespace qz::plat::detail
