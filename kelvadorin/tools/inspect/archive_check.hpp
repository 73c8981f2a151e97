// Verification of every entry of an archive.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

// What a failing entry's reason is about, for scripts that act on a kind of
// failure without parsing the text. The codes (verify_problem_code) are part
// of the verify document and never change meaning.
enum class VerifyProblem : uint8_t {
  IndexRecord,         // "index-record": an index record cannot be read
  IndexOrder,          // "index-order": not strictly sorted by namespace and file id
  NamespaceSpan,       // "namespace-span": its namespace is not its span's
  PayloadRange,        // "payload-range": its payload lies outside the data region
  PayloadOverlap,      // "payload-overlap": its payload runs into another's
  PayloadSize,         // "payload-size": stored raw in other than its size
  ReservedFlag,        // "reserved-flag": flag bit 1 is set
  Lookup,              // "lookup": looking its key up fails or finds another record
  Decode,              // "decode": its payload does not read back to its size
  ManifestUnreadable,  // "manifest-unreadable": the integrity manifest entry itself is broken
  ManifestUnlisted,    // "manifest-unlisted": the integrity manifest does not list it
  ManifestType,        // "manifest-type": its type id is not the manifest's
  ManifestSize,        // "manifest-size": its size is not the manifest's
  HashMismatch,        // "hash-mismatch": its bytes do not match the manifest's hash
  ManifestExtra,       // "manifest-extra": a manifest record names no entry
  Transport,           // "transport": the archive could no longer be read (the check stopped there)
};
inline constexpr VerifyProblem VERIFY_PROBLEMS[] = {
    VerifyProblem::IndexRecord,      VerifyProblem::IndexOrder,         VerifyProblem::NamespaceSpan,
    VerifyProblem::PayloadRange,     VerifyProblem::PayloadOverlap,     VerifyProblem::PayloadSize,
    VerifyProblem::ReservedFlag,     VerifyProblem::Lookup,             VerifyProblem::Decode,
    VerifyProblem::ManifestUnreadable, VerifyProblem::ManifestUnlisted, VerifyProblem::ManifestType,
    VerifyProblem::ManifestSize,     VerifyProblem::HashMismatch,       VerifyProblem::ManifestExtra,
    VerifyProblem::Transport,
};
std::string_view verify_problem_code(VerifyProblem problem);

struct VerifyReason {
  VerifyProblem problem;
  std::string text;  // "payload overlaps the payload of entry 1"
  bool operator==(const VerifyReason&) const = default;
};

// One entry that failed verification, with every reason found for it.
struct VerifyFailure {
  uint64_t index = 0;   // position in the index
  std::string entry;    // "entry 3 (vuz/portal:0x0A000001)", or "index record 3" when unreadable
  // The entry's key; absent for an index record that cannot be read.
  std::optional<std::string> namespace_label;
  std::optional<uint32_t> file_id;
  // Set for a manifest record that names no entry: its position among the
  // manifest's records (`index` then counts on past the index's end).
  std::optional<uint64_t> manifest_record;
  std::vector<VerifyReason> reasons;
  // "<entry>: <reason>; <reason>"
  std::string text() const;
};

// Where a check stopped because the archive's bytes could no longer be read
// (the server was lost): nothing is known of the entries from `checked` on.
struct VerifyStop {
  uint64_t checked = 0;  // entries checked before the one that could not be read
  uint64_t total = 0;    // entries the header counts
  std::string reason;    // the read's failure
};

// The incomplete check in words, for a report of `report` (whose `stopped` is
// set): "lost the server after 5542 of 22743 entries; nothing found wrong
// before that (<reason>)", or "could no longer read the archive after ..."
// when `served` is false.
struct VerifyReport;
std::string describe_stop(const VerifyReport& report, bool served);

// Counts only: failures go to the caller's sink as they are found, so memory
// does not grow with their number.
struct VerifyReport {
  uint64_t entries = 0;         // index records checked
  uint64_t failed_entries = 0;  // of those, the ones with at least one failure
  uint64_t bytes = 0;           // bytes read back, decoded, from every entry (core assets too)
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
  // Set when the check ended early: the report is then incomplete.
  std::optional<VerifyStop> stopped;
  bool ok() const { return failed_entries == 0 && manifest_extra_records == 0 && !stopped; }
};

// The checks of one index record that need nothing but the index: its order
// after the one before, its namespace against its span's, its payload's
// range, a raw payload's stored size. verify_archive makes them, and so does
// every front end that walks an index before trusting it (serve at opening),
// so that a bad index reads the same wherever it is met.
// Threading: one walk, one thread.
class IndexRecordCheck {
 public:
  explicit IndexRecordCheck(const KdrReader& reader);
  // Appends the problems of the record at `index` (records come in index
  // order, each once) to `reasons`, in the order verify reports them.
  void check(uint64_t index, const KdrEntry& entry, std::vector<VerifyReason>& reasons);
  // How a failing record is named in every report: "entry 3 (vuz/portal:0x0A000001)".
  static std::string entry_name(uint64_t index, const KdrEntry& entry);

 private:
  const std::vector<KdrNamespaceIndexEntry>& spans_;
  uint64_t metadata_offset_;
  std::optional<KdrEntry> previous_;
  size_t span_ = 0;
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
// as one failing entry. A read that fails for want of the archive's bytes (a
// source's own failure, IoError::Kind::Other: a lost server; not a short file
// or a system error) ends the check at once, as `stopped` says: entries after
// it are not reported as failing, and `on_failure` is told that entry once,
// with the one reason `Transport`, which failed_entries does not count.
// `run`: threads that decode and hash payloads, the caller's among them (the
// failures, their order and the report are the same for every count), and
// progress by the stored bytes walked so far out of the data region's. The
// reader is the only file read, so its file system is not used.
VerifyReport verify_archive(const KdrReader& reader, const VerifyFailureSink& on_failure = {},
                            const VerifyOptions& options = {}, const RunOptions& run = {});

}  // namespace kdr
