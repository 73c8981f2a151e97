// Two releases of the sample world made the way users make them: an archive
// extracted, some records edited by a few bytes, a few added and a few
// removed, and the folder converted back (with its integrity manifest). For
// tests and benchmarks of updating one release to the next.
//
// Threading: one call at a time per folder; calls share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelvadorin/tools/error.hpp"

namespace kdr::testing {

// (namespace label, file id)
using ReleaseKey = std::pair<std::string, uint32_t>;

struct ReleaseEdits {
  // Share of the game records edited; each edited record has one byte in
  // every `edit_stride` changed (at least one).
  double changed_fraction = 0.01;
  uint32_t edit_stride = 512;
  // Bytes appended to each edited record (negative: cut from its end, down
  // to one byte), so the release changes sizes as real ones do.
  int32_t resize = 0;
  uint32_t added = 4;    // records added in vuz/portal, a few KiB each
  uint32_t removed = 4;  // records removed
  // Setups added as copies of the world's first under new ids, so the
  // kinematics asset is derived again and changes size.
  uint32_t setups_added = 0;
  uint64_t seed = 1;     // the same seed and world always give the same releases
};

struct ReleasePair {
  std::filesystem::path old_archive;  // DIR/old.kdr
  std::filesystem::path new_archive;  // DIR/new.kdr
  // Keys of NEW whose decoded bytes OLD does not hold under the same key
  // (edited and added records, and a derived core entry that changed with
  // them), and keys of OLD that NEW no longer has; both in key order.
  std::vector<ReleaseKey> changed;
  std::vector<ReleaseKey> removed;
};

// Extracts `world` (an archive with an integrity manifest) to DIR/release.d,
// converts it back to DIR/old.kdr, edits the folder as `edits` says and
// converts it to DIR/new.kdr. Setups, motion tables and animations are never
// edited or removed, so the kinematics asset derived from them stays unless
// setups are added; the integrity manifest is written afresh for NEW.
ToolResult<ReleasePair> make_release_pair(const std::filesystem::path& world, const std::filesystem::path& dir,
                                          const ReleaseEdits& edits = {});

// Two archives made otherwise (the sample world at two scales) as a pair:
// what changed and what went, by their integrity manifests.
ToolResult<ReleasePair> compare_releases(const std::filesystem::path& old_archive,
                                         const std::filesystem::path& new_archive);

}  // namespace kdr::testing
