/*
 * An in-memory least-recently-used cache of answers, keyed by label and id. `recent_` holds the
 * entries, most recent first. `index_` maps each key to its node in that list, and one mutex
 * guards both together with `bytes_`. find() moves a hit to the front, and keep() adds new entries
 * at the front and evicts from the back until the byte total is within kBudget.
 */
#include "kelvadorin/tools/serve/resource_cache.hpp"

namespace kdr::serve {

// Builds the key in place, with the id's bytes least significant first: id 0x01020304 follows the
// zero byte as 04 03 02 01.
void ResourceCache::key_of(std::string_view label, uint32_t id, std::string& key) {
  key.assign(label);
  key.push_back('\0');
  for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((id >> shift) & 0xFF));
}

std::string ResourceCache::key_of(std::string_view label, uint32_t id) {
  std::string key;
  key_of(label, id, key);
  return key;
}

std::shared_ptr<const SharedAnswer> ResourceCache::find(std::string_view label, uint32_t id) {
  // Every request looks here first: the key is made in the thread's own
  // buffer, which stops allocating once it has held the longest label.
  thread_local std::string key;
  key_of(label, id, key);
  std::lock_guard lock(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without invalidating the iterator stored in `index_`, so the map stays
  // valid.
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void ResourceCache::keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer) {
  if (!answer || !answer->bytes() || answer->bytes()->size() > kLargest) return;
  std::string key = key_of(label, id);
  std::lock_guard lock(lock_);
  // A key already present keeps its first answer and its place, and `bytes_` is not counted twice.
  if (index_.contains(key)) return;
  bytes_ += answer->bytes()->size();
  recent_.emplace_front(key, std::move(answer));
  index_.emplace(std::move(key), recent_.begin());
  // The new entry is never evicted: it is at the front and is at most kLargest, well under
  // kBudget.
  while (bytes_ > kBudget && !recent_.empty()) {
    bytes_ -= recent_.back().second->bytes()->size();
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
}

}  // namespace kdr::serve
