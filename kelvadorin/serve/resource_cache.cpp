#include "kelvadorin/serve/resource_cache.hpp"

#include <mutex>

namespace kdr::serve {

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
  std::shared_lock lock(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Written only when it changes, so a popular answer's flag is not a
  // line every thread writes on every request.
  if (!it->second->asked.load(std::memory_order_relaxed)) it->second->asked.store(true, std::memory_order_relaxed);
  return it->second->answer;
}

void ResourceCache::keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer) {
  if (!answer || !answer->bytes() || answer->bytes()->size() > kLargest) return;
  std::string key = key_of(label, id);
  std::unique_lock lock(lock_);
  if (index_.contains(key)) return;
  footprint_ += answer->footprint();
  Kept& kept = queue_.emplace_back();
  kept.key = std::move(key);
  kept.answer = std::move(answer);
  index_.emplace(kept.key, std::prev(queue_.end()));
  while (footprint_ > kBudget && !queue_.empty()) {
    Kept& first = queue_.front();
    if (first.asked.load(std::memory_order_relaxed)) {
      first.asked.store(false, std::memory_order_relaxed);
      queue_.splice(queue_.end(), queue_, queue_.begin());
      continue;
    }
    footprint_ -= first.answer->footprint();
    index_.erase(first.key);
    queue_.pop_front();
  }
}

}  // namespace kdr::serve
