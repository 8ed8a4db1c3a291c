// The restart service: what one connection asks for and what Rebrow remembers.
//
// serveConnection reads the command line and, for a restart command, the request lines, then
// answers as the protocol says (qz/rebrow/request.h). A restart request:
//   1. its lines up to "WARNING" (kErrBadRequest for another key, kErrIncomplete when the
//      stream ends first; an empty "PID"/"TID" or an unacceptable address is kErrBadRequest);
//   2. the restart mutex, held to the end of the request on every path (one launch at a time);
//   3. a requester thread in the recent list: kErrRecentRequester;
//   4. a requester that is a recorded tab: "OK\nRESTART=FALSE\n";
//   5. "WARNING=YES": "OK\nRESTART=TRUE\n" is proposed and one answer line is read, bounded by
//      the confirmation timeout: "STOP" ends with "OK\n", "CONTINUE" goes on, anything else is
//      kErrBadRequest, no line kErrIncomplete;
//   6. the requester's thread into the recent list, the browser started (kErrBrowserNotStarted);
//   7. the waits for the browser and its first child to be idle;
//   8. the tab search (kErrTabNotFound);
//   9. the tab recorded in the tab table (kErrTabTableFull), the end flag cleared, and
//      "OK\nRESTART=TRUE\n".
// After the final reply one closing line is read, then the connection closes. A command line that
// is empty or names no command is answered and closed at once.
//
// The service counts the connections it is serving; the program does not end while any is under
// way. The watch pass (watchPass) drops tabs that are gone and sets the end flag when it saw no
// tab at all.
//
// Locks: the table mutex ("MUTEX_QORVANE_IE_CONTROLER") guards the tab table and the found tab,
// the restart mutex ("MUTEX_QORVANE_REBROW_CONTROLER") serialises restarts and guards the recent
// list. Both are named mutexes the program owns; each wait on them is bounded. An in-process lock
// is taken inside the table mutex as well, so the memory is guarded even when a wait on the named
// mutex gave up.
//
// Ownership: the service refers to the two mutexes, which outlive it. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qz/plat/named_mutex.h"
#include "qz/plat/socket.h"
#include "qz/rebrow/browser.h"
#include "qz/rebrow/request.h"
#include "qz/rebrow/settings.h"
#include "qz/rebrow/tables.h"

namespace qz::rebrow {

inline constexpr std::string_view kTableMutexName = "MUTEX_QORVANE_IE_CONTROLER";
inline constexpr std::string_view kRestartMutexName = "MUTEX_QORVANE_REBROW_CONTROLER";

class RestartService {
 public:
  RestartService(Settings settings, qz::plat::NamedMutex& tableMutex,
                 qz::plat::NamedMutex& restartMutex);

  // Serves one accepted connection to its end (the caller closes the socket).
  void serveConnection(qz::plat::Socket& connection);

  // Connections under way: the program must not end while this is above zero.
  int busy() const { return busy_.load(); }
  // The end flag: true when the program may end (no tab was recorded, or the last watch pass
  // found the table empty).
  bool mayEnd() const { return mayEnd_.load(); }

  // One watch pass over the tab table.
  void watchPass();

  // For tests: a copy of the tables.
  std::vector<std::string> tabEntries();
  std::vector<std::string> recentEntries();

  const Settings& settings() const { return settings_; }

 private:
  class TableLock;
  class BusyMark;
  // Steps 2-9; returns the final reply.
  std::string restart(qz::plat::Socket& connection, Command command, const RestartRequest& req);
  std::string launchAndRecord(Command command, const RestartRequest& req);

  Settings settings_;
  qz::plat::NamedMutex& tableMutex_;
  qz::plat::NamedMutex& restartMutex_;
  std::mutex tableMemory_;    // with the table mutex: tabs_ and found_
  std::mutex recentMemory_;   // with the restart mutex: recent_
  TabTable tabs_;
  TabIds found_;
  RecentList recent_;
  std::atomic<int> busy_{0};
  std::atomic<bool> mayEnd_{true};
};

}  // namespace qz::rebrow
