// The tab table and the recent list; see qz/rebrow/tables.h.
#include "qz/rebrow/tables.h"

#include <algorithm>

#include "qz/common/decimal.h"

namespace qz::rebrow {

// Keeps live tabs and recent requesters in fixed sets of string slots. tabEntry writes the text
// that add() stores and contains() compares, and prune() reads it back through parseTabEntry. Only
// prune() frees tab slots, while the recent list just overwrites its oldest entry.
std::string tabEntry(DWORD pid, DWORD tid) {
  return std::to_string(pid) + ":" + std::to_string(tid);
}

std::optional<TabIds> parseTabEntry(std::string_view entry) {
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto pid = common::exactDecimal<DWORD>(entry.substr(0, colon));
  auto tid = common::exactDecimal<DWORD>(entry.substr(colon + 1));
  if (!pid || !tid || *pid == 0 || *tid == 0) return std::nullopt;
  return TabIds{*pid, *tid};
}

bool TabTable::contains(std::string_view entry) const {
  // Free slots hold empty strings, so an empty entry would otherwise match one.
  if (entry.empty()) return false;
  return std::find(slots_.begin(), slots_.end(), entry) != slots_.end();
}

// Duplicates are not looked for, so the same entry added twice takes two slots.
bool TabTable::add(std::string entry) {
  for (auto& slot : slots_) {
    if (!slot.empty()) continue;
    slot = std::move(entry);
    return true;
  }
  return false;
}

std::size_t TabTable::size() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.empty(); }));
}

std::vector<std::string> TabTable::entries() const {
  std::vector<std::string> out;
  for (const auto& s : slots_)
    if (!s.empty()) out.push_back(s);
  return out;
}

bool TabTable::prune(const TabLiveness& liveness) {
  bool sawAny = false;
  for (auto& slot : slots_) {
    if (slot.empty()) continue;
    sawAny = true;
    const auto ids = parseTabEntry(slot);
    if (!ids) {
      slot.clear();
      continue;
    }
    if (!liveness.processExists(ids->pid)) {
      // The colon belongs to the prefix: for process 12 it clears "12:7" but leaves "123:7". The
      // loop also clears the current slot.
      const std::string prefix = std::to_string(ids->pid) + ":";
      for (auto& other : slots_)
        if (other.starts_with(prefix)) other.clear();
      continue;
    }
    if (!liveness.threadExists(ids->pid, ids->tid)) slot.clear();
  }
  return sawAny;
}

bool RecentList::contains(std::string_view tid) const {
  if (tid.empty()) return false;
  return std::find(slots_.begin(), slots_.end(), tid) != slots_.end();
}

void RecentList::add(std::string tid) {
  // last_ starts at 4, so the first write goes to (4 + 1) % 5 = 0 and the sixth overwrites the
  // first.
  last_ = (last_ + 1) % slots_.size();
  slots_[last_] = std::move(tid);
}

std::vector<std::string> RecentList::entries() const {
  std::vector<std::string> out;
  for (const auto& s : slots_)
    if (!s.empty()) out.push_back(s);
  return out;
}

}  // namespace qz::rebrow
