// One archive file's answers of resources, kept in the server's cache: a
// popular resource is read (and decoded) once, and its answer made once,
// not once per request. What this part keeps counts against the server's
// one budget and goes with the part.
//
// Threading: find() and keep() may be called from any number of threads.
// Lookups share the cache's lock and write nothing but a flag, so one
// request thread paused mid-lookup never holds up another's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvadorin/serve/server_cache.hpp"
#include "kelvadorin/serve/shared_answer.hpp"

namespace kdr::serve {

class ResourceCache {
 public:
  // The largest resource kept; a larger one is read from the file each time.
  static constexpr size_t kLargest = 1u << 20;

  explicit ResourceCache(std::shared_ptr<ServerCache> cache) : part_(std::move(cache)) {}

  std::shared_ptr<const SharedAnswer> find(std::string_view label, uint32_t id) const;
  // Keeps `answer` unless its bytes are larger than kLargest.
  void keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer) const;

 private:
  // The part's prefix, "label" + '\0' + the id's four bytes: labels hold no
  // zero byte.
  void key_of(std::string_view label, uint32_t id, std::string& key) const;
  ServerCache::Part part_;
};

}  // namespace kdr::serve
