// A map from byte-string keys to values that holds at most a given number of entries and drops
// the least recently used one when full: the bound of the core's caches.
// Ownership: keys and values are held by copy; find() returns a pointer valid until the next
// change of the map. Thread safety: none; each cache guards its map with its own mutex.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qzv::core {

template <typename Value>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  // The value of a key, now the most recently used; nullptr when absent.
  const Value* find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  void put(std::string key, Value value) {
    erase(key);
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    order_.erase(node);
  }

 private:
  using Order = std::list<std::pair<std::string, Value>>;
  std::size_t capacity_;
  Order order_;  // most recently used first; the index's keys view these strings
  std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace qzv::core
