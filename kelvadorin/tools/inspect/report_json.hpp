// The JSON documents of `kdr info`, `kdr verify` and `kdr diff`, built here
// so that a caller of the library gets the same document the command prints.
// Each is printed as a two-space indented dump, stray label bytes as U+FFFD
// (see dump_report).
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/inspect/archive_check.hpp"
#include "kelvadorin/tools/inspect/archive_diff.hpp"
#include "kelvadorin/tools/inspect/archive_totals.hpp"

namespace kdr {

// The text of a document as the commands print it, without the final newline.
std::string dump_report(const nlohmann::ordered_json& doc);

// info: the header, the namespace spans and the totals of `archive`.
nlohmann::ordered_json info_json(std::string_view archive, const KdrReader& reader, const ArchiveTotals& totals);

// Failing entries a verify report shows one by one; the rest it only counts.
inline constexpr uint64_t VERIFY_FAILURES_SHOWN = 100;
// What verify says of an archive without an integrity manifest.
inline constexpr std::string_view VERIFY_NO_MANIFEST_NOTE =
    "no integrity manifest: damage inside any entry, raw or compressed, may go undetected; convert the inputs "
    "again with kdr convert, which writes one unless --no-integrity is given";

// {"entry": ..., "reasons": [...]}
nlohmann::ordered_json verify_failure_json(const VerifyFailure& failure);
// verify: counts, the checks run, `shown` (the first VERIFY_FAILURES_SHOWN
// failures, as verify_failure_json) and how many were not shown, and the note
// when there is no manifest.
nlohmann::ordered_json verify_json(std::string_view archive, const VerifyReport& report, bool quick,
                                   nlohmann::ordered_json shown);

// "added", "removed" or "changed".
std::string_view diff_kind_name(DiffKind kind);
// One difference: namespace, file id, change, what changed, and the old and
// new type id and size where there is an entry.
nlohmann::ordered_json diff_entry_json(const DiffEntry& difference);
// What each side's hashes came from: "integrity manifest" or "payloads".
nlohmann::ordered_json diff_compared_by_json(const DiffReport& report);

// The diff document, written as the differences are found so that memory
// stays bounded whatever their number: the archives, `entries` (an array of
// diff_entry_json; left out with --stat), then whether identical, the counts
// in all and per namespace, how many payloads were hashed and what the
// hashes came from. The text is the two-space indented dump of that document.
class DiffJsonWriter {
 public:
  DiffJsonWriter(std::string_view old_archive, std::string_view new_archive, bool list_entries);
  // Appends the document's start to `out`; call once, first.
  void start(std::string& out) const;
  // Appends one difference to `out`.
  void add(const DiffEntry& difference, std::string& out);
  // Appends the rest of the document, through its closing brace and newline.
  void finish(const DiffReport& report, std::string& out) const;

 private:
  std::string old_archive_;
  std::string new_archive_;
  bool list_entries_;
  uint64_t listed_ = 0;
};

}  // namespace kdr
