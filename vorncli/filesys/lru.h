// A least-recently-used cache of fixed capacity. Not thread-safe: each open
// file's cache is used only under that file's lock. It may report its number
// of entries into a counter shared with other caches (the read budget of all
// open files), which it keeps current as it grows and shrinks.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace vorncli::filesys {

template <class K, class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity, std::atomic<size_t>* counter = nullptr)
      : capacity_(capacity), counter_(counter) {}
  ~LruCache() { Clear(); }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value of key, marked most recently used; null when absent.
  const V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value of key without touching the recency order; null when absent.
  const V* Peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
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

  void Clear() { Trim(0); }

  // Evicts the least recently used entries until at most size remain.
  void Trim(size_t size) {
    while (index_.size() > size) {
      index_.erase(order_.back().first);
      order_.pop_back();
      count(-1);
    }
  }

  size_t Size() const { return index_.size(); }

 private:
  void Insert(const K& key, V value) {
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    count(1);
    Trim(capacity_);
  }

  void count(int delta) {
    if (counter_ != nullptr) counter_->fetch_add(static_cast<size_t>(delta), std::memory_order_relaxed);
  }

  size_t capacity_;
  std::atomic<size_t>* counter_;  // null: counted nowhere else
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace vorncli::filesys
