#include "kelvadorin/serve/shard_cache.hpp"

namespace kdr::serve {

ToolResult<std::shared_ptr<const void>> SpawnBuilds::get(uint32_t spawn, const Build& build) {
  std::string key;
  part_.start_key(key);
  for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((spawn >> shift) & 0xFF));
  if (auto kept = part_.find(key)) return kept;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(lock_);
    auto& current = building_[spawn];
    if (!current) current = std::make_shared<Slot>();
    slot = current;
  }
  // Whoever built the shard leaves it in the slot, for the requests that
  // waited; the slot goes once nobody builds.
  auto done = [&] {
    std::lock_guard lock(lock_);
    if (auto it = building_.find(spawn); it != building_.end() && it->second == slot) building_.erase(it);
  };
  std::lock_guard building(slot->building);
  if (slot->shard) return slot->shard;
  // Kept by a build that finished between the lookup above and this slot.
  if (auto kept = part_.find(key)) return kept;
  auto made = build();
  if (!made) {
    done();
    return std::unexpected(std::move(made.error()));
  }
  slot->shard = made->shard;
  part_.keep(std::move(key), std::move(made->shard), made->footprint);
  done();
  return slot->shard;
}

}  // namespace kdr::serve
