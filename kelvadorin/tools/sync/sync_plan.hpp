// What a sync will do, decided before a byte is fetched or written: the
// payload region of the result cut into slots (each payload, and the bytes
// between payloads no entry covers), where each slot's bytes come from (an
// interrupted run's partial file, a local archive, or the source), and the
// figures a dry run prints. Planning reads local payloads and kept pieces to
// prove them, and checks that every older entry the source builds a payload
// from is at hand, so a dry run fails exactly when the run would.
//
// Threading: a plan is a plain value; planning works on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/sync/local_entries.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

enum class SlotOrigin { Source, Partial, Local };

struct SyncSlot {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<size_t> entry = {};   // in the layout, when the slot is a payload
  // What the payload must decode to: the manifest's hash of the entry, or
  // for the manifest's own payload the hash of the manifest read at open.
  // None for bytes no entry covers and for a source without a manifest:
  // those come from the source, as it is read this run.
  std::optional<uint64_t> hash = {};
  SlotOrigin origin = SlotOrigin::Source;
  LocalEntries::Found local = {};  // SlotOrigin::Local
};

struct SyncPlan {
  std::vector<SyncSlot> slots;  // ascending by offset, covering the payload region
  // The figures of the run: counts by origin, the bytes and ranges to fetch,
  // those kept from an interrupted run. Traffic is filled in by the run.
  SyncResult figures;
  // False when entries overlap or lie outside the payload region (no writer
  // makes that): the region is then one slot, fetched whole.
  bool regular = true;

  // The pieces the source supplies, in order.
  std::vector<SyncPiece> source_pieces() const;
  // The most bytes one slot holds.
  uint64_t largest_slot() const;
};

// The slots of `layout`'s payload region, every one from the source yet.
// Refused (Corruption), naming `source_name` and the entry: an index record
// whose manifest record has another size or type id, or that the manifest
// does not list (the manifest's own entry aside): a source whose index and
// manifest disagree is damaged.
ToolResult<SyncPlan> cut_slots(const SyncLayout& layout, std::string_view source_name);

// The decoded sizes of local entries worth indexing for `source`: those of
// the result's entries and of the older entries its deltas are built from;
// none for a source without a manifest, which proves nothing local.
std::unordered_set<uint32_t> local_sizes_wanted(const SyncSource& source);

// Decides where each slot comes from: a kept piece when its bytes decode to
// the slot's hash, else a local payload proven the same way, else the
// source; then checks the source's delta bases are at hand (refused,
// NotFound, naming the entry and the base otherwise).
ToolResult<void> choose_origins(SyncPlan& plan, const SyncSource& source, const LocalEntries& local,
                                const SyncPartial& partial, std::string_view source_name);

// Whether `old` already is the result: every payload its own in its own
// place (each proven when the plan chose it), and the same header, metadata
// and index.
bool target_is_result(const SyncPlan& plan, const SyncLayout& layout, const KdrReader& old);

}  // namespace kdr
