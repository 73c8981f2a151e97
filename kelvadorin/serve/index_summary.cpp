/*
 * Builds an archive's index summary in one pass over each namespace span's entries. The pass
 * refuses the first record that the per-record check rejects, or whose running total of stored
 * bytes passes the data region, and counts entries per (span, type id) until the map grows past
 * MAX_COUNTED_KINDS. count() then answers from the reader's own header and namespace counts when
 * no type is asked, and from that map otherwise.
 */
#include "kelvadorin/serve/index_summary.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/tools/inspect/archive_check.hpp"

namespace kdr::serve {

std::optional<uint64_t> IndexSummary::count(const KdrReader& reader, std::optional<size_t> span,
                                            std::optional<uint32_t> type_id) const {
  // With no type asked the map is not used, so this answer holds even when kinds were not counted;
  // `span` indexes reader.namespaces() directly and must be in range.
  if (!type_id) return span ? reader.namespaces()[*span].entry_count : uint64_t{reader.header().entry_count};
  if (!kinds_counted) return std::nullopt;
  uint64_t n = 0;
  // With `span` nullopt the sum runs across spans: kinds {(0,7):3, (1,7):2} with type 7 gives 5.
  for (const auto& [key, entries] : kinds)
    if ((!span || key.first == *span) && key.second == *type_id) n += entries;
  return n;
}

ToolResult<IndexSummary> summarize_index(const KdrReader& reader) {
  IndexSummary summary;
  // The data region is what lies between the fixed header and the metadata, and the metadata sits
  // just before the index.
  const uint64_t metadata_offset = reader.header().index_offset - reader.header().metadata_size;
  const uint64_t data_region = metadata_offset - KDR_HEADER_SIZE;
  uint64_t stored = 0;
  // In verify's words, so that an operator reads the same in either place.
  auto refuse = [](uint64_t index, const KdrEntry& e, const std::vector<VerifyReason>& reasons) {
    std::string why;
    for (const VerifyReason& r : reasons) why += (why.empty() ? "" : "; ") + r.text;
    return std::unexpected(
        ToolError::coded(ErrorCode::Corruption, fmt::format("{}: {}", IndexRecordCheck::entry_name(index, e), why)));
  };
  IndexRecordCheck check(reader);
  std::vector<VerifyReason> reasons;
  const auto& spans = reader.namespaces();
  for (size_t span = 0; span < spans.size(); ++span) {
    auto it = reader.entries(spans[span]);
    while (true) {
      // Taken before next() so that a refusal names the record just read.
      const uint64_t index = it.position();
      auto next = it.next();
      if (!next) return std::unexpected(ToolError::from_dat(next.error(), next.error().display()));
      // An empty optional ends this span.
      if (!*next) break;
      const KdrEntry& e = **next;
      check.check(index, e, reasons);
      // `reasons` is filled by check(); only the first failing record is reported.
      if (!reasons.empty()) return refuse(index, e, reasons);
      // Payloads that overlap add up past the data region: the cheap half of
      // verify's overlap check, which needs every range sorted.
      stored += e.comp_size;
      if (stored > data_region)
        return refuse(index, e,
                      {{VerifyProblem::PayloadOverlap,
                        fmt::format("the stored bytes up to it pass the {} bytes the data region holds", data_region)}});
      summary.totals.add(e);
      if (summary.kinds_counted) {
        ++summary.kinds[{span, e.type_id}];
        // The size is checked after inserting, so the map holds at most one kind past the limit
        // before it is cleared; counting then stays off for the rest of the walk, and count()
        // answers nullopt for any typed query.
        if (summary.kinds.size() > MAX_COUNTED_KINDS) {
          summary.kinds.clear();
          summary.kinds_counted = false;
        }
      }
    }
  }
  return summary;
}

}  // namespace kdr::serve
