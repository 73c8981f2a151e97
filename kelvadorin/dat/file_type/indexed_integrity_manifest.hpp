// The integrity manifest in index order: the same XXH3-64 hashes as the
// integrity manifest, one per index record at a fixed width, so that checking
// one entry reads its 8 bytes rather than decoding a list of every entry.
//
// Byte form, a core entry always stored raw, little-endian, no padding:
//   hashes     N × 8   the hash of index record i's decoded bytes at 8 × i;
//                      0 at this manifest's own position
//   directory  P × 20  per page of R consecutive index records (the last
//                      may be shorter): the page's first file id (u32), the
//                      XXH3-64 of its records' vouched fields (namespace 32
//                      bytes, file id, type id, size: 44 bytes per record,
//                      back to back) and the XXH3-64 of its 8 × R hash bytes
//   footer     32      magic 0x494E5432, version 2, algorithm 1 (XXH3-64),
//                      N (the archive's entry count), R (records per page),
//                      reserved 0, then the XXH3-64 of the directory and the
//                      footer's first 24 bytes
// so P = ceil(N / R) and the entry is 8N + 20P + 32 bytes. It lives under a
// key of its own, so a reader that knows only the first form reads such an
// archive as one without a manifest.
//
// Threading: plain values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include <optional>
#include <span>
#include <string>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

namespace kdr {

struct IndexedIntegrityManifest {
  static constexpr uint32_t MAGIC = 0x494E5432;
  static constexpr uint32_t VERSION = 2;
  static constexpr uint32_t FILE_ID = 0x494E5432;
  static constexpr uint32_t TYPE_ID = 0xFFFFFF04;
  static constexpr uint32_t PAGE_RECORDS = 256;
  static constexpr uint32_t MAX_PAGE_RECORDS = 65536;
  static constexpr size_t HASH_SIZE = 8;
  static constexpr size_t PAGE_RECORD_SIZE = 20;
  static constexpr size_t FOOTER_SIZE = 32;
  // The fields of one index record a page's key hash covers.
  static constexpr size_t VOUCHED_FIELDS_SIZE = 44;

  struct Footer {
    uint32_t entry_count = 0;
    uint32_t page_records = PAGE_RECORDS;
    uint32_t reserved = 0;  // kept only to check the directory hash, which covers it
    uint64_t directory_hash = 0;

    uint64_t page_count() const { return (uint64_t{entry_count} + page_records - 1) / page_records; }
    uint64_t directory_offset() const { return HASH_SIZE * uint64_t{entry_count}; }
    uint64_t footer_offset() const { return directory_offset() + PAGE_RECORD_SIZE * page_count(); }
    uint64_t size() const { return footer_offset() + FOOTER_SIZE; }
  };

  struct PageRecord {
    uint32_t first_file_id = 0;
    uint64_t keys_hash = 0;
    uint64_t hashes_hash = 0;
    static DecodeResult<PageRecord> from_bytes(ByteView bytes);  // exactly PAGE_RECORD_SIZE bytes
    friend bool operator==(const PageRecord&, const PageRecord&) = default;
  };

  // The bytes for an archive whose other entries are `records`: any order,
  // distinct keys, never this manifest's own key (its slot is added here).
  static Bytes build(std::vector<IntegrityRecord> records, uint32_t page_records = PAGE_RECORDS);
  // The size build() gives for an archive of `entry_count` entries, this one included.
  static uint64_t size_for(uint64_t entry_count, uint32_t page_records = PAGE_RECORDS);

  // Reads the last FOOTER_SIZE bytes of an entry of `entry_size` bytes and
  // checks them against the archive's `archive_entry_count`: a wrong magic,
  // version or algorithm, a page size of 0 or above MAX_PAGE_RECORDS, a count
  // other than the archive's, or an entry size other than the count implies.
  static DecodeResult<Footer> footer_from_bytes(ByteView footer, uint64_t entry_size, uint64_t archive_entry_count);
  // Whether `directory` (the P × 20 bytes) and the footer hash as the footer says.
  static bool directory_matches(const Footer& footer, ByteView directory);

  // Why page `page` (its index records and its hashes) disagrees with the
  // directory's record of it, or nullopt when they agree.
  // The same for the page's hashes alone (8 bytes a record of the page).
  static std::optional<std::string> hashes_problem(const PageRecord& listed, uint64_t page, uint64_t first,
                                                   ByteView hashes);
  static std::optional<std::string> page_problem(const PageRecord& listed, uint64_t page, uint64_t first,
                                                 std::span<const KdrEntry> records, ByteView hashes);

  // The records of an archive, from its index and this manifest's bytes,
  // the directory checked against the footer and every page against the
  // directory; the manifests' own entries are left out.
  static DecodeResult<IntegrityManifest> to_records(ByteView bytes, std::span<const KdrEntry> index);
};

// An archive's manifest of either form as records: `file_id` says which form
// `bytes` (the manifest entry's decoded payload) are in; the index-order
// form needs the archive's index.
DecodeResult<IntegrityManifest> decode_integrity_manifest(uint32_t file_id, ByteView bytes,
                                                          std::span<const KdrEntry> index);

// Whether the key is one of the two integrity manifests' own entries, which
// no manifest vouches for.
bool is_any_integrity_manifest_key(const ResourceNamespace::Array& ns, uint32_t file_id);

}  // namespace kdr
