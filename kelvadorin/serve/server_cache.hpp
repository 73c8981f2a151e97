// Everything kdr serve keeps in memory to answer faster, in one budget for
// the whole process whatever the number of archives: the answers of
// resources and the boot shards of every archive file it serves. What keeps
// longest unasked goes first (see ByteBudgetCache).
//
// The cache is shared by parts (one archive file's decoded answers, its
// stored frames, its shards), each with keys of its own and values of one
// type, dropped with the part: a replaced archive file takes what was kept
// for it along when its last request is done.
//
// Threading: any number of threads may look up and keep at once, through
// any number of parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvadorin/tools/base/byte_budget_cache.hpp"

namespace kdr::serve {

class ServerCache {
 public:
  // What the kept values may take, counting what is kept around each.
  static constexpr size_t kBudget = 128u << 20;

  explicit ServerCache(size_t budget = kBudget) : kept_(budget) {}

  // One part's keys and values. Each value is kept as the type its part
  // keeps, behind a pointer without one.
  class Part {
   public:
    explicit Part(std::shared_ptr<ServerCache> cache);
    ~Part();
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    // Empties `key` and starts it with this part's prefix; the caller adds
    // the rest.
    void start_key(std::string& key) const { key.assign(prefix_, sizeof prefix_); }
    std::shared_ptr<const void> find(std::string_view key) const { return cache_->kept_.find(key).value; }
    // Keeps `value` unless the key is kept already; `footprint` is what
    // keeping it costs.
    void keep(std::string key, std::shared_ptr<const void> value, size_t footprint) const {
      cache_->kept_.keep(std::move(key), {std::move(value), footprint});
    }

   private:
    std::shared_ptr<ServerCache> cache_;
    // The part's number: every key of a part is as long as its prefix at
    // least, so no part's keys begin with another's.
    char prefix_[sizeof(uint64_t)];
  };

  size_t budget() const { return kept_.budget(); }
  size_t used() const { return kept_.used(); }

 private:
  struct Kept {
    std::shared_ptr<const void> value;
    size_t footprint = 0;
  };
  struct Footprint {
    size_t operator()(const Kept& kept) const { return kept.footprint; }
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  ByteBudgetCache<std::string, Kept, Footprint, TextHash> kept_;
  std::atomic<uint64_t> parts_ = 0;
};

}  // namespace kdr::serve
