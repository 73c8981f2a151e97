#include "kelvadorin/testing/sync_assembler.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <optional>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

namespace kdr::testing {

namespace {

class LocalArchive {
 public:
  explicit LocalArchive(KdrReader reader) : reader_(std::move(reader)) {
    auto it = reader_.entries();
    while (auto next = it.next()) {
      if (!*next) break;
      entries_.push_back(**next);
    }
    for (size_t i = 0; i < entries_.size(); ++i) by_form_.emplace(form_of(entries_[i], entries_[i].size), i);
  }

  // Decoded bytes of this size and hash, the query's key tried first.
  std::optional<Bytes> decoded(const LocalEntryQuery& q) const {
    std::vector<const KdrEntry*> order;
    for (const KdrEntry& e : entries_)
      if (e.namespace_ == q.namespace_ && e.file_id == q.file_id)
        order.insert(order.begin(), &e);
      else
        order.push_back(&e);
    for (const KdrEntry* e : order) {
      if (e->size != q.size) continue;
      auto bytes = reader_.read_entry_data(*e);
      if (bytes && integrity_hash(*bytes) == q.hash) return std::move(*bytes);
    }
    return std::nullopt;
  }

  // The stored payload of an entry in the same stored form as `e` that
  // decodes to what `record` lists.
  std::optional<Bytes> supplies(const KdrEntry& e, const IntegrityRecord& record) const {
    const auto [begin, end] = by_form_.equal_range(form_of(e, record.size));
    for (auto at = begin; at != end; ++at) {
      const KdrEntry& o = entries_[at->second];
      auto bytes = reader_.read_entry_data(o);
      if (!bytes || integrity_hash(*bytes) != record.hash) continue;
      if (auto stored = reader_.read_stored_bytes(o)) return std::move(*stored);
    }
    return std::nullopt;
  }

 private:
  // Stored form and decoded size: compressed or not, stored size, size.
  using Form = std::tuple<bool, uint32_t, uint32_t>;
  static Form form_of(const KdrEntry& e, uint32_t size) { return {e.is_zstd(), e.comp_size, size}; }

  KdrReader reader_;
  std::vector<KdrEntry> entries_;
  std::multimap<Form, size_t> by_form_;
};

}  // namespace

ToolResult<AssembledArchive> assemble_from_source(SyncSource& source, const std::filesystem::path& local_archive) {
  auto reader = KdrReader::open(local_archive);
  if (!reader) return std::unexpected(ToolError::from_dat(reader.error(), reader.error().display()));
  const LocalArchive local(std::move(*reader));
  const SyncLayout& layout = source.layout();
  AssembledArchive out;
  out.bytes.assign(layout.length, std::byte{0});
  std::copy(layout.head.begin(), layout.head.end(), out.bytes.begin());
  std::copy(layout.tail.begin(), layout.tail.end(), out.bytes.end() - static_cast<ptrdiff_t>(layout.tail.size()));
  std::vector<SyncPiece> pieces;
  std::vector<std::pair<uint64_t, uint64_t>> covered;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const KdrEntry& e = layout.entries[i];
    covered.push_back({e.offset, e.offset + e.comp_size});
    const IntegrityRecord* r = layout.manifest ? layout.manifest->find(e.namespace_, e.file_id) : nullptr;
    if (auto stored = r ? local.supplies(e, *r) : std::nullopt) {
      std::copy(stored->begin(), stored->end(), out.bytes.begin() + static_cast<ptrdiff_t>(e.offset));
      continue;
    }
    pieces.push_back({e.offset, e.comp_size, i});
  }
  std::sort(covered.begin(), covered.end());
  uint64_t at = KDR_HEADER_SIZE;
  const uint64_t payload_end = layout.length - layout.tail.size();
  for (const auto& [begin, end] : covered) {
    if (begin > at) pieces.push_back({at, begin - at, std::nullopt});
    at = std::max(at, end);
  }
  if (at < payload_end) pieces.push_back({at, payload_end - at, std::nullopt});
  std::sort(pieces.begin(), pieces.end(), [](const SyncPiece& a, const SyncPiece& b) { return a.offset < b.offset; });
  auto fetched = source.fetch(
      pieces, [&](const LocalEntryQuery& q) -> ToolResult<std::optional<Bytes>> { return local.decoded(q); },
      [&](const SyncPiece& piece, ByteView stored) -> ToolResult<void> {
        if (stored.size() != piece.length)
          return std::unexpected(ToolError::validation("a piece of " + std::to_string(stored.size()) +
                                                       " bytes where " + std::to_string(piece.length) + " were asked"));
        std::copy(stored.begin(), stored.end(), out.bytes.begin() + static_cast<ptrdiff_t>(piece.offset));
        ++out.fetched;
        return {};
      });
  if (!fetched) return std::unexpected(fetched.error());
  return out;
}

}  // namespace kdr::testing
