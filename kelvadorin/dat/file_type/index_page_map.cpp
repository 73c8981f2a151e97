/*
 * Builds and checks the index page map entry. build cuts the index into parts of part_records
 * records and hashes each part's records with offsets taken from the part's first payload
 * (part_record). It then hashes each run of parts into a page record (page_record) and writes the
 * parts, the pages, a 24-byte footer head and a seal. Readers validate the footer against the
 * archive with footer_from_bytes, then recompute the seal over the page bytes with pages_match. A
 * page moved together with its payloads keeps its hashes, because every offset is relative to a
 * base.
 */
#include "kelvadorin/dat/file_type/index_page_map.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <cstring>

#include <fmt/format.h>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

namespace {

// The seal covers the page records and the footer head but not the part records, so a reader can
// check pages without reading parts. build and pages_match must feed these in the same order.
uint64_t seal_of(ByteView pages, ByteView footer_head) {
  IntegrityHasher hasher;
  hasher.update(pages);
  hasher.update(footer_head);
  return hasher.digest();
}

// 4 + 8 + 8 bytes, which is RECORD_SIZE (20), with no padding.
ByteWriter& put(ByteWriter& w, const IndexPageMap::Record& r) { return w.u32(r.first_file_id).u64(r.base).u64(r.hash); }

// Six u32 fields make 24 bytes; the u64 seal that build appends brings the footer to FOOTER_SIZE
// (32).
Bytes footer_head(uint32_t entry_count, uint32_t page_records, uint32_t part_records, uint32_t reserved) {
  ByteWriter w;
  w.u32(IndexPageMap::MAGIC).u32(IndexPageMap::VERSION).u32(entry_count).u32(page_records).u32(part_records);
  w.u32(reserved);
  return w.take();
}

}  // namespace

// Ceiling divisions. For example, 300 entries with pages of 256 and parts of 32 give 10 parts and
// 2 pages, so 20 × 12 + 32 = 272 bytes. A part_records of 0 would divide by zero.
uint64_t IndexPageMap::size_for(uint64_t entry_count, uint32_t page_records, uint32_t part_records) {
  return RECORD_SIZE * ((entry_count + part_records - 1) / part_records) +
         RECORD_SIZE * ((entry_count + page_records - 1) / page_records) + FOOTER_SIZE;
}

IndexPageMap::Record IndexPageMap::part_record(std::span<const KdrEntry> records, std::span<const uint64_t> hashes) {
  Record r;
  // An empty span yields an all-zero record.
  if (records.empty()) return r;
  r.first_file_id = records.front().file_id;
  r.base = records.front().offset;
  IntegrityHasher hasher;
  for (size_t i = 0; i < records.size(); ++i) {
    KdrEntry placed = records[i];
    placed.offset -= r.base;  // wraps for a payload before the base, as the form says
    // Each record is hashed as one zero-initialised block: its encoded index record followed by
    // its u64 listed hash.
    std::array<std::byte, KDR_ENTRY_SIZE + 8> bytes{};
    const auto encoded = encode_entry(placed);
    std::memcpy(bytes.data(), encoded.data(), encoded.size());
    // A record past the end of `hashes` counts as listing 0, the same as a record the manifest
    // lists no hash for.
    store_le<uint64_t>(bytes.data() + KDR_ENTRY_SIZE, i < hashes.size() ? hashes[i] : 0);
    hasher.update(bytes);
  }
  r.hash = hasher.digest();
  return r;
}

IndexPageMap::Record IndexPageMap::page_record(std::span<const Record> parts) {
  Record r;
  if (parts.empty()) return r;
  r.first_file_id = parts.front().first_file_id;
  r.base = parts.front().base;
  ByteWriter w(RECORD_SIZE * parts.size());
  // Each part's base is stored relative to the page's first base. Shifting the whole page then
  // leaves these bytes, and so the page hash, unchanged, because the part hashes are already
  // placement-free.
  for (const Record& part : parts) w.u32(part.first_file_id).u64(part.base - r.base).u64(part.hash);
  r.hash = integrity_hash(w.view());
  return r;
}

// Recomputes one page's record from raw index records, for comparison with a stored page record.
// It matches only if `part_records` is the same part size the map was built with.
IndexPageMap::Record IndexPageMap::page_record(std::span<const KdrEntry> records, std::span<const uint64_t> hashes,
                                               uint32_t part_records) {
  std::vector<Record> parts;
  for (size_t first = 0; first < records.size(); first += part_records) {
    const size_t n = std::min<size_t>(part_records, records.size() - first);
    parts.push_back(part_record(records.subspan(first, n), hashes.subspan(first, n)));
  }
  return page_record(parts);
}

Bytes IndexPageMap::build(std::span<const KdrEntry> index, std::span<const uint64_t> hashes, uint32_t page_records,
                          uint32_t part_records) {
  const uint64_t count = index.size();
  std::vector<Record> parts;
  parts.reserve(static_cast<size_t>((count + part_records - 1) / part_records));
  for (uint64_t first = 0; first < count; first += part_records) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(part_records, count - first));
    parts.push_back(part_record(index.subspan(static_cast<size_t>(first), n),
                                hashes.subspan(static_cast<size_t>(first), n)));
  }
  // Sized by size_for, so the parts, pages and footer written below fill it exactly.
  ByteWriter w(static_cast<size_t>(size_for(count, page_records, part_records)));
  for (const Record& part : parts) put(w, part);
  ByteWriter pages;
  // The header's precondition is that part_records divides page_records. With the defaults this
  // gives 256 / 32 = 8 parts per page.
  const size_t per_page = page_records / part_records;
  // The last page may take fewer than per_page parts, as the last part may hold fewer records.
  for (size_t first = 0; first < parts.size(); first += per_page)
    put(pages, page_record(std::span(parts).subspan(first, std::min(per_page, parts.size() - first))));
  const Bytes head = footer_head(static_cast<uint32_t>(count), page_records, part_records, 0);
  // Parts are already in w, so the entry ends with pages, head and seal, in the same order the
  // seal is computed.
  w.bytes(pages.view()).bytes(head).u64(seal_of(pages.view(), head));
  return w.take();
}

DecodeResult<IndexPageMap::Record> IndexPageMap::Record::from_bytes(ByteView bytes) {
  ByteCursor c(bytes);
  Record r;
  KDR_ASSIGN_OR_RETURN(r.first_file_id, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(r.base, c.read<uint64_t>());
  KDR_ASSIGN_OR_RETURN(r.hash, c.read<uint64_t>());
  return r;
}

DecodeResult<IndexPageMap::Footer> IndexPageMap::footer_from_bytes(ByteView bytes, uint64_t entry_size,
                                                                   uint64_t archive_entry_count) {
  // Every refusal carries the "index page map: " prefix and the byte offset of the offending field
  // within the footer.
  auto refuse = [&](std::string message, uint64_t at) {
    return std::unexpected(DecodeError::invalid_value("index page map: " + std::move(message), at));
  };
  // The length is checked first, so the reads below cannot run short.
  if (bytes.size() != FOOTER_SIZE)
    return refuse(fmt::format("its footer is {} bytes, not {}", bytes.size(), FOOTER_SIZE), 0);
  ByteCursor c(bytes);
  KDR_ASSIGN_OR_RETURN(uint32_t magic, c.read<uint32_t>());
  if (magic != MAGIC) return refuse(fmt::format("magic 0x{:08X} is not 0x{:08X}", magic, MAGIC), 0);
  KDR_ASSIGN_OR_RETURN(uint32_t version, c.read<uint32_t>());
  if (version != VERSION) return refuse(fmt::format("version {} is not supported (only {} is)", version, VERSION), 4);
  Footer f;
  KDR_ASSIGN_OR_RETURN(f.entry_count, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.page_records, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.part_records, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.reserved, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.seal, c.read<uint64_t>());
  // The count lies at footer offset 8, which is reported with this refusal.
  if (f.entry_count != archive_entry_count)
    return refuse(fmt::format("it lists {} entries, the index holds {}", f.entry_count, archive_entry_count), 8);
  // Zero is tested before the modulo, and the || short-circuits, so the modulo never divides by
  // zero. For example, 256 with parts of 32 passes, but 256 with parts of 48 is refused because
  // the remainder is 16.
  if (f.page_records == 0 || f.page_records > MAX_PAGE_RECORDS || f.part_records == 0 ||
      f.page_records % f.part_records != 0)
    return refuse(fmt::format("pages of {} records in parts of {} are not a whole number of parts within 1 to {}",
                              f.page_records, f.part_records, MAX_PAGE_RECORDS),
                  12);
  // Compares the entry's real size with what the footer's counts imply. For example, 300 entries
  // with the defaults need 272 bytes.
  if (f.size() != entry_size)
    return refuse(fmt::format("it is {} bytes, where {} entries in pages of {} and parts of {} need {}", entry_size,
                              f.entry_count, f.page_records, f.part_records, f.size()),
                  8);
  return f;
}

bool IndexPageMap::pages_match(const Footer& footer, ByteView pages) {
  // The size test runs first. The head is rebuilt from the footer's own fields, reserved included,
  // so any reserved value read from the bytes stays covered by the seal.
  return pages.size() == RECORD_SIZE * footer.page_count() &&
         seal_of(pages, footer_head(footer.entry_count, footer.page_records, footer.part_records, footer.reserved)) ==
             footer.seal;
}

// Both the file id and the namespace must match. The core namespace's bytes are built once, on the
// first call, and then reused.
bool IndexPageMap::is_own_key(const ResourceNamespace::Array& ns, uint32_t file_id) {
  if (file_id != FILE_ID) return false;
  static const ResourceNamespace::Array core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  return ns == core;
}

}  // namespace kdr
