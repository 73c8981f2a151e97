// The index and index-order integrity manifest of a sync's source, rebuilt
// from a local archive's wherever the source's index page map says a page
// (or a part of one) holds the same records, stored sizes, order and listed
// hashes as the local records under the same keys. Only the map's page
// records, the parts of the pages that differ, and the index records and
// hashes of the parts that differ are read from the source: a copy one
// release behind reads a few hundred kilobytes of a million-entry index
// instead of all of it.
//
// What is rebuilt is checked before it is used: the manifest against its
// own directory and footer as the source holds them (every page's records
// and hashes), the map against the map the source holds, the index against
// the source's metadata. A source without a map, a map of other page sizes,
// or a rebuild that fails a check gives nullopt: the caller then reads the
// index whole, which stays the authority.
//
// Threading: the function works on the calling thread; the reads it is
// given are called on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// How the source's file is read.
struct SourceReads {
  // One range, through the source's own reads (over HTTP, what the opening
  // read already holds is not asked for again).
  std::function<ToolResult<void>(std::span<std::byte> out, uint64_t offset)> at;
  // Several ranges, as few requests as the server allows: their bytes, in order.
  std::function<ToolResult<std::vector<Bytes>>(std::span<const ByteRange> ranges)> ranges;
};

struct ReusedIndex {
  std::vector<KdrEntry> entries;  // the source's index, in index order
  Bytes index;                    // its records as the source's file holds them
  KdrEntry manifest_entry;
  Bytes manifest;                 // the index-order manifest's bytes
  IntegrityManifest records;      // what it lists, checked page by page
  KdrEntry map_entry;
  Bytes map;                      // the index page map's bytes
  uint64_t parts_read = 0;        // parts of the index read from the source
  uint64_t parts = 0;             // of all
};

// The source archive is described by its `header` and namespace records
// (`spans`, read and validated by its reader); `local` is the archive being
// brought up to date.
ToolResult<std::optional<ReusedIndex>> reuse_index_pages(const KdrHeader& header,
                                                         std::span<const KdrNamespaceIndexEntry> spans,
                                                         const SourceReads& source, const KdrReader& local);

}  // namespace kdr
