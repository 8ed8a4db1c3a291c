// The session table: the fixed array of session slots that Sesmond keeps in memory, its look-ups
// (open addressing from the name's hash), the reservation of a slot for a connect with
// least-recently-used eviction, the release of a slot, and the process-id list of each session.
//
// Ownership: the table owns its slots; a slot owns its channel session and releases it through
// the channel library's release function given at construction. Nothing here is written to disk.
//
// Locks: three owner-recursive locks, always taken in the order connect lock (`mutex_sessionInfo`),
// location lock (`mutex_location`), table lock (`mutex`); taking them in another order aborts the
// process (a fault of ours, caught by the tests). The table lock guards look-ups, inserts and the
// PID lists; the location lock guards every change that clears or fills a whole slot and the
// reading of a slot for a reply; the connect lock serialises connects. Every operation below takes
// what it needs itself (the locks are recursive, so a caller may already hold them). The locks
// live as long as the table object: FreeSlots drops the slots but keeps the lock objects, because
// a connection thread may still be waiting on one while the program ends.
//
// Return contract: indices are 0..NumSlots-1, or -1 for "none"; the other operations return 0 or
// -1 as each one says. Every operation on a table that does not exist (before InitSlots, after
// FreeSlots) finds nothing and changes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/sync.h"
#include "qzv/channel.h"
#include "qzv/records.h"

namespace qz::sesmond {

// Text fields of a slot: buffer sizes with the terminating zero, so at most size - 1 bytes.
inline constexpr std::size_t kSlotAddressSize = 128;
inline constexpr std::size_t kSlotPortsSize = 1024;
inline constexpr std::size_t kSlotNameSize = 1024;
inline constexpr std::size_t kSlotOfnPathSize = 4096;
// A PID text is a decimal process id of at most 11 characters.
inline constexpr std::size_t kPidTextMax = 11;
// The slot count without a usable configuration value.
inline constexpr int kDefaultNumSlots = 128;
// ResolveSessionName counts the fields of at most this many bytes of a value.
inline constexpr std::size_t kResolveFieldBytes = 2047;

// Releases a channel session through the channel library (ChannelSession_Free).
using ChannelRelease = void (*)(ChannelSession* session);

// `SessionSlot`. Texts never exceed their field sizes above.
struct SessionSlot {
  std::string address;            // gateway address of the session
  std::string ports;              // gateway port ":" HTTP port list
  int32_t free = 1;               // 1: no established session
  std::string name;               // session name, the key of every look-up
  ChannelSession* channel = nullptr;  // owned; released through the channel library
  int32_t lastUsed = 0;           // seconds since 1970 of the last insert or successful look-up
  int32_t location = -1;          // certificate location code, -1 for none
  std::string ofnPath;            // certificate file reference (OFNPATH)
  std::vector<std::string> pids;  // client process ids in order of arrival, no duplicates
  int32_t httpPort = 0;           // HTTP port that carried the handshake, 0 for a direct one
  UserInfo userInfo{};            // secrets (encrypted) and options of the session
  uint16_t sequence = 0;          // record sequence number of the asynchronous form

  int32_t pidCount() const { return static_cast<int32_t>(pids.size()); }
};

// `sman_hash`: the sum over the name's bytes of (the byte as a signed 8-bit value + its position),
// in 32-bit wrap-around arithmetic, as an unsigned number modulo numSlots (numSlots >= 1).
uint32_t sman_hash(std::string_view name, int numSlots);

// Number of ":"-separated fields of a value: runs of ":" are one separator, empty fields do not
// count. The fields themselves, in order.
std::vector<std::string_view> sessionNameFields(std::string_view value);

class SessionTable {
 public:
  // Which lock a guard holds, in the order they must be taken.
  enum class Lock { Connect = 0, Location = 1, Table = 2 };

  // Holds one of the three locks from construction to destruction.
  class Guard {
   public:
    Guard(SessionTable& table, Lock which);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SessionTable& table_;
    Lock which_;
  };

  explicit SessionTable(ChannelRelease release);
  ~SessionTable();  // FreeSlots
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // `InitSlots`: creates numSlots free slots (numSlots < 1 uses kDefaultNumSlots) and the three
  // locks in the order table, location, connect. 0, also when the table exists already; -1 when
  // a lock cannot be created (the table then does not exist).
  int InitSlots(int numSlots);

  // `FreeSlots`: releases every channel session, wipes and drops the slots; the table no longer
  // exists.
  void FreeSlots();

  // Drops every session and makes a fresh table of numSlots free slots (numSlots < 1 uses
  // kDefaultNumSlots): FreeSlots and InitSlots in one step, holding the three locks in their
  // order, so that no connect, release or look-up sees the table missing in between (a running
  // connect is waited for). 0, or -1 as InitSlots.
  int ResetSlots(int numSlots);

  bool exists() const;
  int numSlots() const;  // 0 when the table does not exist

  // `sman_search`: the index of the established slot (free 0, channel present) whose name equals
  // the name byte for byte, probing from its hash; its lastUsed becomes now. -1 when none.
  int sman_search(std::string_view name);

  // `sman_insert`: the slot reserved for a session of that name: the established one of that
  // name, else the first free slot from the hash (name set, channel none, still free), else the
  // least recently used slot (the oldest lastUsed, the lowest index among equals, the start slot
  // when none was used before the current second), whose channel is released and whose PIDs are
  // removed. lastUsed becomes now. -1 for a missing name, and for a name longer than
  // kSlotNameSize - 1 bytes (a cut name could name another session).
  int sman_insert(std::optional<std::string_view> name);

  // `sman_release`: the slot back to free (channel released, texts, PIDs, httpPort and userInfo
  // cleared, location -1); lastUsed and sequence keep their values.
  void sman_release(int index);

  // Gives the slot a new channel session (owned from now on); the slot's previous one is
  // released. Caller holds the location lock.
  void replaceChannel(int index, ChannelSession* session);

  // `ResolveSessionName`: the look-up rule of the lookup commands. A value of exactly three
  // fields finds only the shared session "&" + value; any other value finds the session of that
  // name, else the shared session of its first three fields. -1 when none.
  int ResolveSessionName(std::string_view value);

  // `AppendPID`: adds a PID text at the end of the slot's list unless it is listed (0 either
  // way); -1 for a slot that does not exist.
  int AppendPID(int index, std::string_view pid);
  // `DeletePID`: removes the first entry equal to the PID text: 0; -1 when it is not listed
  // (an empty list gives 0).
  int DeletePID(int index, std::string_view pid);
  // `DeleteAllPID`: empties the slot's list. 0.
  int DeleteAllPID(int index);

  // The slot at an index, for readers and writers that hold the location lock (and the table
  // lock for the fields that look-ups read: free, name, channel, lastUsed, pids). nullptr when
  // the table does not exist or the index is outside it.
  SessionSlot* slot(int index);

  // The wall-clock second that lastUsed records (32-bit time).
  static int32_t now();

 private:
  friend class Guard;
  void acquire(Lock which);
  void releaseLock(Lock which);
  qz::plat::RecursiveLock& lockOf(Lock which);
  void releaseChannel(SessionSlot& slot);
  void clearSlot(SessionSlot& slot);

  ChannelRelease release_;
  qz::plat::RecursiveLock mutex_;             // table lock
  qz::plat::RecursiveLock mutexLocation_;     // location lock
  qz::plat::RecursiveLock mutexSessionInfo_;  // connect lock
  bool locksCreated_ = false;
  std::atomic<bool> exists_{false};  // changed under the location and table locks
  std::atomic<int> numSlots_{0};
  std::vector<SessionSlot> slots_;   // under the locks
};

}  // namespace qz::sesmond
