// What one walk of an archive's index finds, made once per archive file the
// server opens: the totals `info` reports, the entries of each record kind
// in each namespace for `ls`, and whether the index can be true at all (a
// file that merely opens may still hold an index out of order, or claim
// more payload than it has room for). Memory is a few words per kind found,
// whatever the number of entries.
//
// Threading: a summary is a value, read-only once made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/archive_totals.hpp"

namespace kdr::serve {

struct IndexSummary {
  ArchiveTotals totals;
  // Entries by (namespace span, type id); empty, and `kinds_counted` false,
  // for an archive with more kinds than are worth keeping.
  std::map<std::pair<size_t, uint32_t>, uint64_t> kinds;
  bool kinds_counted = true;

  // Entries in span `span` (any when nullopt) of type `type_id` (any when
  // nullopt); nullopt when the kinds were not counted.
  std::optional<uint64_t> count(const KdrReader& reader, std::optional<size_t> span,
                                std::optional<uint32_t> type_id) const;
};

// The most (namespace, kind) pairs counted; an archive has a few dozen.
inline constexpr size_t MAX_COUNTED_KINDS = 4096;

// Walks the index once, in large sequential reads. Fails (Corruption),
// naming the first record at fault, when the index cannot be what a writer
// wrote: a record out of its span's namespace or out of order, a payload
// outside the data region, a raw entry whose stored size is not its size,
// or stored bytes that add up to more than the data region holds; or with
// the reader's text when a record cannot be read.
ToolResult<IndexSummary> summarize_index(const KdrReader& reader);

}  // namespace kdr::serve
