// An ordered map whose entries each carry an expiry time. Expired entries are
// dropped when met (lazily), and a weight budget bounds the map: past it the
// oldest entries go first. Not thread-safe; the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <utility>

namespace vorncli::metacache {

using TimePoint = std::chrono::steady_clock::time_point;

template <class K, class V>
class ExpiringMap {
 public:
  // The budget an entry takes (1 when no weigher is given).
  using Weigher = std::function<size_t(const K&, const V&)>;
  // Told of every entry that leaves the map, for whatever reason.
  using Dropped = std::function<void(const K&, const V&)>;
  // What a scan does with the entry it visits.
  enum class Step { Next, Erase, Stop };

  explicit ExpiringMap(size_t budget, Weigher weigh = {}, Dropped dropped = {})
      : budget_(budget), weigh_(std::move(weigh)), dropped_(std::move(dropped)) {}
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // The entry if it is still fresh at now (and its expiry, when asked); an
  // expired one is dropped.
  template <class Key>
  V* Find(const Key& key, TimePoint now, TimePoint* expiry = nullptr) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (it->second.expiry <= now) {
      erase(it);
      return nullptr;
    }
    if (expiry) *expiry = it->second.expiry;
    return &it->second.value;
  }

  // Puts or replaces the entry. An entry heavier than the whole budget is not
  // kept (and any old one under its key is dropped). Returns whether it is kept.
  bool Put(const K& key, V value, TimePoint expiry) {
    if (auto old = map_.find(key); old != map_.end()) erase(old);
    size_t weight = weigh_ ? weigh_(key, value) : 1;
    if (weight > budget_) return false;
    auto [it, _] = map_.emplace(key, Slot{std::move(value), expiry, weight, {}});
    it->second.age = order_.insert(order_.end(), it);
    total_ += weight;
    while (total_ > budget_) erase(order_.front());
    return true;
  }

  template <class Key>
  bool Erase(const Key& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    erase(it);
    return true;
  }

  // Takes the entry's weight anew after the caller changed its value in place.
  template <class Key>
  void Reweigh(const Key& key) {
    auto it = map_.find(key);
    if (it == map_.end() || !weigh_) return;
    size_t weight = weigh_(it->first, it->second.value);
    if (weight > budget_) {
      erase(it);
      return;
    }
    total_ = total_ - it->second.weight + weight;
    it->second.weight = weight;
    while (total_ > budget_) erase(order_.front());
  }

  // Visits the fresh entries from the first key not below from, in key order,
  // as long as f answers Next or Erase; expired entries met are dropped.
  // f(const K&, V&, TimePoint expiry) -> Step.
  template <class Key, class F>
  void Scan(const Key& from, TimePoint now, F&& f) {
    for (auto it = map_.lower_bound(from); it != map_.end();) {
      auto here = it++;
      if (here->second.expiry <= now) {
        erase(here);
        continue;
      }
      Step step = f(here->first, here->second.value, here->second.expiry);
      if (step == Step::Stop) return;
      if (step == Step::Erase) erase(here);
    }
  }

  // The first fresh key not below from (expired entries met are dropped), or
  // null. The key is valid until the map changes.
  template <class Key>
  const K* FirstFrom(const Key& from, TimePoint now) {
    for (auto it = map_.lower_bound(from); it != map_.end();) {
      if (it->second.expiry > now) return &it->first;
      erase(it++);
    }
    return nullptr;
  }

  // Drops expired entries from the oldest end.
  void Sweep(TimePoint now) {
    while (!order_.empty() && order_.front()->second.expiry <= now) erase(order_.front());
  }

  void Clear() {
    while (!order_.empty()) erase(order_.front());
  }

  size_t Size() const { return map_.size(); }

 private:
  struct Slot;
  using Map = std::map<K, Slot, std::less<>>;
  struct Slot {
    V value;
    TimePoint expiry;
    size_t weight = 1;
    typename std::list<typename Map::iterator>::iterator age;
  };

  void erase(typename Map::iterator it) {
    total_ -= it->second.weight;
    order_.erase(it->second.age);
    if (dropped_) {
      // The hook may look at the map; hand it the entry after it left.
      auto node = map_.extract(it);
      dropped_(node.key(), node.mapped().value);
      return;
    }
    map_.erase(it);
  }

  size_t budget_;
  Weigher weigh_;
  Dropped dropped_;
  Map map_;
  std::list<typename Map::iterator> order_;  // oldest first
  size_t total_ = 0;
};

}  // namespace vorncli::metacache
