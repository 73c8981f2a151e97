// Answers of resources kept in memory, the least recently used dropped
// first, within a byte budget: a popular resource is read (and decoded)
// once, and its answer made once, not once per request.
//
// Threading: find() and keep() may be called from any number of threads.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvadorin/tools/serve/shared_answer.hpp"

namespace kdr::serve {

class ResourceCache {
 public:
  // The bytes kept at most, and the largest resource kept.
  static constexpr size_t kBudget = 32u << 20;
  static constexpr size_t kLargest = 1u << 20;

  std::shared_ptr<const SharedAnswer> find(std::string_view label, uint32_t id);
  // Keeps `answer` unless its bytes are larger than kLargest.
  void keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer);

 private:
  // "label" + '\0' + the id's four bytes: labels hold no zero byte.
  static std::string key_of(std::string_view label, uint32_t id);
  static void key_of(std::string_view label, uint32_t id, std::string& key);
  using Entry = std::pair<std::string, std::shared_ptr<const SharedAnswer>>;
  std::mutex lock_;
  std::list<Entry> recent_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace kdr::serve
