// Mailslots: one-way, message-at-a-time delivery from any process of the user to the one process
// that created the slot (the session manager learns of dying browser processes this way).
//
// A mailslot "\\.\mailslot\NAME" is an AF_UNIX datagram socket at
// $QZ_RUNTIME_DIR/mailslot/<file name> (folder mode 0700, created as needed); the file name is
// mailslotFileName(NAME). One datagram is one message, so a message is always read whole.
//
// MailslotServer stands for the handle of CreateMailslot and owns the socket: closing it closes
// the socket and removes the socket file, but only while the file is still the one it bound. A
// server killed without closing leaves a stale file behind; the next create() finds nobody
// answering there and binds afresh. Creators are serialised by the lock file
// "<file name>.lock" (flock, never unlinked), so two processes racing over a stale file never
// both believe they own the slot. The socket passes credentials (SO_PASSCRED): messages sent by
// another uid are consumed and dropped unseen, so only the user's own processes can announce
// anything through a slot.
//
// MailslotClient stands for CreateFile(OPEN_EXISTING) + WriteFile on a slot. Sends never wait: a
// full queue (the kernel keeps at most net.unix.max_dgram_qlen messages, 10 by default, until the
// server reads them) and a server that went away both count as "the slot cannot be opened"
// (ERROR_FILE_NOT_FOUND), exactly as for open(), so callers take their other path at once.
//
// Messages are bytes: nothing is added or removed. Callers that send text include its
// terminating zero byte themselves when the reader expects one.
//
// Unlike Windows, read() drops a message longer than the reader's buffer as a whole and fails
// with ERROR_INSUFFICIENT_BUFFER; Windows leaves it queued, which would make a poller with a
// fixed buffer read the same oversize message for ever.
//
// A server handle has one reader: its calls must not overlap (the session manager polls it from
// one thread). Every descriptor is close-on-exec. Return contract: Result/Status with the code
// the Windows call would leave in GetLastError (QZ_ERROR_*).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Largest message a client sends (Windows' limit for a local mailslot write is also 64 KiB).
inline constexpr std::size_t kMaxMailslotMessage = 64 * 1024;

// Longest socket path: sockaddr_un holds 108 bytes with the terminating zero.
inline constexpr std::size_t kMaxMailslotSocketPath = 107;

// How long create() waits for another process creating the same slot (nominal, scaled). The
// lock is held only for a bind and a probe, so this bounds a hung creator only.
inline constexpr std::chrono::milliseconds kMailslotCreateTimeout{10000};

// At most this many foreign messages are dropped by one nextMessageSize() or read() call; the
// rest wait for the next call, so a flood from another user cannot hold a poller in one call.
inline constexpr std::size_t kMaxForeignDropsPerCall = 256;

// The file name of a mailslot name "\\.\mailslot\NAME" (the prefix in any letter case): NAME in
// lower case (ASCII letters; mailslot names do not depend on case), letters, digits, '_' and '-'
// kept, every other byte (also '.', '/', '\' and '%') written "%xx" in lower-case hex, so distinct
// names never share a file and no name leaves the folder. ERROR_INVALID_NAME for any other form,
// an empty NAME or a NUL byte.
Result<std::string> mailslotFileName(std::string_view name);

// The socket path of a mailslot name under the current runtime folder; ERROR_INVALID_NAME as
// above, ERROR_FILENAME_EXCED_RANGE when the path would exceed kMaxMailslotSocketPath.
Result<std::string> mailslotSocketPath(std::string_view name);

class MailslotServer {
 public:
  // CreateMailslot(name, 0 /* no size limit */, 0 /* read timeout */, NULL).
  // ERROR_ALREADY_EXISTS when a live server (of this process or another) answers at the path;
  // the name errors of mailslotSocketPath; ERROR_ACCESS_DENIED when the runtime folder is not
  // this user's, the mailslot folder is not private or the path holds something that is not a
  // socket; ERROR_TIMEOUT when another creator held the lock beyond kMailslotCreateTimeout.
  static Result<MailslotServer> create(std::string_view name);

  MailslotServer() = default;  // an empty handle
  MailslotServer(MailslotServer&& other) noexcept;
  MailslotServer& operator=(MailslotServer&& other) noexcept;
  MailslotServer(const MailslotServer&) = delete;
  MailslotServer& operator=(const MailslotServer&) = delete;
  ~MailslotServer();  // CloseHandle

  bool valid() const { return fd_ >= 0; }
  const std::string& socketPath() const { return path_; }

  // GetMailslotInfo(h, NULL, &nextSize, &count, NULL): the size of the next message of this
  // user, nothing (MAILSLOT_NO_MESSAGE) when none waits. Foreign messages at the head of the
  // queue are dropped first. ERROR_INVALID_HANDLE for an empty handle.
  Result<std::optional<DWORD>> nextMessageSize();

  // ReadFile(h, buffer, size, &read, NULL) with the read timeout 0: one whole message, its
  // length returned. ERROR_SEM_TIMEOUT when none waits; ERROR_INSUFFICIENT_BUFFER when the next
  // message is longer than size (it is dropped, see above); ERROR_INVALID_PARAMETER for a null
  // buffer with a non-zero size; ERROR_INVALID_HANDLE for an empty handle.
  Result<DWORD> read(void* buffer, DWORD size);

  // CloseHandle before the destructor does it.
  void close();

 private:
  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;  // the socket file this server bound, so it never removes another's
  ino_t inode_ = 0;
};

class MailslotClient {
 public:
  // CreateFile(name, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL).
  // ERROR_FILE_NOT_FOUND when no server is there (no socket file, or a stale one); the name
  // errors of mailslotSocketPath; ERROR_ACCESS_DENIED when the mailslot folder is not a private
  // folder of this user (a slot there could belong to someone else).
  static Result<MailslotClient> open(std::string_view name);

  MailslotClient() = default;  // an empty handle
  MailslotClient(MailslotClient&& other) noexcept;
  MailslotClient& operator=(MailslotClient&& other) noexcept;
  MailslotClient(const MailslotClient&) = delete;
  MailslotClient& operator=(const MailslotClient&) = delete;
  ~MailslotClient();  // CloseHandle

  bool valid() const { return fd_ >= 0; }

  // WriteFile: sends the bytes as one message without waiting; size is returned.
  // ERROR_FILE_NOT_FOUND when the server's queue is full or the server went away (see above);
  // ERROR_INVALID_PARAMETER for more than kMaxMailslotMessage bytes or a null pointer with a
  // non-zero size; ERROR_INVALID_HANDLE for an empty handle.
  Result<DWORD> write(const void* data, DWORD size);

  // CloseHandle before the destructor does it.
  void close();

 private:
  int fd_ = -1;
};

// Open, write once, close: the errors of MailslotClient::open and write.
Status sendToMailslot(std::string_view name, std::string_view bytes);

}  // namespace qz::plat
