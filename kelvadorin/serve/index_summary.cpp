#include "kelvadorin/serve/index_summary.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/archive/format.hpp"

namespace kdr::serve {

std::optional<uint64_t> IndexSummary::count(const KdrReader& reader, std::optional<size_t> span,
                                            std::optional<uint32_t> type_id) const {
  if (!type_id) return span ? reader.namespaces()[*span].entry_count : uint64_t{reader.header().entry_count};
  if (!kinds_counted) return std::nullopt;
  uint64_t n = 0;
  for (const auto& [key, entries] : kinds)
    if ((!span || key.first == *span) && key.second == *type_id) n += entries;
  return n;
}

ToolResult<IndexSummary> summarize_index(const KdrReader& reader) {
  IndexSummary summary;
  const uint64_t metadata_offset = reader.header().index_offset - reader.header().metadata_size;
  const uint64_t data_region = metadata_offset - KDR_HEADER_SIZE;
  uint64_t stored = 0;
  auto refuse = [](uint64_t index, const KdrEntry& e, std::string why) {
    return std::unexpected(ToolError::coded(
        ErrorCode::Corruption,
        fmt::format("index record {} ({}:0x{:08X}) {}", index, e.namespace_label(), e.file_id, why)));
  };
  const auto& spans = reader.namespaces();
  for (size_t span = 0; span < spans.size(); ++span) {
    auto it = reader.entries(spans[span]);
    std::optional<uint32_t> previous;
    while (true) {
      const uint64_t index = it.position();
      auto next = it.next();
      if (!next) return std::unexpected(ToolError::from_dat(next.error(), next.error().display()));
      if (!*next) break;
      const KdrEntry& e = **next;
      if (e.namespace_label() != spans[span].namespace_label())
        return refuse(index, e, fmt::format("lies in the span of namespace {}", spans[span].namespace_label()));
      if (previous && e.file_id <= *previous) return refuse(index, e, "is out of order");
      previous = e.file_id;
      const uint64_t end = e.offset + e.comp_size;
      if (e.offset < KDR_HEADER_SIZE || end < e.offset || end > metadata_offset)
        return refuse(index, e, "has its payload outside the data region");
      if (!e.is_zstd() && e.comp_size != e.size) return refuse(index, e, "is stored raw in other than its size");
      stored += e.comp_size;
      if (stored > data_region)
        return refuse(index, e,
                      fmt::format("brings the stored bytes past the {} bytes the data region holds", data_region));
      summary.totals.add(e);
      if (summary.kinds_counted) {
        ++summary.kinds[{span, e.type_id}];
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
