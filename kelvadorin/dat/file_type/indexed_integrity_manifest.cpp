/*
 * Builds and reads the index-order integrity manifest, and chooses between it and the first form.
 * build adds the manifest's own slot and sorts the records. It then writes one 8-byte hash per
 * record, one directory record per page and a sealed footer. to_records reverses this against the
 * archive's index: footer_from_bytes checks the footer, directory_matches the directory, and
 * page_problem with hashes_problem each page, before any hash is copied out. Every page boundary,
 * offset and size derives from the footer's entry count and records per page.
 */
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

namespace {

using Manifest = IndexedIntegrityManifest;

// The vouched fields of one record as they lie in its index record.
std::array<std::byte, Manifest::VOUCHED_FIELDS_SIZE> vouched_fields(const IntegrityRecord& r) {
  // The 32-byte namespace sits at 0, then file id, type id and size as little-endian u32 at 32, 36
  // and 40. The hash is left out, so a page's key hash changes only when a key, type or size does.
  std::array<std::byte, Manifest::VOUCHED_FIELDS_SIZE> out{};
  std::memcpy(out.data(), r.namespace_.data(), r.namespace_.size());
  store_le<uint32_t>(out.data() + 32, r.file_id);
  store_le<uint32_t>(out.data() + 36, r.type_id);
  store_le<uint32_t>(out.data() + 40, r.size);
  return out;
}

// Feeding the directory and then the footer's first 24 bytes through one hasher equals hashing
// them back to back. build and directory_matches must use this same order.
uint64_t footer_hash(ByteView directory, ByteView footer_head) {
  IntegrityHasher hasher;
  hasher.update(directory);
  hasher.update(footer_head);
  return hasher.digest();
}

}  // namespace

// Both manifest ids count only under the core namespace. The core bytes are built on the first
// call and reused.
bool is_any_integrity_manifest_key(const ResourceNamespace::Array& ns, uint32_t file_id) {
  if (file_id != IntegrityManifest::FILE_ID && file_id != IndexedIntegrityManifest::FILE_ID) return false;
  static const ResourceNamespace::Array core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  return ns == core;
}

uint64_t IndexedIntegrityManifest::size_for(uint64_t entry_count, uint32_t page_records) {
  // The page count is an integer ceiling. Example: 6 entries in pages of 2 give 8 × 6 + 20 × 3 +
  // 32 = 140 bytes; in pages of 4 they give 48 + 40 + 32 = 120.
  return HASH_SIZE * entry_count + PAGE_RECORD_SIZE * ((entry_count + page_records - 1) / page_records) + FOOTER_SIZE;
}

Bytes IndexedIntegrityManifest::build(std::vector<IntegrityRecord> records, uint32_t page_records) {
  // The count includes the manifest's own slot, appended next. That slot carries the size this
  // call produces and hash 0, since the entry cannot hash its own bytes.
  const uint64_t count = records.size() + 1;
  records.push_back({ResourceNamespace::create(CORE_NAMESPACE)->bytes(), FILE_ID, TYPE_ID,
                     static_cast<uint32_t>(size_for(count, page_records)), 0});
  // Key order puts each hash at its record's position in the index, which to_records relies on.
  std::sort(records.begin(), records.end(), [](const IntegrityRecord& a, const IntegrityRecord& b) {
    return integrity_key_less(a.namespace_, a.file_id, b.namespace_, b.file_id);
  });
  // Every hash is written before the directory loop, because each page's hashes hash is read back
  // from this writer.
  ByteWriter w(static_cast<size_t>(size_for(count, page_records)));
  for (const IntegrityRecord& r : records) w.u64(r.hash);
  ByteWriter directory;
  // Example: 6 records in pages of 4 give pages [0, 4) and [4, 6), so the last page is short.
  for (uint64_t first = 0; first < count; first += page_records) {
    const uint64_t end = std::min<uint64_t>(count, first + page_records);
    IntegrityHasher keys;
    for (uint64_t i = first; i < end; ++i) keys.update(vouched_fields(records[i]));
    directory.u32(records[first].file_id)
        .u64(keys.digest())
        .u64(integrity_hash(ByteView(w.view().data() + HASH_SIZE * first, HASH_SIZE * (end - first))));
  }
  ByteWriter footer;
  // The sealed hash covers these 24 bytes and the directory, so a change to either is caught on
  // reading.
  footer.u32(MAGIC).u32(VERSION).u32(IntegrityManifest::ALGORITHM_XXH3_64).u32(static_cast<uint32_t>(count));
  footer.u32(page_records).u32(0);
  const uint64_t sealed = footer_hash(directory.view(), footer.view());
  footer.u64(sealed);
  w.bytes(directory.view()).bytes(footer.view());
  return w.take();
}

DecodeResult<IndexedIntegrityManifest::Footer> IndexedIntegrityManifest::footer_from_bytes(
    ByteView bytes, uint64_t entry_size, uint64_t archive_entry_count) {
  auto refuse = [&](std::string message, uint64_t at) {
    return std::unexpected(DecodeError::invalid_value("indexed integrity manifest: " + std::move(message), at));
  };
  // Offsets in the refusals below count from the footer's start.
  if (bytes.size() != FOOTER_SIZE)
    return refuse(fmt::format("its footer is {} bytes, not {}", bytes.size(), FOOTER_SIZE), 0);
  ByteCursor c(bytes);
  KDR_ASSIGN_OR_RETURN(uint32_t magic, c.read<uint32_t>());
  if (magic != MAGIC) return refuse(fmt::format("magic 0x{:08X} is not 0x{:08X}", magic, MAGIC), 0);
  KDR_ASSIGN_OR_RETURN(uint32_t version, c.read<uint32_t>());
  if (version != VERSION) return refuse(fmt::format("version {} is not supported (only {} is)", version, VERSION), 4);
  KDR_ASSIGN_OR_RETURN(uint32_t algorithm, c.read<uint32_t>());
  if (algorithm != IntegrityManifest::ALGORITHM_XXH3_64)
    return refuse(fmt::format("hash algorithm {} is unknown (1 is XXH3-64)", algorithm), 8);
  Footer f;
  KDR_ASSIGN_OR_RETURN(f.entry_count, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.page_records, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.reserved, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(f.directory_hash, c.read<uint64_t>());
  // The count must equal the index's so that hash slot i belongs to index record i.
  if (f.entry_count != archive_entry_count)
    return refuse(fmt::format("it lists {} entries, the index holds {}", f.entry_count, archive_entry_count), 12);
  // Zero is refused here, before size() is called, because page_count divides by it.
  if (f.page_records == 0 || f.page_records > MAX_PAGE_RECORDS)
    return refuse(fmt::format("{} records per page is outside 1 to {}", f.page_records, MAX_PAGE_RECORDS), 16);
  // Matching the whole length guarantees that the directory and every page's hashes lie inside the
  // bytes to_records slices. Example: 6 entries in pages of 2 need 140 bytes, so 132 is refused.
  if (f.size() != entry_size)
    return refuse(fmt::format("it is {} bytes, where {} entries in pages of {} need {}", entry_size, f.entry_count,
                              f.page_records, f.size()),
                  12);
  return f;
}

bool IndexedIntegrityManifest::directory_matches(const Footer& footer, ByteView directory) {
  // The 24-byte head is rebuilt from the parsed fields, reserved included. Because magic, version
  // and algorithm were already checked, this reproduces the stored bytes.
  ByteWriter head;
  head.u32(MAGIC).u32(VERSION).u32(IntegrityManifest::ALGORITHM_XXH3_64).u32(footer.entry_count);
  head.u32(footer.page_records).u32(footer.reserved);
  // The length check runs first, so a directory of the wrong size is refused without being hashed.
  return directory.size() == PAGE_RECORD_SIZE * footer.page_count() &&
         footer_hash(directory, head.view()) == footer.directory_hash;
}

DecodeResult<IndexedIntegrityManifest::PageRecord> IndexedIntegrityManifest::PageRecord::from_bytes(ByteView bytes) {
  ByteCursor c(bytes);
  PageRecord p;
  // Fields are read in the order build writes them: 4 + 8 + 8 = 20 bytes.
  KDR_ASSIGN_OR_RETURN(p.first_file_id, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(p.keys_hash, c.read<uint64_t>());
  KDR_ASSIGN_OR_RETURN(p.hashes_hash, c.read<uint64_t>());
  return p;
}

std::optional<std::string> IndexedIntegrityManifest::page_problem(const PageRecord& listed, uint64_t page,
                                                                  uint64_t first, std::span<const KdrEntry> records,
                                                                  ByteView hashes) {
  const std::string where =
      fmt::format("page {} (index records {} to {})", page, first, first + records.size() - 1);
  IntegrityHasher keys;
  // Each index entry's vouched fields are rebuilt with a zero hash, since the hash is not among
  // them.
  for (const KdrEntry& e : records)
    keys.update(vouched_fields({e.namespace_, e.file_id, e.type_id, e.size, 0}));
  // Key checks come before the hash check. An index other than the one the manifest was built for
  // is therefore reported as a mismatch, not as damage.
  if (records.empty() || records.front().file_id != listed.first_file_id || keys.digest() != listed.keys_hash)
    return fmt::format("the integrity manifest does not match the index at {}: the records it vouches for differ",
                       where);
  // Hashes of the wrong length are passed on as empty, which hashes_problem always reports.
  if (hashes.size() != HASH_SIZE * records.size()) return hashes_problem(listed, page, first, {});
  return hashes_problem(listed, page, first, hashes);
}

std::optional<std::string> IndexedIntegrityManifest::hashes_problem(const PageRecord& listed, uint64_t page,
                                                                    uint64_t first, ByteView hashes) {
  // An empty view never agrees.
  if (!hashes.empty() && integrity_hash(hashes) == listed.hashes_hash) return std::nullopt;
  // This is the page's inclusive last record, equal to first for an empty view. Example: 16 bytes
  // at first 2 give records 2 to 3.
  const uint64_t last = first + std::max<uint64_t>(hashes.size() / HASH_SIZE, 1) - 1;
  return fmt::format("the integrity manifest is damaged at page {} (index records {} to {}): its hashes do not hash as "
                     "its directory says",
                     page, first, last);
}

DecodeResult<IntegrityManifest> IndexedIntegrityManifest::to_records(ByteView bytes, std::span<const KdrEntry> index) {
  auto refuse = [&](std::string message, uint64_t at) {
    return std::unexpected(DecodeError::invalid_value(std::move(message), at));
  };
  // last(FOOTER_SIZE) needs at least that many bytes.
  if (bytes.size() < FOOTER_SIZE)
    return refuse(fmt::format("the integrity manifest is {} bytes, shorter than its footer", bytes.size()), 0);
  KDR_ASSIGN_OR_RETURN(Footer f, footer_from_bytes(bytes.last(FOOTER_SIZE), bytes.size(), index.size()));
  const ByteView directory = bytes.subspan(static_cast<size_t>(f.directory_offset()),
                                           static_cast<size_t>(PAGE_RECORD_SIZE * f.page_count()));
  // The directory is verified whole before any page record is trusted.
  if (!directory_matches(f, directory))
    return refuse("the integrity manifest is damaged: its directory does not hash as its footer says",
                  f.directory_offset());
  IntegrityManifest out;
  out.records.reserve(index.size());  // the footer's count is the index's, which exists
  for (uint64_t page = 0; page < f.page_count(); ++page) {
    const uint64_t first = page * f.page_records;
    // Example: 6 entries in pages of 4 give page 1 first 4 and count 2.
    const uint64_t count = std::min<uint64_t>(f.page_records, index.size() - first);
    KDR_ASSIGN_OR_RETURN(PageRecord listed,
                         PageRecord::from_bytes(directory.subspan(static_cast<size_t>(PAGE_RECORD_SIZE * page),
                                                                  PAGE_RECORD_SIZE)));
    const ByteView hashes = bytes.subspan(static_cast<size_t>(HASH_SIZE * first), static_cast<size_t>(HASH_SIZE * count));
    const auto records = index.subspan(static_cast<size_t>(first), static_cast<size_t>(count));
    // The refusal offset points at the page's record in the directory.
    if (auto problem = page_problem(listed, page, first, records, hashes))
      return refuse(std::move(*problem), f.directory_offset() + PAGE_RECORD_SIZE * page);
    for (size_t i = 0; i < records.size(); ++i) {
      const KdrEntry& e = records[i];
      // Manifest entries are skipped because their slots hold 0, not hashes of their bytes.
      if (is_any_integrity_manifest_key(e.namespace_, e.file_id)) continue;
      out.records.push_back({e.namespace_, e.file_id, e.type_id, e.size, load_le<uint64_t>(hashes.data() + HASH_SIZE * i)});
    }
  }
  return out;
}

DecodeResult<IntegrityManifest> decode_integrity_manifest(uint32_t file_id, ByteView bytes,
                                                          std::span<const KdrEntry> index) {
  // Any other id goes to the first-form reader, which does not use the index.
  if (file_id == IndexedIntegrityManifest::FILE_ID) return IndexedIntegrityManifest::to_records(bytes, index);
  return IntegrityManifest::from_bytes(bytes);
}

}  // namespace kdr
