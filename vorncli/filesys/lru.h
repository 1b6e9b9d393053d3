// A least-recently-used cache of fixed capacity. Not thread-safe: each open
// file's cache is used only under that file's lock.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace vorncli::filesys {

template <class K, class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // The value of key, marked most recently used; null when absent.
  const V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Enters key only when absent; a present key keeps its value and its place.
  void AddIfAbsent(const K& key, V value) {
    if (index_.contains(key)) return;
    Insert(key, std::move(value));
  }

  // Membership without touching the recency order.
  bool Contains(const K& key) const { return index_.contains(key); }

  // Enters or replaces key and makes it the most recently used.
  void Add(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    Insert(key, std::move(value));
  }

  void Clear() {
    order_.clear();
    index_.clear();
  }

  size_t Size() const { return index_.size(); }

 private:
  void Insert(const K& key, V value) {
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (index_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace vorncli::filesys
