// Answers of resources kept in memory within a byte budget: a popular
// resource is read (and decoded) once, and its answer made once, not once
// per request. When the budget is full, the answer kept longest that has
// not been asked for since the last time it was looked at goes first (a
// second chance for each, close to least recently used).
//
// Threading: find() and keep() may be called from any number of threads.
// Lookups share the lock and write nothing but a flag, so one request
// thread paused mid-lookup never holds up another's.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvadorin/serve/shared_answer.hpp"

namespace kdr::serve {

class ResourceCache {
 public:
  // The memory the kept answers may take (their footprints), and the
  // largest resource kept.
  static constexpr size_t kBudget = 32u << 20;
  static constexpr size_t kLargest = 1u << 20;

  std::shared_ptr<const SharedAnswer> find(std::string_view label, uint32_t id);
  // Keeps `answer` unless its bytes are larger than kLargest.
  void keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer);

 private:
  // "label" + '\0' + the id's four bytes: labels hold no zero byte.
  static std::string key_of(std::string_view label, uint32_t id);
  static void key_of(std::string_view label, uint32_t id, std::string& key);
  struct Kept {
    std::string key;
    std::shared_ptr<const SharedAnswer> answer;
    std::atomic<bool> asked = false;  // asked for since last looked at
  };
  std::shared_mutex lock_;
  std::list<Kept> queue_;  // the next to be looked at first
  std::unordered_map<std::string_view, std::list<Kept>::iterator> index_;  // keys held by the entries
  size_t footprint_ = 0;
};

}  // namespace kdr::serve
