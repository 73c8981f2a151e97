// What an archive holds, counted one way for every report: `kdr info` and the
// summary `kdr convert` prints after writing both go through here, so their
// numbers and their ratio always agree.
//
// Threading: reads the reader it is given only, so any number of threads may
// count over one shared reader.
#pragma once

#include <cstdint>
#include <string>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

struct ArchiveTotals {
  uint64_t entries = 0;     // every index record
  uint64_t compressed = 0;  // of those, the ones stored as a zstd frame
  // Game records: every entry outside "kelvadorin/core". Their decoded bytes
  // and what the archive stores for them; the ratio is computed from these.
  uint64_t resource_entries = 0;
  uint64_t resource_bytes = 0;
  uint64_t stored_bytes = 0;
  // Assets the tools derive into "kelvadorin/core" (the kinematics asset, the
  // integrity manifest): stated apart, since they are not game data.
  uint64_t core_entries = 0;
  uint64_t core_bytes = 0;
  uint64_t core_stored_bytes = 0;
  uint64_t kinematics_bytes = 0;  // the kinematics asset's decoded size, 0 when absent
  // Whether an integrity manifest entry is there; whether it is sound is
  // for verify to say.
  bool integrity_manifest = false;

  // Stored bytes per resource byte (1 for an archive without game records).
  double ratio() const;
  // Counts one more index record, for a caller walking the index itself.
  void add(const KdrEntry& entry);
};

// Walks the index once; fails with the reader's text when a record cannot be read.
ToolResult<ArchiveTotals> archive_totals(const KdrReader& reader);

// The totals as report lines, each ending in a newline:
//   resource bytes 5000 in 4 entries
//   stored bytes   1200
//   ratio          0.240 (stored / resource bytes)
//   core assets    2 entries, 900 bytes, 700 stored (kinematics asset 850 bytes; not in the ratio)
std::string describe_totals(const ArchiveTotals& totals);

}  // namespace kdr
