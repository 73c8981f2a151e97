// The integrity manifest: an optional core entry that records, for every
// other entry of an archive, its type id, decoded size and XXH3-64 hash, so
// that corrupted bytes are found even inside entries stored raw.
//
// Byte form, little-endian, no padding: magic 0x494E5447, version 1,
// algorithm 1 (XXH3-64, seed 0), count N, then N records of 52 bytes
// (namespace 32 bytes as in the index, file id, type id, size, hash u64),
// strictly ascending by (namespace bytes, file id).
//
// Threading: plain values; IntegrityHasher is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

struct IntegrityRecord {
  ResourceNamespace::Array namespace_{};
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  uint32_t size = 0;   // decoded length
  uint64_t hash = 0;   // XXH3-64 of the decoded bytes
  friend bool operator==(const IntegrityRecord&, const IntegrityRecord&) = default;
};

struct IntegrityManifest {
  static constexpr uint32_t MAGIC = 0x494E5447;
  static constexpr uint32_t VERSION = 1;
  static constexpr uint32_t ALGORITHM_XXH3_64 = 1;
  // The manifest's own entry in the core namespace.
  static constexpr uint32_t FILE_ID = 0x494E5447;
  static constexpr uint32_t TYPE_ID = 0xFFFFFF02;
  static constexpr size_t HEADER_SIZE = 16;
  static constexpr size_t RECORD_SIZE = 52;

  // Strictly ascending by (namespace bytes, file id); never the manifest's own key.
  std::vector<IntegrityRecord> records;

  // Sorts `records` into key order; the caller guarantees distinct keys.
  static IntegrityManifest from_unsorted(std::vector<IntegrityRecord> records);
  Bytes to_bytes() const;
  // Refuses a wrong magic, an unknown version or algorithm, a length other
  // than 16 + 52 × N, records out of order or repeated, an invalid
  // namespace, and a record for the manifest's own key.
  static DecodeResult<IntegrityManifest> from_bytes(ByteView bytes);

  // The record of a key, or nullptr.
  const IntegrityRecord* find(const ResourceNamespace::Array& ns, uint32_t file_id) const;

  friend bool operator==(const IntegrityManifest&, const IntegrityManifest&) = default;
};

// Key order of manifest and index records: namespace bytes, then file id.
bool integrity_key_less(const ResourceNamespace::Array& a_ns, uint32_t a_id, const ResourceNamespace::Array& b_ns,
                        uint32_t b_id);

// XXH3-64 with seed 0 of `data`.
uint64_t integrity_hash(ByteView data);

// The same hash over bytes that arrive in pieces.
class IntegrityHasher {
 public:
  IntegrityHasher();
  ~IntegrityHasher();
  IntegrityHasher(IntegrityHasher&&) noexcept;
  IntegrityHasher& operator=(IntegrityHasher&&) noexcept;
  void update(ByteView piece);
  uint64_t digest() const;
  // Starts over for a new run of bytes.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kdr
