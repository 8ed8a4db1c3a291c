// The session table; see qz/sesmond/session_table.h.
#include "qz/sesmond/session_table.h"

#include <string.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "qz/plat/secret.h"
#include "qz/plat/time.h"

namespace qz::sesmond {
namespace {

// The locks this thread holds, per table, so a take out of order is caught at once.
struct HeldLocks {
  // The table is only compared by address, never followed. count is indexed by the value of Lock
  // and counts nested takes.
  const SessionTable* table = nullptr;
  std::array<int, 3> count{};
};
thread_local std::vector<HeldLocks> tHeld;

// The reference points into tHeld, so it holds only until this thread adds or removes an entry.
std::array<int, 3>& heldBy(const SessionTable* table) {
  for (auto& h : tHeld)
    if (h.table == table) return h.count;
  tHeld.push_back({table, {}});
  return tHeld.back().count;
}

void forgetIfNoneHeld(const SessionTable* table) {
  for (auto it = tHeld.begin(); it != tHeld.end(); ++it) {
    if (it->table != table) continue;
    // Dropping the entry keeps the list short and stops a later table at the same address from
    // finding old counts.
    if (it->count == std::array<int, 3>{}) tHeld.erase(it);
    return;
  }
}

// Keeps at most fieldSize - 1 characters, leaving out the place of a terminator; fieldSize must be
// at least 1.
std::string cut(std::string_view text, std::size_t fieldSize) {
  return std::string(text.substr(0, fieldSize - 1));
}

}  // namespace

// Adds each byte, taken as signed, and its position, then reduces the sum to a start slot. "ab"
// with 10 slots: (97 + 0) + (98 + 1) = 196, so slot 6. The cast to int8_t gives the same result
// whether or not char is signed on the platform; negative bytes wrap in the unsigned sum.
uint32_t sman_hash(std::string_view name, int numSlots) {
  uint32_t sum = 0;
  uint32_t position = 0;
  for (char c : name) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))) + position;
    ++position;
  }
  return numSlots > 0 ? sum % static_cast<uint32_t>(numSlots) : 0;
}

// Splits at colons and drops empty fields: "a::b:" gives "a" and "b". The results are views into
// value, so its text must outlive them.
std::vector<std::string_view> sessionNameFields(std::string_view value) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t colon = value.find(':', pos);
    const std::size_t end = colon == std::string_view::npos ? value.size() : colon;
    if (end > pos) fields.push_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

// ---- Locks --------------------------------------------------------------------------------

SessionTable::Guard::Guard(SessionTable& table, Lock which) : table_(table), which_(which) {
  table_.acquire(which_);
}

SessionTable::Guard::~Guard() { table_.releaseLock(which_); }

qz::plat::RecursiveLock& SessionTable::lockOf(Lock which) {
  switch (which) {
    case Lock::Connect:
      return mutexSessionInfo_;
    case Lock::Location:
      return mutexLocation_;
    case Lock::Table:
      break;
  }
  return mutex_;
}

void SessionTable::acquire(Lock which) {
  // The order is connect, location, table; a lock may not be taken for the first time while a
  // later one is held. Breaking that could deadlock two threads, so the process stops with a
  // message instead.
  auto& held = heldBy(this);
  const auto level = static_cast<std::size_t>(which);
  // A lock this thread already has cannot block it, so taking it again is allowed at any point.
  // sman_insert relies on this when it calls DeleteAllPID with the table lock held.
  if (held[level] == 0) {
    for (std::size_t later = level + 1; later < held.size(); ++later) {
      if (held[later] > 0) {
        std::fprintf(stderr, "sesmond: session table locks taken out of order (%zu after %zu)\n",
                     level, later);
        std::abort();
      }
    }
  }
  lockOf(which).lock();
  // Counted only once the lock is really held.
  ++held[level];
}

void SessionTable::releaseLock(Lock which) {
  auto& held = heldBy(this);
  --held[static_cast<std::size_t>(which)];
  lockOf(which).unlock();
  // Comes last, because it may erase the entry that held refers to.
  forgetIfNoneHeld(this);
}

// ---- Life of the table ----------------------------------------------------------------------

SessionTable::SessionTable(ChannelRelease release) : release_(release) {}

SessionTable::~SessionTable() { FreeSlots(); }

int32_t SessionTable::now() { return static_cast<int32_t>(qz::plat::wallClockSeconds()); }

bool SessionTable::exists() const { return exists_.load(); }

int SessionTable::numSlots() const { return numSlots_.load(); }

// Returns 0 with the table ready, -1 if a lock could not be made. An existing table keeps its
// slots and size, whatever numSlots says; ResetSlots is the way to change them. A number below 1
// means the default.
int SessionTable::InitSlots(int numSlots) {
  if (!locksCreated_) {
    // Created in the order table, location, connect; a failure leaves no table.
    auto table = qz::plat::RecursiveLock::create();
    if (!table) return -1;
    auto location = qz::plat::RecursiveLock::create();
    if (!location) return -1;
    auto connect = qz::plat::RecursiveLock::create();
    if (!connect) return -1;
    // The members are set only after all three creations succeeded, so after a failure the next
    // call starts afresh.
    mutex_ = std::move(*table);
    mutexLocation_ = std::move(*location);
    mutexSessionInfo_ = std::move(*connect);
    locksCreated_ = true;
  }
  Guard location(*this, Lock::Location);
  Guard table(*this, Lock::Table);
  if (exists_) return 0;
  if (numSlots < 1) numSlots = kDefaultNumSlots;
  slots_.assign(static_cast<std::size_t>(numSlots), SessionSlot{});
  numSlots_ = numSlots;
  exists_ = true;
  return 0;
}

// Releases the channels and wipes the user data before the memory is given back. The locks stay,
// so InitSlots can build the table again, and a second call finds nothing to do.
void SessionTable::FreeSlots() {
  if (!locksCreated_) return;
  Guard location(*this, Lock::Location);
  Guard table(*this, Lock::Table);
  if (!exists_) return;
  for (auto& s : slots_) {
    releaseChannel(s);
    qz::plat::secureWipe(&s.userInfo, sizeof s.userInfo);
  }
  slots_.clear();
  slots_.shrink_to_fit();
  numSlots_ = 0;
  exists_ = false;
}

int SessionTable::ResetSlots(int numSlots) {
  if (!locksCreated_) return InitSlots(numSlots);
  // All three locks are taken, in their order, since every slot is replaced. Pointers obtained
  // from slot() before this call are no longer valid after it.
  Guard connect(*this, Lock::Connect);
  Guard location(*this, Lock::Location);
  Guard table(*this, Lock::Table);
  for (auto& s : slots_) {
    releaseChannel(s);
    qz::plat::secureWipe(&s.userInfo, sizeof s.userInfo);
  }
  if (numSlots < 1) numSlots = kDefaultNumSlots;
  slots_.clear();
  slots_.assign(static_cast<std::size_t>(numSlots), SessionSlot{});
  numSlots_ = numSlots;
  exists_ = true;
  return 0;
}

// Takes no lock. The pointer leads into slots_, so callers hold the location or table lock while
// using it; FreeSlots and ResetSlots need both. An index outside the table gives null.
SessionSlot* SessionTable::slot(int index) {
  if (!exists_ || index < 0 || static_cast<std::size_t>(index) >= slots_.size()) return nullptr;
  return &slots_[static_cast<std::size_t>(index)];
}

void SessionTable::releaseChannel(SessionSlot& s) {
  if (!s.channel) return;
  // The pointer is cleared even without a release function, and a slot with no channel returns
  // above, so one slot does not release the same channel twice.
  if (release_) release_(s.channel);
  s.channel = nullptr;
}

// ---- Look-ups and inserts -------------------------------------------------------------------

int SessionTable::sman_search(std::string_view name) {
  if (!locksCreated_) return -1;
  Guard table(*this, Lock::Table);
  const int n = numSlots_;
  if (!exists_ || n < 1) return -1;
  const auto h = static_cast<int>(sman_hash(name, n));
  // Probes from the hash slot onward, wrapping at the end, through all n slots. A free slot does
  // not end the search, because a release may have opened a gap before the wanted name.
  for (int step = 0; step < n; ++step) {
    const int i = (h + step) % n;
    SessionSlot& s = slots_[static_cast<std::size_t>(i)];
    if (s.free == 0 && s.channel && s.name == name) {
      // A hit counts as use, which protects the slot from eviction in sman_insert.
      s.lastUsed = now();
      return i;
    }
  }
  return -1;
}

int SessionTable::sman_insert(std::optional<std::string_view> name) {
  // A name that is too long is refused rather than cut, since two long names could become equal
  // when cut.
  if (!name || name->size() > kSlotNameSize - 1 || !locksCreated_) return -1;
  if (int found = sman_search(*name); found >= 0) return found;
  // The location lock as well: an eviction releases a channel that a reply may be reading.
  Guard location(*this, Lock::Location);
  Guard table(*this, Lock::Table);
  const int n = numSlots_;
  if (!exists_ || n < 1) return -1;
  const auto h = static_cast<int>(sman_hash(*name, n));
  const int32_t current = now();
  for (int step = 0; step < n; ++step) {
    const int i = (h + step) % n;
    SessionSlot& s = slots_[static_cast<std::size_t>(i)];
    // The first free slot from the hash position is taken. sman_search passes over it until free
    // is 0 and a channel is set.
    if (s.free == 1) {
      s.name = std::string(*name);
      s.channel = nullptr;
      s.lastUsed = current;
      return i;
    }
  }
  // Every slot is taken: the least recently used one, the start slot when none is older than
  // the current second.
  int victim = h;
  // Only a strictly older time replaces the choice, so among equals the lowest index wins. At
  // current time 100, times of 90, 80, 80 pick index 1.
  int32_t best = current;
  for (int i = 0; i < n; ++i) {
    if (slots_[static_cast<std::size_t>(i)].lastUsed < best) {
      best = slots_[static_cast<std::size_t>(i)].lastUsed;
      victim = i;
    }
  }
  SessionSlot& v = slots_[static_cast<std::size_t>(victim)];
  v.name = std::string(*name);
  releaseChannel(v);
  DeleteAllPID(victim);
  v.lastUsed = current;
  return victim;
}

// The caller holds the location and table locks. The channel goes through the release function
// before the rest is reset, and the user data is wiped, not just marked unused.
void SessionTable::clearSlot(SessionSlot& s) {
  releaseChannel(s);
  s.free = 1;
  s.location = -1;
  s.name.clear();
  s.address.clear();
  s.ports.clear();
  s.ofnPath.clear();
  s.pids.clear();
  s.httpPort = 0;
  qz::plat::secureWipe(&s.userInfo, sizeof s.userInfo);
}

void SessionTable::sman_release(int index) {
  if (!locksCreated_) return;
  Guard location(*this, Lock::Location);
  // The table lock too: look-ups read these fields under it alone.
  Guard table(*this, Lock::Table);
  if (SessionSlot* s = slot(index)) clearSlot(*s);
}

void SessionTable::replaceChannel(int index, ChannelSession* session) {
  if (!locksCreated_) return;
  Guard location(*this, Lock::Location);
  Guard table(*this, Lock::Table);
  SessionSlot* s = slot(index);
  // Without the check for the same session, the channel would be released and then stored again as
  // a dangling pointer. With a bad index the session is neither stored nor released.
  if (!s || s->channel == session) return;
  releaseChannel(*s);
  s->channel = session;
}

// Exactly three fields are looked up only as "&" plus the value. Anything else is tried as given,
// then as "&" plus its first three fields: "a:b:c:d" is tried as "a:b:c:d" and then as "&a:b:c".
// Returns the slot index or -1.
int SessionTable::ResolveSessionName(std::string_view value) {
  const auto fields = sessionNameFields(value.substr(0, kResolveFieldBytes));
  const std::string shared = "&" + std::string(value);
  if (fields.size() == 3) return sman_search(shared);
  if (int found = sman_search(value); found >= 0) return found;
  std::string key = "&";
  for (std::size_t i = 0; i < fields.size() && i < 3; ++i) {
    if (i > 0) key += ":";
    key += fields[i];
  }
  return sman_search(key);
}

// ---- PID lists ------------------------------------------------------------------------------

int SessionTable::AppendPID(int index, std::string_view pid) {
  if (!locksCreated_) return -1;
  Guard table(*this, Lock::Table);
  SessionSlot* s = slot(index);
  if (!s) return -1;
  // Cut to kPidTextMax characters before the comparison, so duplicates are judged by the stored
  // form. A PID already listed counts as success.
  const std::string text = cut(pid, kPidTextMax + 1);
  for (const auto& p : s->pids)
    if (p == text) return 0;
  s->pids.push_back(text);
  return 0;
}

int SessionTable::DeletePID(int index, std::string_view pid) {
  if (!locksCreated_) return -1;
  Guard table(*this, Lock::Table);
  SessionSlot* s = slot(index);
  if (!s) return -1;
  // An empty list counts as success, while a list that lacks the PID gives -1, as does a slot that
  // does not exist.
  if (s->pids.empty()) return 0;
  for (auto it = s->pids.begin(); it != s->pids.end(); ++it) {
    if (*it == pid) {
      s->pids.erase(it);
      return 0;
    }
  }
  return -1;
}

// Returns 0 in every case, also for a bad index or before the locks exist.
int SessionTable::DeleteAllPID(int index) {
  if (!locksCreated_) return 0;
  Guard table(*this, Lock::Table);
  if (SessionSlot* s = slot(index)) s->pids.clear();
  return 0;
}

}  // namespace qz::sesmond
