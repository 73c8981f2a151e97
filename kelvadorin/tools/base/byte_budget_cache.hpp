// Values kept by key within a budget of bytes: each value costs what `Cost`
// says it does, and when what is kept costs more than the budget, the value
// kept longest that has not been asked for since it was last looked at goes
// first (a second chance for each, close to least recently used, while a
// lookup writes nothing shared but a flag, and that only when it changes).
//
// `Value` is cheap to copy and empty when default-made (a shared pointer):
// find() hands out a copy, so a caller keeps what it found after the cache
// drops it. Lookups may use any type `Hash` and `Equal` take beside `Key`
// (a string_view for a string key), so a lookup need not make a key.
//
// Threading: find() and contains() run on any number of threads at once
// under a shared lock, so one paused mid-lookup never holds up another;
// keep(), keep_asked() and forget_if() take the lock alone, and the values
// they drop are destroyed after it is let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kdr {

template <class Key, class Value, class Cost, class Hash = std::hash<Key>, class Equal = std::equal_to<>>
class ByteBudgetCache {
 public:
  explicit ByteBudgetCache(size_t budget, Cost cost = Cost()) : budget_(budget), cost_(std::move(cost)) {}
  ByteBudgetCache(const ByteBudgetCache&) = delete;
  ByteBudgetCache& operator=(const ByteBudgetCache&) = delete;

  // The value kept under `key`, or an empty Value.
  template <class Lookup>
  Value find(const Lookup& key) const {
    std::shared_lock lock(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return Value();
    Entry& entry = *it->second;
    // Written only when it changes, so a popular value's flag is not a line
    // every thread writes on every lookup.
    if (!entry.asked.load(std::memory_order_relaxed)) entry.asked.store(true, std::memory_order_relaxed);
    return entry.value;
  }

  // Whether a value is kept under `key`; unlike find(), not a use of it.
  template <class Lookup>
  bool contains(const Lookup& key) const {
    std::shared_lock lock(lock_);
    return index_.contains(key);
  }

  // Keeps `value` under `key`, unless a value is kept under it already (that
  // one stays) or `value` alone costs more than the whole budget. What no
  // longer fits goes, the new value too when everything before it has been
  // asked for since it was last looked at.
  void keep(Key key, Value value) { keep_as(std::move(key), std::move(value), false); }

  // As keep(), for a value that counts as asked for once kept: one fetched
  // because it is being read, or read ahead of a walk about to ask for it.
  // Kept plainly, such a batch would push out its own first values, not yet
  // asked for, before the older values that were.
  void keep_asked(Key key, Value value) { keep_as(std::move(key), std::move(value), true); }

  // Drops every value whose key `drop_key(key)` says to.
  template <class Predicate>
  void forget_if(Predicate&& drop_key) {
    std::list<Entry> dropped;
    std::unique_lock lock(lock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      const auto next = std::next(it);
      if (drop_key(std::as_const(it->key))) drop(it, dropped);
      it = next;
    }
    lock.unlock();
  }

  size_t budget() const { return budget_; }
  // What the kept values cost together.
  size_t used() const {
    std::shared_lock lock(lock_);
    return used_;
  }

 private:
  void keep_as(Key key, Value value, bool asked) {
    const size_t cost = std::invoke(cost_, std::as_const(value));
    if (cost > budget_) return;
    std::list<Entry> dropped;
    std::unique_lock lock(lock_);
    if (index_.contains(&key)) return;
    Entry& entry = queue_.emplace_back(std::move(key), std::move(value), cost);
    entry.asked.store(asked, std::memory_order_relaxed);
    index_.emplace(&entry.key, std::prev(queue_.end()));
    used_ += cost;
    while (used_ > budget_) {
      const auto first = queue_.begin();
      if (first->asked.load(std::memory_order_relaxed)) {
        first->asked.store(false, std::memory_order_relaxed);
        queue_.splice(queue_.end(), queue_, first);
        continue;
      }
      drop(first, dropped);
    }
    lock.unlock();
  }

  struct Entry {
    Entry(Key k, Value v, size_t c) : key(std::move(k)), value(std::move(v)), cost(c) {}
    Key key;
    Value value;
    size_t cost;
    std::atomic<bool> asked = false;  // asked for since last looked at
  };
  using Place = typename std::list<Entry>::iterator;

  // The index holds the keys its entries hold, and finds them by any type
  // `Hash` and `Equal` take.
  struct IndexHash {
    using is_transparent = void;
    [[no_unique_address]] Hash hash;
    size_t operator()(const Key* key) const { return hash(*key); }
    template <class Lookup>
      requires(!std::is_pointer_v<Lookup>)
    size_t operator()(const Lookup& key) const {
      return hash(key);
    }
  };
  struct IndexEqual {
    using is_transparent = void;
    [[no_unique_address]] Equal equal;
    bool operator()(const Key* a, const Key* b) const { return equal(*a, *b); }
    template <class Lookup>
      requires(!std::is_pointer_v<Lookup>)
    bool operator()(const Lookup& a, const Key* b) const {
      return equal(a, *b);
    }
    template <class Lookup>
      requires(!std::is_pointer_v<Lookup>)
    bool operator()(const Key* a, const Lookup& b) const {
      return equal(*a, b);
    }
  };

  // Moves `it` out of the cache into `dropped`, destroyed by the caller once
  // the lock is let go. Called with the lock held alone.
  void drop(Place it, std::list<Entry>& dropped) {
    used_ -= it->cost;
    index_.erase(&it->key);
    dropped.splice(dropped.end(), queue_, it);
  }

  const size_t budget_;
  [[no_unique_address]] Cost cost_;
  mutable std::shared_mutex lock_;
  std::list<Entry> queue_;  // the next to be looked at first
  std::unordered_map<const Key*, Place, IndexHash, IndexEqual> index_;
  size_t used_ = 0;
};

}  // namespace kdr
