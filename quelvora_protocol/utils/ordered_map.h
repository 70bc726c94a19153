// A small map that keeps insertion order. Assigning to a key that is already
// present keeps the key's place; erasing removes it. Lookups are linear: the
// maps it serves (a runner's extra arguments, its task map) hold a handful of
// entries.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace quelvora_protocol::utils {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator find(const K& key) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& e) { return e.first == key; });
  }
  const_iterator find(const K& key) const {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& e) { return e.first == key; });
  }
  bool contains(const K& key) const { return find(key) != items_.end(); }

  // Inserts at the end, or replaces the value in place.
  void set(const K& key, V value) {
    if (auto it = find(key); it != items_.end()) {
      it->second = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }
  bool erase(const K& key) {
    auto it = find(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  void clear() { items_.clear(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<value_type> items_;
};

}  // namespace quelvora_protocol::utils
