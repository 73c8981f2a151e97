// Verification of every entry of an archive.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

// One entry that failed verification, with every reason found for it.
struct VerifyFailure {
  uint64_t index = 0;   // position in the index
  std::string entry;    // "entry 3 (vuz/portal:0x0A000001)", or "index record 3" when unreadable
  std::vector<std::string> reasons;
  // "<entry>: <reason>; <reason>"
  std::string text() const;
};

// Counts only: failures go to the caller's sink as they are found, so memory
// does not grow with their number.
struct VerifyReport {
  uint64_t entries = 0;         // index records checked
  uint64_t failed_entries = 0;  // of those, the ones with at least one failure
  uint64_t bytes = 0;           // decoded resource bytes read back
  // Whether the archive carries a readable integrity manifest, and how many
  // of its records name no entry of the archive (each reported as a failure).
  bool has_manifest = false;
  uint64_t manifest_extra_records = 0;
  // The checks that ran, in order, as short names for reports.
  std::vector<std::string> checks;
  // What no writer leaves but a reader accepts: bytes after the index,
  // index records whose storage id or reserved bytes are not zero. They do
  // not fail verification.
  std::vector<std::string> warnings;
  bool ok() const { return failed_entries == 0 && manifest_extra_records == 0; }
};

struct VerifyOptions {
  // Checks the index and the manifest against each other without reading a
  // payload: types, sizes and coverage, not hashes.
  bool quick = false;
};

using VerifyFailureSink = std::function<void(const VerifyFailure&)>;

// Looks up and reads every entry through the reader's own find and read
// path, and checks what the reader relies on without checking: the index is
// strictly sorted, every record's namespace is its span's, payloads lie
// between the header and the metadata block without overlapping, raw
// entries store exactly their size, zstd entries decode to exactly it, and
// flag bit 1 is clear (bytes after the index and non-zero storage ids or
// reserved bytes become warnings). With an integrity manifest, every entry's type id,
// size and XXH3-64 must match its record, and every record must name an
// entry. Each
// failing entry goes to `on_failure` once, in index order. Payloads are
// streamed, so no entry is held whole; the overlap check keeps 16 bytes per
// index record. An index record that cannot be read ends the walk and counts
// as one failing entry.
// `run`: threads that decode and hash payloads, the caller's among them (the
// failures, their order and the report are the same for every count), and
// progress by the stored bytes walked so far out of the data region's. The
// reader is the only file read, so its file system is not used.
VerifyReport verify_archive(const KdrReader& reader, const VerifyFailureSink& on_failure = {},
                            const VerifyOptions& options = {}, const RunOptions& run = {});

}  // namespace kdr
