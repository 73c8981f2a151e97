/*
 * Turns a source layout into slots covering the bytes between head and tail, picks where each
 * slot's bytes come from, and fills the run's figures. cut_slots comes first: it checks every
 * index entry against the integrity manifest, then cuts the region into entry slots and gap slots.
 * choose_origins then takes slots from the partial file or local archives, requires every delta
 * base to be held locally, and merges the source ranges still to fetch. A slot gets a hash only
 * from the manifest, and slots without one are always read from the source. target_is_result tells
 * whether the old target already is the result.
 */
#include "kelvadorin/tools/sync/sync_plan.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/id_text.hpp"

#include <algorithm>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr {

namespace {

// The manifest cannot vouch for itself, so its slot hash comes from layout.manifest_hash instead
// of a record.
bool is_manifest_entry(const KdrEntry& e, uint32_t manifest_id) {
  return e.namespace_label() == CORE_NAMESPACE && e.file_id == manifest_id;
}

ToolError damaged(std::string_view source_name, const KdrEntry& e, std::string what) {
  return ToolError::coded(ErrorCode::Corruption,
                          fmt::format("{}: {} {}: the archive is damaged, and nothing was changed", source_name,
                                      entry_key_text(e), what));
}

}  // namespace

// Slots still read from the source, in slot order, each with its entry when it has one.
std::vector<SyncPiece> SyncPlan::source_pieces() const {
  std::vector<SyncPiece> pieces;
  for (const SyncSlot& slot : slots)
    if (slot.origin == SlotOrigin::Source)
      pieces.push_back({.offset = slot.offset, .length = slot.length, .entry = slot.entry});
  return pieces;
}

// Zero when there are no slots.
uint64_t SyncPlan::largest_slot() const {
  uint64_t most = 0;
  for (const SyncSlot& slot : slots) most = std::max(most, slot.length);
  return most;
}

ToolResult<SyncPlan> cut_slots(const SyncLayout& layout, std::string_view source_name) {
  SyncPlan plan;
  const IntegrityManifest* manifest = layout.manifest.get();
  plan.figures.entries = layout.entries.size();
  plan.figures.source_has_manifest = manifest != nullptr;
  // What each payload must decode to; an index the manifest does not vouch
  // for is refused before anything is fetched.
  std::vector<std::optional<uint64_t>> hashes(layout.entries.size());
  if (manifest) {
    const uint32_t manifest_id = integrity_manifest_id_in(layout.entries);
    // The first entry that fails a check ends the call, so no plan is made and nothing is fetched.
    for (size_t i = 0; i < layout.entries.size(); ++i) {
      const KdrEntry& e = layout.entries[i];
      if (is_manifest_entry(e, manifest_id)) {
        hashes[i] = layout.manifest_hash;
        continue;
      }
      const IntegrityRecord* record = manifest->find(e.namespace_, e.file_id);
      if (!record)
        return std::unexpected(damaged(source_name, e, "is in the index but not in the integrity manifest"));
      if (record->size != e.size || record->type_id != e.type_id)
        return std::unexpected(damaged(
            source_name, e,
            fmt::format("is {} bytes of type 0x{:08X} in the index but {} bytes of type 0x{:08X} in the integrity "
                        "manifest",
                        e.size, e.type_id, record->size, record->type_id)));
      hashes[i] = record->hash;
    }
  }

  // Entries that overlap or lie outside the region make the whole region one slot.
  const uint64_t region_begin = layout.head.size();
  const uint64_t region_end = layout.length - layout.tail.size();
  std::vector<size_t> order(layout.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ties on offset are broken by index so the order is deterministic; two nonzero entries at one
  // offset then fail the overlap check below.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return layout.entries[a].offset != layout.entries[b].offset ? layout.entries[a].offset < layout.entries[b].offset
                                                                 : a < b;
  });
  uint64_t empty = 0;
  plan.regular = region_begin <= region_end;
  uint64_t cursor = region_begin;
  for (const size_t i : order) {
    if (!plan.regular) break;
    const KdrEntry& e = layout.entries[i];
    // An entry with no stored bytes gets no slot, whatever its offset.
    if (e.comp_size == 0) {
      ++empty;
      continue;
    }
    // With cursor 100, an entry at offset 90 overlaps the previous one. Comparing comp_size with
    // region_end - offset avoids computing offset + comp_size, which could overflow.
    if (e.offset < cursor || e.offset > region_end || e.comp_size > region_end - e.offset) {
      plan.regular = false;
      break;
    }
    // With region_begin 16 and a first entry of 10 bytes at 40, this gives a gap slot {16, 24},
    // then the entry slot {40, 10}, and cursor becomes 50.
    if (e.offset > cursor) plan.slots.push_back({.offset = cursor, .length = e.offset - cursor});
    plan.slots.push_back({.offset = e.offset, .length = e.comp_size, .entry = i, .hash = hashes[i]});
    cursor = e.offset + e.comp_size;
  }
  if (plan.regular && cursor < region_end) plan.slots.push_back({.offset = cursor, .length = region_end - cursor});
  // An irregular plan keeps one slot with no entry and no hash, so all of it comes from the
  // source, and every entry counts as downloaded.
  if (!plan.regular) {
    plan.slots.clear();
    empty = 0;
    if (region_end > region_begin)
      plan.slots.push_back({.offset = region_begin, .length = region_end - region_begin});
  }
  // Entries that take no bytes count as fetched: there is nothing to copy.
  plan.figures.downloaded = plan.regular ? empty : layout.entries.size();
  return plan;
}

// Empty without a manifest, since no slot then has a hash and no local bytes can be used.
std::unordered_set<uint32_t> local_sizes_wanted(const SyncSource& source) {
  const SyncLayout& layout = source.layout();
  std::unordered_set<uint32_t> sizes;
  if (!layout.manifest) return sizes;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    sizes.insert(layout.entries[i].size);
    if (const auto base = source.base_of(i)) sizes.insert(base->size);
  }
  return sizes;
}

ToolResult<void> choose_origins(SyncPlan& plan, const SyncSource& source, const LocalEntries& local,
                                const SyncPartial& partial, std::string_view source_name) {
  const SyncLayout& layout = source.layout();
  SyncResult& f = plan.figures;
  for (SyncSlot& slot : plan.slots) {
    // Only bytes the manifest vouches for are taken from anywhere but the source.
    if (!slot.hash) continue;
    const KdrEntry& e = layout.entries[*slot.entry];
    // The partial file is tried before local archives. Its bytes are only a cache, so they must
    // still decode to the manifest's size and hash.
    if (partial.holds(slot.offset, slot.length)) {
      const auto kept = partial.read(slot.offset, slot.length);
      if (kept && stored_payload_matches(e, *kept, e.size, *slot.hash)) {
        slot.origin = SlotOrigin::Partial;
        f.resumed_bytes += slot.length;
        continue;
      }
    }
    // When neither the partial file nor a local archive holds the slot, its origin is left as it
    // was.
    if (auto found = local.find_stored(e, *slot.hash)) {
      slot.origin = SlotOrigin::Local;
      slot.local = *found;
    }
  }
  for (const SyncSlot& slot : plan.slots) {
    if (slot.entry && slot.origin == SlotOrigin::Local) {
      ++(slot.local.origin == LocalOrigin::Target ? f.reused_from_target : f.from_seeds);
      f.reused_bytes += slot.length;
    }
    else if (slot.entry && plan.regular)
      ++f.downloaded;
    if (slot.origin != SlotOrigin::Source) continue;
    // A payload the source builds from an older entry needs that entry here.
    if (!slot.entry) continue;
    // A missing delta base is reported before anything is fetched; an error from find_decoded is
    // passed on as it is.
    const auto base = source.base_of(*slot.entry);
    if (!base) continue;
    auto found = local.find_decoded(*base);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
      return std::unexpected(ToolError::coded(
          ErrorCode::NotFound,
          fmt::format("{}: {}: the patch holds it as a change of an entry of {} bytes hashing to {:016x}, which no "
                      "local archive holds intact; nothing was changed",
                      source_name, entry_key_text(layout.entries[*slot.entry]), base->size, base->hash)));
  }
  // What will be read of the source's own file, adjacent ranges joined.
  const std::vector<SyncPiece> pieces = plan.source_pieces();
  std::vector<ByteRange> ranges = source.file_ranges(pieces);
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (const ByteRange& r : ranges) {
    if (r.length == 0) continue;
    f.fetch_bytes += r.length;
    // Touching or overlapping ranges are joined: [0,10) and [5,15) give fetched [0,15).
    // fetch_bytes adds the lengths before joining, so it becomes 20.
    if (!f.fetched.empty() && f.fetched.back().end() >= r.first) {
      const uint64_t end = std::max(f.fetched.back().end(), r.end());
      f.fetched.back().length = end - f.fetched.back().first;
    } else {
      f.fetched.push_back(r);
    }
  }
  return {};
}

// True only when every slot is an entry reused from the target at its own offset, so no gap slot
// is left. The file length must also match, and the old head and tail bytes must equal the
// layout's.
bool target_is_result(const SyncPlan& plan, const SyncLayout& layout, const KdrReader& old) {
  if (!plan.regular || old.file_length() != layout.length || layout.tail.size() > UINT32_MAX) return false;
  for (const KdrEntry& e : layout.entries)
    if (e.comp_size == 0) return false;
  const bool in_place = std::ranges::all_of(plan.slots, [](const SyncSlot& slot) {
    return slot.entry && slot.origin == SlotOrigin::Local && slot.local.origin == LocalOrigin::Target &&
           slot.local.entry.offset == slot.offset;
  });
  if (!in_place) return false;
  // Reads raw file bytes through a made-up entry whose size and comp_size are both the length.
  // This is why a tail longer than UINT32_MAX is refused above.
  auto region = [&](uint64_t offset, uint64_t length) {
    KdrEntry raw;
    raw.offset = offset;
    raw.size = raw.comp_size = static_cast<uint32_t>(length);
    return old.read_stored_bytes(raw);
  };
  auto head = region(0, layout.head.size());
  auto tail = region(layout.length - layout.tail.size(), layout.tail.size());
  return head && tail && *head == layout.head && *tail == layout.tail;
}

}  // namespace kdr
