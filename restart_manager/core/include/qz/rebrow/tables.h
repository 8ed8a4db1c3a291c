// What Rebrow remembers between requests, in memory only: the tab table (the tabs it started that
// are still alive, each "<process id>:<thread id>") and the recent list (the thread ids of the last
// five requesters it restarted, written in rotation).
//
// Neither class locks: the owner guards them (the table mutex for the tab table, the restart mutex
// for the recent list). Entries are strings; an empty string is an empty entry.
//
// Return contract: add() tells whether there was room; prune() tells whether it saw any entry.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/wintypes.h"

namespace qz::rebrow {

inline constexpr std::size_t kTabTableSize = 128;
inline constexpr std::size_t kRecentListSize = 5;

// "<pid>:<tid>" in decimal.
std::string tabEntry(DWORD pid, DWORD tid);
// The ids of an entry; nothing when it is not two decimal ids joined by ":".
struct TabIds {
  DWORD pid = 0;
  DWORD tid = 0;
};
std::optional<TabIds> parseTabEntry(std::string_view entry);

// Whether a recorded tab still lives: its process, and its thread in that process.
struct TabLiveness {
  std::function<bool(DWORD pid)> processExists;
  std::function<bool(DWORD pid, DWORD tid)> threadExists;
};

class TabTable {
 public:
  explicit TabTable(std::size_t capacity = kTabTableSize) : slots_(capacity) {}

  bool contains(std::string_view entry) const;
  // Stores the entry in the first empty slot; false when every slot is taken.
  bool add(std::string entry);
  std::size_t size() const;  // entries held
  std::size_t capacity() const { return slots_.size(); }
  std::vector<std::string> entries() const;  // in slot order, without the empty ones

  // The watch pass: goes through every slot (empty ones are skipped, not an end); an entry whose
  // process is gone takes every entry of that process with it, an entry whose thread is gone goes
  // alone, an entry that cannot be read goes too. True when the pass saw any entry at all.
  bool prune(const TabLiveness& liveness);

 private:
  std::vector<std::string> slots_;
};

class RecentList {
 public:
  bool contains(std::string_view tid) const;
  // Writes the entry after the last written one, wrapping from the last to the first.
  void add(std::string tid);
  std::vector<std::string> entries() const;  // in slot order, without the empty ones

 private:
  std::vector<std::string> slots_ = std::vector<std::string>(kRecentListSize);
  std::size_t last_ = kRecentListSize - 1;  // so the first write goes to the first entry
};

}  // namespace qz::rebrow
