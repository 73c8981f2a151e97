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
// diff: whether identical, the counts in all and per namespace, `entries` (an
// array of diff_entry_json; left out when not given, as with --stat) and how
// many payloads were hashed.
nlohmann::ordered_json diff_json(std::string_view old_archive, std::string_view new_archive, const DiffReport& report,
                                 std::optional<nlohmann::ordered_json> entries);

}  // namespace kdr
