// The JSON documents of `kdr info`, `kdr verify`, `kdr diff` and `kdr show`,
// built here so that a caller of the library, and `kdr serve`, get the same
// document the command prints; and the documents only `kdr serve` answers
// with (the archives served, the record kinds, a page of the listing, a
// shard's keys, a failure). Each is printed as a two-space indented dump,
// stray label bytes as U+FFFD (see dump_report).
//
// Each document opens with "format" (which document it is) and "version"
// (which shape of it). The documents earlier releases printed carried
// neither and count as version 1; a key renamed, removed or given another
// meaning raises the version, a key added does not.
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

struct DocumentFormat {
  std::string_view name;
  unsigned version;
};
// Version 2: the header's version is "archive_version" ("version" is the
// document's), and "integrity_manifest" was added.
inline constexpr DocumentFormat INFO_DOCUMENT{"kdr-info", 2};
// Version 2: "resource_bytes" became "bytes_read_back" (it counts every
// entry, core assets included), and each failure is its key and coded
// reasons instead of prose.
inline constexpr DocumentFormat VERIFY_DOCUMENT{"kdr-verify", 2};
inline constexpr DocumentFormat DIFF_DOCUMENT{"kdr-diff", 1};
// Version 2: the record moved under "record", beside its key and kind.
inline constexpr DocumentFormat SHOW_DOCUMENT{"kdr-show", 2};
// The archives a server serves, by name.
inline constexpr DocumentFormat ARCHIVES_DOCUMENT{"kdr-archives", 1};
// Every named record kind.
inline constexpr DocumentFormat KINDS_DOCUMENT{"kdr-kinds", 1};
// A page of the listing. Version 2: the entries moved under "entries" (the
// first was the bare array `kdr ls --json` prints).
inline constexpr DocumentFormat LIST_DOCUMENT{"kdr-ls", 2};
// A boot shard's keep set.
inline constexpr DocumentFormat SHARD_KEYS_DOCUMENT{"kdr-shard-keys", 1};
// What a sync did (or, dry, would do).
inline constexpr DocumentFormat SYNC_DOCUMENT{"kdr-sync", 1};
// A failure that answers no particular document (see error_document).
inline constexpr DocumentFormat ERROR_DOCUMENT{"kdr-error", 1};

// {"format": ..., "version": ...}: the start of every document.
nlohmann::ordered_json document_start(DocumentFormat format);
// What a command with --json prints when it cannot open an archive: the
// start, the `archives` given (as {"archive": path} or {"old": .., "new": ..})
// and "error", the message it prints on standard error.
nlohmann::ordered_json error_document(DocumentFormat format, const nlohmann::ordered_json& archives,
                                      std::string_view error);

// info: the header, the namespace spans and the totals of `archive`.
nlohmann::ordered_json info_json(std::string_view archive, const KdrReader& reader, const ArchiveTotals& totals);

// Failing entries a verify report shows one by one; the rest it only counts.
inline constexpr uint64_t VERIFY_FAILURES_SHOWN = 100;
// What verify says of an archive without an integrity manifest.
inline constexpr std::string_view VERIFY_NO_MANIFEST_NOTE =
    "no integrity manifest: damage inside any entry, raw or compressed, may go undetected; convert the inputs "
    "again with kdr convert, which writes one unless --no-integrity is given";

// {"index", "manifest_record", "namespace", "file_id", "entry",
//  "reasons": [{"code", "text"}, ...]}; keys that do not apply are null.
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

// One served archive: its `name`, its entry count and each namespace's
// label and entry count.
nlohmann::ordered_json archive_summary_json(std::string_view name, const KdrReader& reader);

// kinds: every named record kind with its type id, whether show decodes it
// ("decoded") and whether it has a picture ("picture").
nlohmann::ordered_json kinds_json();

// A page of the listing: `entries`, an array of entry_json objects.
nlohmann::ordered_json list_json(nlohmann::ordered_json entries);

// show: the key, the kind it was decoded as and the decoded `record`.
// It names no archive: `kdr serve` answers with the same document wherever
// the file lies, and the server's paths stay its own.
nlohmann::ordered_json show_json(std::string_view namespace_label, uint32_t file_id, std::string_view kind,
                                 nlohmann::ordered_json record);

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
