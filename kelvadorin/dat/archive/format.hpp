// The KDR byte format: a 24-byte header, the payloads back to back, the
// namespace metadata block, then the index of 60-byte entries sorted by
// (namespace, file id). All integers little-endian, no padding.
//
// Threading: plain values; any number of threads may read one at once, a
// change needs exclusive access.
#pragma once

#include <array>
#include <cstdint>

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

inline constexpr std::array<std::byte, 4> KDR_MAGIC = {std::byte{'K'}, std::byte{'D'}, std::byte{'R'}, std::byte{0}};
inline constexpr uint32_t KDR_VERSION = 2;
inline constexpr uint64_t KDR_HEADER_SIZE = 24;
inline constexpr uint64_t KDR_ENTRY_SIZE = 60;
inline constexpr uint64_t KDR_NAMESPACE_ENTRY_SIZE = 40;
// The flag byte of an index record: bit 0 says the payload is a zstd frame,
// bit 1 is always clear, bits 2 to 7 hold a producer marker (0 to 63). The C
// interface restates these for C and checks at compile time that they agree.
inline constexpr uint8_t FLAG_ZSTD = 0x01;
inline constexpr uint8_t FLAG_RESERVED = 0x02;
inline constexpr unsigned FLAG_MARKER_SHIFT = 2;
inline constexpr uint8_t FLAG_MARKER_MAX = 0x3F;
// 60 × entry_count must fit in a uint32.
inline constexpr uint32_t KDR_MAX_ENTRIES = 71'582'788;

struct KdrHeader {
  std::array<std::byte, 4> magic = KDR_MAGIC;
  uint32_t version = KDR_VERSION;
  uint32_t entry_count = 0;
  uint64_t index_offset = 0;
  uint32_t metadata_size = 0;

  static constexpr uint64_t MIN_ENCODED_SIZE = KDR_HEADER_SIZE;
  static DecodeResult<KdrHeader> read(ByteCursor& c);
};

struct KdrEntry {
  ResourceNamespace::Array namespace_{};
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t comp_size = 0;
  uint8_t flags = 0;
  uint8_t storage_id = 0;
  uint16_t reserved = 0;

  bool is_zstd() const { return (flags & FLAG_ZSTD) != 0; }
  // The producer marker of bits 2 to 7 (0 when none was given).
  uint8_t marker() const { return static_cast<uint8_t>(flags >> FLAG_MARKER_SHIFT); }
  // Label text of the stored namespace bytes (up to the first zero byte).
  std::string_view namespace_label() const;
  static constexpr uint64_t MIN_ENCODED_SIZE = KDR_ENTRY_SIZE;
  static DecodeResult<KdrEntry> read(ByteCursor& c);
  friend bool operator==(const KdrEntry&, const KdrEntry&) = default;
};

struct KdrNamespaceIndexEntry {
  ResourceNamespace::Array namespace_{};
  uint32_t start_index = 0;
  uint32_t entry_count = 0;
  std::string_view namespace_label() const;
  static constexpr uint64_t MIN_ENCODED_SIZE = KDR_NAMESPACE_ENTRY_SIZE;
  static DecodeResult<KdrNamespaceIndexEntry> read(ByteCursor& c);
  friend bool operator==(const KdrNamespaceIndexEntry&, const KdrNamespaceIndexEntry&) = default;
};

// Fixed-size encodings of the three records, in the field order above; each
// record's read() decodes the same bytes.
std::array<std::byte, KDR_HEADER_SIZE> encode_header(const KdrHeader& h);
std::array<std::byte, KDR_ENTRY_SIZE> encode_entry(const KdrEntry& e);
std::array<std::byte, KDR_NAMESPACE_ENTRY_SIZE> encode_namespace_entry(const KdrNamespaceIndexEntry& e);

}  // namespace kdr
