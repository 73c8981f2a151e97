#include "kelvadorin/serve/shard_cache.hpp"

#include <algorithm>

namespace kdr::serve {

ToolResult<std::shared_ptr<const BuiltShard>> ShardCache::get(uint32_t spawn, const Build& build) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(lock_);
    auto& kept = slots_[spawn];
    if (!kept) {
      kept = std::make_shared<Slot>();
      order_.push_back(spawn);
      if (order_.size() > kKept) {
        slots_.erase(order_.front());
        order_.pop_front();
      }
    }
    slot = kept;
  }
  std::lock_guard building(slot->building);
  if (slot->shard) return slot->shard;
  auto built = build(spawn);
  if (!built) return std::unexpected(std::move(built.error()));
  slot->shard = std::make_shared<const BuiltShard>(std::move(*built));
  return slot->shard;
}

}  // namespace kdr::serve
