// A map that keeps insertion order. Assigning to a key that is already
// present keeps the key's place (its first-seen position); erasing removes
// it, and a key inserted again afterwards goes to the end.
//
// The entries live in a vector, in order; a hash index beside it maps each
// key to its position, so find(), contains() and set() take constant time on
// average: a task's concept filter puts tens of thousands of concept ids in
// one. erase() is linear (the positions after the erased entry move down).
// Iterators are the vector's: any insertion or erasure may invalidate them.
// Never change a key through an iterator (the index would no longer find it);
// values may be changed freely.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelvora_protocol::utils {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator find(const K& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  const_iterator find(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  bool contains(const K& key) const { return index_.find(key) != index_.end(); }

  // Inserts at the end, or replaces the value in place.
  void set(const K& key, V value) {
    const auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (!inserted) {
      items_[it->second].second = std::move(value);
      return;
    }
    try {
      items_.emplace_back(key, std::move(value));
    } catch (...) {
      index_.erase(it);
      throw;
    }
  }
  bool erase(const K& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t position = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < items_.size(); ++i) index_.find(items_[i].first)->second = i;
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, std::size_t, Hash> index_;  // key -> position in items_
};

}  // namespace quelvora_protocol::utils
