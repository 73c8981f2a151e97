// A map of where the index's pages put things: for every page of index
// records and every part of a page, its first file id, the offset of its
// first payload and a hash of its records with their offsets taken from that
// one (and of the hashes the integrity manifest lists for them). A page
// whose records, stored sizes, order and bytes are unchanged hashes the same
// wherever the page and its payloads moved; so a copy that holds most of an
// archive's pages already can tell which pages differ from this map alone,
// and rebuild the rest of the index from its own.
//
// Byte form, a core entry always stored raw, little-endian, no padding:
//   parts   Q × 20  per part of S consecutive index records (the last may be
//                   shorter): the part's first file id (u32), its first
//                   record's payload offset (u64, its base) and the XXH3-64
//                   of its records' placement bytes (below)
//   pages   P × 20  per page of R = S × k records: first file id, base, and
//                   the XXH3-64 of its parts' records with each part's base
//                   taken from the page's (u32 first file id, u64 part base −
//                   page base, u64 part hash, back to back)
//   footer  32      magic 0x494E5850, version 1, N (the archive's entry
//                   count), R, S, reserved 0, then the XXH3-64 of the pages
//                   and the footer's first 24 bytes
// A record's placement bytes are its 60-byte index record with the offset
// field replaced by offset − base (mod 2^64), then the u64 hash the
// integrity manifest lists for it (0 for the manifests' entries and this
// map's own). The parts come first so that the pages and the footer, what a
// comparison reads first, are the entry's last bytes.
//
// Threading: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"

namespace kdr {

struct IndexPageMap {
  static constexpr uint32_t MAGIC = 0x494E5850;
  static constexpr uint32_t VERSION = 1;
  static constexpr uint32_t FILE_ID = 0x494E5850;
  static constexpr uint32_t TYPE_ID = 0xFFFFFF05;
  static constexpr uint32_t PAGE_RECORDS = 256;
  static constexpr uint32_t PART_RECORDS = 32;
  static constexpr uint32_t MAX_PAGE_RECORDS = 65536;
  static constexpr size_t RECORD_SIZE = 20;
  static constexpr size_t FOOTER_SIZE = 32;

  struct Footer {
    uint32_t entry_count = 0;
    uint32_t page_records = PAGE_RECORDS;
    uint32_t part_records = PART_RECORDS;
    uint32_t reserved = 0;
    uint64_t seal = 0;

    uint64_t page_count() const { return (uint64_t{entry_count} + page_records - 1) / page_records; }
    uint64_t part_count() const { return (uint64_t{entry_count} + part_records - 1) / part_records; }
    uint64_t parts_per_page() const { return page_records / part_records; }
    uint64_t pages_offset() const { return RECORD_SIZE * part_count(); }
    uint64_t footer_offset() const { return pages_offset() + RECORD_SIZE * page_count(); }
    uint64_t size() const { return footer_offset() + FOOTER_SIZE; }
  };

  struct Record {
    uint32_t first_file_id = 0;
    uint64_t base = 0;
    uint64_t hash = 0;
    static DecodeResult<Record> from_bytes(ByteView bytes);  // exactly RECORD_SIZE bytes
    friend bool operator==(const Record&, const Record&) = default;
  };

  // The size build() gives for an archive of `entry_count` entries, this one included.
  static uint64_t size_for(uint64_t entry_count, uint32_t page_records = PAGE_RECORDS,
                           uint32_t part_records = PART_RECORDS);

  // The bytes for an archive whose index, in index order and this map's own
  // record included, is `index`, with `hashes[i]` the hash the integrity
  // manifest lists for index[i] (0 where it lists none). `part_records`
  // divides `page_records`.
  static Bytes build(std::span<const KdrEntry> index, std::span<const uint64_t> hashes,
                     uint32_t page_records = PAGE_RECORDS, uint32_t part_records = PART_RECORDS);

  // The record of one part: `records` and their listed hashes.
  static Record part_record(std::span<const KdrEntry> records, std::span<const uint64_t> hashes);
  // The record of one page from the records of its parts, in order.
  static Record page_record(std::span<const Record> parts);
  // The same from the page's records, cut into parts of `part_records`.
  static Record page_record(std::span<const KdrEntry> records, std::span<const uint64_t> hashes,
                            uint32_t part_records);

  // Reads the last FOOTER_SIZE bytes of an entry of `entry_size` bytes and
  // checks them against the archive's `archive_entry_count`: a wrong magic
  // or version, page or part sizes out of range or not dividing, a count
  // other than the archive's, or an entry size other than the count implies.
  static DecodeResult<Footer> footer_from_bytes(ByteView footer, uint64_t entry_size, uint64_t archive_entry_count);
  // Whether `pages` (the P × 20 bytes) and the footer hash as the footer says.
  static bool pages_match(const Footer& footer, ByteView pages);

  // Whether the key is this map's own entry.
  static bool is_own_key(const ResourceNamespace::Array& ns, uint32_t file_id);
};

}  // namespace kdr
