// Making a patch archive: the payloads a newer archive has that an older one
// cannot supply, and the patch entry that records the rest of the newer
// archive and identifies the older one, so that a sync turns a copy of the
// older archive into the newer one byte for byte without the network.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct PatchRequest {
  std::filesystem::path old_archive;  // the base: the archive the patch applies to
  std::filesystem::path new_archive;  // the archive applying the patch makes
  std::filesystem::path out;
};

struct PatchSummary {
  uint64_t entries = 0;       // in the newer archive
  uint64_t supplied = 0;      // payloads the older archive holds in the same stored form
  uint64_t rebuilt = 0;       // payloads applying builds again from the newer index (the index page map)
  uint64_t whole = 0;         // payloads carried as stored
  uint64_t deltas = 0;        // payloads carried as deltas of the older archive's entry under the same key
  uint64_t carried_bytes = 0;  // stored bytes of the payloads carried (deltas as their frames)
  uint64_t gap_bytes = 0;     // bytes of the payload region no entry covers
  uint64_t bytes_out = 0;     // the patch archive's length
  bool identical() const { return whole == 0 && deltas == 0 && gap_bytes == 0; }
};

// Writes the patch that brings `old_archive` up to `new_archive` to `out`,
// through the atomic output (the usual output checks; `out` may be neither
// input). The newer archive must have an integrity manifest: it is what
// proves that a payload of the older archive is the one wanted (refused
// otherwise, naming the archive). Every payload the patch carries or leaves
// to the older archive is checked by decoding and hashing: a newer payload
// against the newer manifest, an older one against the hash the newer
// manifest lists, so damage on either side is never passed on.
//
// A newer payload is left to the older archive when some older entry, under
// any key, is stored in the same form (compressed or not, same stored size)
// and decodes to the size and hash the newer manifest lists. Otherwise it is
// carried under its own key: as a delta (a zstd frame made with the older
// entry of the same key as its prefix, stored raw with producer marker 1)
// when that is smaller than its stored payload and compressing the entry
// again as the archive writer does gives its stored payload exactly; else
// as stored. The patch has an integrity manifest of its own entries.
// `run`: progress by the decoded bytes of the newer archive looked at, and
// where the inputs are read (local files or URLs) and the output written.
ToolResult<PatchSummary> write_archive_patch(const PatchRequest& request, const RunOptions& run = {});

}  // namespace kdr
