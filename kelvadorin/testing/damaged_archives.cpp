/*
 * Builds the shared set of damaged archives. Most cases take a good archive from build_archive and
 * overwrite one header, metadata or index field in place; a few are written by hand with
 * ByteWriter. The header is read at fixed offsets: version at 4, entry count at 8, the u64 index
 * offset at 12 and the metadata size at 20, ending at byte 24. Each case carries the reader's
 * exact error text, so a change to the builder's layout or to the reader's messages must also be
 * made here.
 */
#include "kelvadorin/testing/damaged_archives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/byte_writer.hpp"

namespace kdr::testing {

namespace {

// Copies `b`, stores `value` little-endian at byte `at` and returns the copy. Because `b` is taken
// by value, calls can nest, as the span-overflow case does to change two fields.
template <FixedWidth T>
Bytes patched(Bytes b, size_t at, T value) {
  store_le(b.data() + at, value);
  return b;
}

// The namespace metadata takes the `metadata_size` bytes just before the index.
uint64_t index_offset_of(const Bytes& a) { return load_le<uint64_t>(a.data() + 12); }
uint32_t metadata_size_of(const Bytes& a) { return load_le<uint32_t>(a.data() + 20); }

// Where field `field_at` of index record `record` is.
size_t record_field(const Bytes& a, size_t record, size_t field_at) {
  // Records are KDR_ENTRY_SIZE bytes each, in index order from the index offset. For example,
  // field 52 of record 1 is at index_offset + KDR_ENTRY_SIZE + 52.
  return static_cast<size_t>(index_offset_of(a) + KDR_ENTRY_SIZE * record + field_at);
}

// Byte positions in one index record: the u64 payload offset, the u32 entry size, the u32 stored
// size, and the flags byte that FLAG_ZSTD is ORed into.
constexpr size_t kOffsetField = 40, kSizeField = 48, kCompSizeField = 52, kFlagsField = 56;

}  // namespace

// The index orders entries by namespace, so vuz/cell is record 0 and the two vuz/portal entries
// are records 1 and 2; the read cases depend on this.
Bytes two_namespace_archive() {
  return build_archive({{"vuz/portal", 0x01000001, 1, Bytes(64, std::byte{7})},
                        {"vuz/portal", 0x02000001, 2, to_bytes("raw")},
                        {"vuz/cell", 0xA9B4FFFE, 3, to_bytes("cell")}});
}

// The frame header states `stated` freely, and the single raw block copies `data` verbatim, so the
// stated size and the bytes produced can disagree.
Bytes lying_frame(uint32_t stated, std::string_view data) {
  Bytes f;
  append_le<uint32_t>(f, 0xFD2FB528);
  f.push_back(std::byte{0x80});  // four-byte content size, windowed
  f.push_back(std::byte{0x00});  // 1 KiB window
  append_le<uint32_t>(f, stated);
  // A 3-byte little-endian block header: the size sits above bit 3, type 0 (raw) in bits 1-2, and
  // the last-block flag in bit 0. For "tiny" this is 4 << 3 | 1 = 33, written as 21 00 00.
  uint32_t block_header = static_cast<uint32_t>(data.size() << 3) | 1;  // raw, last block
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<std::byte>((block_header >> (8 * i)) & 0xFF));
  ByteView d = as_bytes(data);
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

std::vector<DamagedAtOpen> archives_damaged_at_open() {
  const Bytes good = two_namespace_archive();
  const uint64_t index_offset = index_offset_of(good);
  const size_t file_len = good.size();
  // The metadata starts here: a u32 count at md, then 40-byte records at md + 4 and md + 44. Each
  // record is a 32-byte label, a u32 start at +32 and a u32 count at +36.
  const size_t md = static_cast<size_t>(index_offset - metadata_size_of(good));
  const Bytes empty = build_archive({});
  const Bytes one = build_archive({{"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("x")}});

  Bytes bad_magic = good;
  bad_magic[0] = std::byte{'X'};
  Bytes unsorted = good;  // second span's namespace equal to the first's
  // Makes the second label equal to the first, so the strict-order check fails.
  std::copy_n(good.begin() + static_cast<ptrdiff_t>(md + 4), 32, unsorted.begin() + static_cast<ptrdiff_t>(md + 44));
  Bytes bad_label = good;
  // 0xFF never occurs in UTF-8, so label validation fails at index 0.
  bad_label[md + 4] = std::byte{0xFF};

  // The expected text implies 60-byte index records. A count of 71'582'789 then needs
  // 4'294'967'340 index bytes, more than 2^32 − 1. A count of 71'582'788 needs 4'294'967'280, so
  // it passes that check and fails the file-size check instead. The metadata cases move the
  // metadata offset (index offset minus size) past the index, into the header, or back onto the
  // 4-byte payload.
  return {
      {"ten-bytes", "ten bytes", Bytes(10), "IO error: failed to fill whole buffer"},
      {"bad-magic", "bad magic", bad_magic, "Invalid magic for format: KDR"},
      {"version-1", "version 1", patched<uint32_t>(good, 4, 1), "Unsupported version: 1"},
      {"entry-count-overflow", "entry count overflow", patched<uint32_t>(empty, 8, 71'582'789),
       "Corruption detected: KDR index size overflow"},
      {"largest-entry-count", "largest entry count passes the overflow check", patched<uint32_t>(empty, 8, 71'582'788),
       fmt::format("Corruption detected: KDR index extends beyond file size ({} > 28)", 28 + 71'582'788ull * 60)},
      {"index-range-overflow", "index range overflow",
       patched<uint64_t>(one, 12, std::numeric_limits<uint64_t>::max() - 10),
       "Corruption detected: KDR index range overflow"},
      {"index-past-end", "index one byte past the end", patched<uint64_t>(good, 12, index_offset + 1),
       fmt::format("Corruption detected: KDR index extends beyond file size ({} > {})", file_len + 1, file_len)},
      {"metadata-underflow", "metadata larger than index offset",
       patched<uint32_t>(good, 20, static_cast<uint32_t>(index_offset + 1)),
       "Corruption detected: KDR metadata offset underflow"},
      {"metadata-in-header", "metadata inside header", patched<uint32_t>(good, 20, static_cast<uint32_t>(index_offset - 10)),
       "Corruption detected: KDR metadata offset 10 is within header area"},
      {"unfinished", "an archive left unfinished by its writer",
       ByteWriter().bytes(KDR_MAGIC).u32(KDR_VERSION).u32(0).u64(0).u32(0).take(),
       "Corruption detected: KDR metadata offset 0 is within header area"},
      {"entries-without-metadata", "entries without metadata", patched<uint32_t>(good, 20, 0),
       "Corruption detected: KDR v2 archives with entries must include namespace metadata"},
      {"metadata-size-2", "metadata size 2", patched<uint64_t>(patched<uint32_t>(empty, 20, 2), 12, 28),
       "Binary read error: failed to fill whole buffer"},
      {"metadata-size-48", "metadata size 48 with one record",
       // The 4-byte payload in front of the metadata reads as a count of 1.
       patched<uint32_t>(build_archive({{"kelvadorin/core", 1, 0, bytes_of({1, 0, 0, 0})}}), 20, 48),
       "Corruption detected: KDR metadata size mismatch: header says 48, metadata contents require 44"},
      {"invalid-label", "invalid label", bad_label,
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"duplicate-namespaces", "duplicate namespaces", unsorted,
       "Corruption detected: KDR namespace metadata is not strictly sorted"},
      {"span-starts-at-1", "first span starts at 1", patched<uint32_t>(good, md + 4 + 32, 1),
       "Corruption detected: KDR namespace metadata is not contiguous: expected start 0, found 1"},
      {"span-overflow", "span overflow",
       patched<uint32_t>(patched<uint32_t>(good, md + 4 + 36, 1), md + 44 + 36, std::numeric_limits<uint32_t>::max()),
       "Corruption detected: KDR namespace span overflow"},
      {"span-past-count", "span past the entry count", patched<uint32_t>(good, md + 44 + 36, 3),
       "Corruption detected: KDR namespace span exceeds total entry count (4 > 3)"},
      {"spans-cover-too-few", "spans cover too few", patched<uint32_t>(good, md + 44 + 36, 1),
       "Corruption detected: KDR namespace metadata covered 2 entries but header declares 3"},
      {"empty-no-metadata", "an empty archive without metadata",
       ByteWriter().bytes(KDR_MAGIC).u32(KDR_VERSION).u32(0).u64(24).u32(0).take(), "opened"},
      {"trailing-bytes", "bytes after the index", [&] {
         // 100 zero bytes after the index still let the archive open.
         Bytes b = good;
         b.resize(b.size() + 100);
         return b;
       }(),
       "opened"},
  };
}

std::vector<DamagedAtRead> archives_damaged_at_read() {
  const Bytes good = two_namespace_archive();
  // Index order: vuz/cell 0xA9B4FFFE, vuz/portal 0x01000001 (compressed), 0x02000001 (raw).
  const size_t compressed = 1, raw = 2;
  // The compressed entry's stored size and payload offset. They are used to write the
  // out-of-bounds messages and to cut the frame two bytes short.
  const uint32_t comp_size = load_le<uint32_t>(good.data() + record_field(good, compressed, kCompSizeField));
  const uint64_t payload = load_le<uint64_t>(good.data() + record_field(good, compressed, kOffsetField));
  auto flagged = [](Bytes b, size_t at) {
    b[at] |= std::byte{FLAG_ZSTD};
    return b;
  };
  Bytes zeroed = good;
  // Zeroing the first four payload bytes removes the frame's magic number.
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(payload), 4, std::byte{0});

  // Frames stored raw, flagged compressed afterwards with the size given.
  auto lying = [&](uint32_t stated, std::string_view data, uint32_t size) {
    // The only entry, so its record is the first one, at the index offset. The frame was stored
    // raw, so the compressed flag and the claimed size are patched in afterwards.
    Bytes b = build_archive({{"vuz/portal", 0x0E00000E, 1, lying_frame(stated, data)}}, false);
    const size_t record = static_cast<size_t>(index_offset_of(b));
    b = flagged(std::move(b), record + kFlagsField);
    return patched<uint32_t>(std::move(b), record + kSizeField, size);
  };
  const std::string failed_01 = "Failed to recover compressed file 01000001";
  // The 64 bytes the frame yields make 63 too small and 65 too large. Each lying frame disagrees
  // with its entry, for example stating 100 bytes while the entry says 50.
  return {
      {"payload-past-end", "payload past the end of the file",
       patched<uint64_t>(good, record_field(good, compressed, kOffsetField), good.size() - 2), "vuz/portal", 0x01000001,
       fmt::format("Corruption detected: Entry range out of bounds for 0x01000001: offset {} + comp_size {} > file_len {}",
                   good.size() - 2, comp_size, good.size())},
      {"payload-offset-overflow", "payload offset overflow",
       patched<uint64_t>(good, record_field(good, compressed, kOffsetField), std::numeric_limits<uint64_t>::max()),
       "vuz/portal", 0x01000001,
       fmt::format("Corruption detected: Entry offset overflow for 0x01000001: offset {} + comp_size {}",
                   std::numeric_limits<uint64_t>::max(), comp_size)},
      {"not-a-frame", "a compressed payload whose first four bytes are zero", zeroed, "vuz/portal", 0x01000001,
       failed_01},
      {"size-below-frame", "an entry size below what the frame states",
       patched<uint32_t>(good, record_field(good, compressed, kSizeField), 63), "vuz/portal", 0x01000001, failed_01},
      {"size-above-frame", "an entry size above what the frame yields",
       patched<uint32_t>(good, record_field(good, compressed, kSizeField), 65), "vuz/portal", 0x01000001,
       "Corruption detected: Decompressed size mismatch for 0x01000001: expected 65, got 64"},
      {"frame-cut-short", "a frame cut short",
       patched<uint32_t>(good, record_field(good, compressed, kCompSizeField), comp_size - 2), "vuz/portal", 0x01000001,
       failed_01},
      {"flag-on-raw", "the compressed flag on raw bytes", flagged(good, record_field(good, raw, kFlagsField)),
       "vuz/portal", 0x02000001, "Failed to recover compressed file 02000001"},
      {"frame-states-more", "a frame stating more than the entry size", lying(100, "", 50), "vuz/portal", 0x0E00000E,
       "Failed to recover compressed file 0E00000E"},
      {"frame-yields-less", "a frame yielding less than it states", lying(100, "", 150), "vuz/portal", 0x0E00000E,
       "Failed to recover compressed file 0E00000E"},
      {"claims-gigabytes", "an entry and frame claiming 4 GiB", lying(0xFFFFFFFF, "tiny", 0xFFFFFFFF), "vuz/portal",
       0x0E00000E, "Failed to recover compressed file 0E00000E"},
  };
}

}  // namespace kdr::testing
