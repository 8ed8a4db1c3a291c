// The command protocol of Sesmond: one command per connection, its request lines and its reply.
//
// serveConnection is `session_proc` after the peer check: read the command line ("ERROR\n-100\n"
// when none), find it in the command table (compared exactly; "ERROR\n-104\n" when none), run its
// handler, then read the client's closing line and close. PROCESSDIE closes the connection itself
// right after its "OK\n" and then runs the process-death procedure on this thread.
//
// Error codes: -100 no command line, -101 a wrong key (or no "="), an encoded session value that
// does not decode, -102 no established session for the value, -104 not a command, -905 the
// request ended where a line was required, -906 a key SETSESSIONINFO or SENDMESSAGE does not know
// (or more field lines than kMaxSetSessionInfoLines / kMaxSendMessageLines).
//
// Ownership: the context refers to state that outlives every connection (the program's or a
// test's). Handlers never keep a reference to the connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "qz/plat/socket.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/process_death.h"
#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

inline constexpr int kErrorNoCommand = -100;
inline constexpr int kErrorBadKey = -101;
inline constexpr int kErrorNoSession = -102;
inline constexpr int kErrorUnknownCommand = -104;
inline constexpr int kErrorRequestEnded = -905;
inline constexpr int kErrorUnknownField = -906;

// Longest shared random text and value of a CSMINVISIBLE "PID" line.
inline constexpr std::size_t kSharedRandomMax = 39;
inline constexpr std::size_t kSharedRandomBytes = 16;
inline constexpr std::size_t kInvisiblePidMax = 31;
// SETSESSIONINFO's "SID" value.
inline constexpr std::size_t kSetSidMax = 64;
// Field lines one request may carry before its last one (a real request has at most twelve
// and three): one more is answered "ERROR\n-906\n", as a line the command does not take.
inline constexpr std::size_t kMaxSetSessionInfoLines = 256;
inline constexpr std::size_t kMaxSendMessageLines = 256;

// The process-wide text of REQUESTRANDOM: the plain key text of 16 random bytes.
class SharedRandom {
 public:
  // Draws new bytes; the old text stays when no bytes or no text can be made. The text.
  std::string renew();
  std::string current() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class SecureConnect;

struct CommandContext {
  SessionTable& table;
  MainLink& main;
  ProcessWatch& watch;
  SharedRandom& random;
  std::atomic<int>& visibleCounter;  // CSMVISIBLE not yet matched by CSMINVISIBLE
  bool screenLockAbsent = true;
  // Told the outcome of every process-death procedure a PROCESSDIE ran (tests watch it).
  std::function<void(const ProcessDeathNotice&, DeathOutcome)> onProcessDeath;
  // The secure connect; without it every connect is answered "ERROR\n-140\n".
  SecureConnect* secureConnect = nullptr;
};

// An accepted connection. close() gives the descriptor back through onClose first (the server's
// registry), then closes it; the destructor closes too.
class Connection {
 public:
  explicit Connection(qz::plat::Socket socket, std::function<void(int fd)> onClose = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return socket_.fd(); }
  bool open() const { return socket_.valid(); }
  qz::plat::Socket& socket() { return socket_; }
  void close();

 private:
  qz::plat::Socket socket_;
  std::function<void(int)> onClose_;
};

// The dispatcher: one command on an accepted connection whose peer was checked.
void serveConnection(CommandContext& context, Connection& connection);

// `TrayIconCheck`: removes the tray icon when no slot has PIDs or every slot with PIDs lists the
// process id.
void TrayIconCheck(CommandContext& context, long long pid);

}  // namespace qz::sesmond
