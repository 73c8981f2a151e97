// The boot shards a server has built, per spawn, for one archive file: each
// is built once, by the first request that asks for it, and kept while the
// file is unchanged (a replaced file comes with a new, empty cache).
//
// Threading: get() may be called from any number of threads; a second
// request for a shard being built waits for that build.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelvadorin/tools/error.hpp"

namespace kdr::serve {

struct BuiltShard {
  std::string archive;    // the shard archive's bytes, as kdr shard writes them
  std::string keys_json;  // its keep set as a JSON document
};

class ShardCache {
 public:
  // Shards kept at once; the oldest goes first. A shard of a sample world is
  // a few hundred KiB, of a real one a few MiB.
  static constexpr size_t kKept = 8;

  using Build = std::function<ToolResult<BuiltShard>(uint32_t spawn)>;
  // The shard of `spawn`, built with `build` when it is not kept. A failed
  // build is not kept: the next request tries again.
  ToolResult<std::shared_ptr<const BuiltShard>> get(uint32_t spawn, const Build& build);

 private:
  struct Slot {
    std::mutex building;
    std::shared_ptr<const BuiltShard> shard;
  };
  std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<Slot>> slots_;
  std::deque<uint32_t> order_;
};

}  // namespace kdr::serve
