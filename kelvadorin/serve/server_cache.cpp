/*
 * Gives each cache part a distinct key prefix made from a process-wide counter, and drops every
 * entry with that prefix when the part is destroyed.
 */
#include "kelvadorin/serve/server_cache.hpp"

#include <cstring>

namespace kdr::serve {

ServerCache::Part::Part(std::shared_ptr<ServerCache> cache) : cache_(std::move(cache)) {
  // Relaxed order suffices: only distinct numbers matter, not their order against other memory.
  const uint64_t number = cache_->parts_.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(prefix_, &number, sizeof prefix_);
}

ServerCache::Part::~Part() {
  const std::string_view prefix(prefix_, sizeof prefix_);
  cache_->kept_.forget_if([&](const std::string& key) { return key.starts_with(prefix); });
}

}  // namespace kdr::serve
