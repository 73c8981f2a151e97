// The boot shards a server has built, per spawn, for one archive file: each
// is built once, by the first request that asks for it, and kept in the
// server's cache while the file is unchanged (a replaced file comes with a
// new, empty part) and while the server's one budget has room for it.
//
// Threading: get() may be called from any number of threads; a second
// request for a shard being built waits for that build.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/serve/server_cache.hpp"

namespace kdr::serve {

struct BuiltShard {
  std::string archive;    // the shard archive's bytes, as kdr shard writes them
  std::string keys_json;  // its keep set as a JSON document
};

// Builds shards once per spawn, whatever their type: the part of ShardCache
// that does not depend on it.
class SpawnBuilds {
 public:
  struct Made {
    std::shared_ptr<const void> shard;
    size_t footprint = 0;
  };
  using Build = std::function<ToolResult<Made>()>;

  explicit SpawnBuilds(std::shared_ptr<ServerCache> cache) : part_(std::move(cache)) {}
  // The shard of `spawn`, made by `build` unless it is kept or being built.
  // A failed build is not kept: the next request tries again.
  ToolResult<std::shared_ptr<const void>> get(uint32_t spawn, const Build& build);

 private:
  struct Slot {
    std::mutex building;
    std::shared_ptr<const void> shard;
  };
  ServerCache::Part part_;
  std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<Slot>> building_;  // spawns being built now
};

// `Shard`: any value with a `size_t footprint(const Shard&)` beside it, the
// memory keeping it costs.
template <class Shard>
class ShardCache {
 public:
  explicit ShardCache(std::shared_ptr<ServerCache> cache) : builds_(std::move(cache)) {}

  using Build = std::function<ToolResult<Shard>(uint32_t spawn)>;
  // The shard of `spawn`, built with `build` when it is not kept. A failed
  // build is not kept: the next request tries again.
  ToolResult<std::shared_ptr<const Shard>> get(uint32_t spawn, const Build& build) {
    auto got = builds_.get(spawn, [&]() -> ToolResult<SpawnBuilds::Made> {
      auto built = build(spawn);
      if (!built) return std::unexpected(std::move(built.error()));
      const size_t cost = footprint(*built);
      return SpawnBuilds::Made{std::make_shared<const Shard>(std::move(*built)), cost};
    });
    if (!got) return std::unexpected(std::move(got.error()));
    return std::static_pointer_cast<const Shard>(std::move(*got));
  }

 private:
  SpawnBuilds builds_;
};

inline size_t footprint(const BuiltShard& shard) {
  // The two strings and the objects around them.
  return 512 + shard.archive.size() + shard.keys_json.size();
}

}  // namespace kdr::serve
