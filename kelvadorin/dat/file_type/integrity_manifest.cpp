/*
 * Implements the first-form manifest: a 16-byte header and sorted 52-byte records. It has a
 * writer, a checking reader and a binary-search lookup, all ordered by integrity_key_less. It also
 * wraps xxHash's XXH3-64, both as a one-shot function and as IntegrityHasher. The hasher keeps the
 * library state behind a pointer, so the header does not include xxhash.h.
 */
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

#define XXH_STATIC_LINKING_ONLY  // the state is held by value, never allocated by the library
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

bool integrity_key_less(const ResourceNamespace::Array& a_ns, uint32_t a_id, const ResourceNamespace::Array& b_ns,
                        uint32_t b_id) {
  // All namespace bytes are compared as unsigned, zero padding included, and file id breaks ties.
  // Example: vuz/cell sorts before vuz/portal at their fifth byte.
  int c = std::memcmp(a_ns.data(), b_ns.data(), a_ns.size());
  return c != 0 ? c < 0 : a_id < b_id;
}

namespace {

bool record_less(const IntegrityRecord& a, const IntegrityRecord& b) {
  return integrity_key_less(a.namespace_, a.file_id, b.namespace_, b.file_id);
}

std::string key_text(const IntegrityRecord& r) {
  auto ns = ResourceNamespace::from_bytes(r.namespace_);
  // Namespace bytes that do not decode print as ? so a message can still be formed.
  return fmt::format("{}:0x{}", ns ? std::string(ns->label()) : std::string("?"), hex_id(r.file_id));
}

}  // namespace

IntegrityManifest IntegrityManifest::from_unsorted(std::vector<IntegrityRecord> records) {
  std::sort(records.begin(), records.end(), record_less);
  return IntegrityManifest{std::move(records)};
}

Bytes IntegrityManifest::to_bytes() const {
  // Records are written in stored order. from_bytes refuses them unless they are strictly
  // ascending, which from_unsorted provides.
  ByteWriter w(HEADER_SIZE + RECORD_SIZE * records.size());
  w.u32(MAGIC).u32(VERSION).u32(ALGORITHM_XXH3_64).u32(static_cast<uint32_t>(records.size()));
  for (const IntegrityRecord& r : records) w.bytes(r.namespace_).u32(r.file_id).u32(r.type_id).u32(r.size).u64(r.hash);
  return w.take();
}

DecodeResult<IntegrityManifest> IntegrityManifest::from_bytes(ByteView bytes) {
  ByteCursor c(bytes);
  auto refuse = [&](std::string message, uint64_t at) {
    return std::unexpected(DecodeError::invalid_value("integrity manifest: " + std::move(message), at));
  };
  KDR_ASSIGN_OR_RETURN(uint32_t magic, c.read<uint32_t>());
  if (magic != MAGIC) return refuse(fmt::format("magic 0x{:08X} is not 0x{:08X}", magic, MAGIC), 0);
  KDR_ASSIGN_OR_RETURN(uint32_t version, c.read<uint32_t>());
  if (version != VERSION) return refuse(fmt::format("version {} is not supported (only {} is)", version, VERSION), 4);
  KDR_ASSIGN_OR_RETURN(uint32_t algorithm, c.read<uint32_t>());
  if (algorithm != ALGORITHM_XXH3_64)
    return refuse(fmt::format("hash algorithm {} is unknown (1 is XXH3-64)", algorithm), 8);
  KDR_ASSIGN_OR_RETURN(uint32_t count, c.read<uint32_t>());
  // This is computed in 64 bits, so a count of 0xFFFFFFFF gives 16 + 52 × 4294967295 =
  // 223338299356 rather than wrapping. The reserve below only runs once this length has matched.
  const uint64_t expected = HEADER_SIZE + RECORD_SIZE * uint64_t{count};
  if (bytes.size() != expected)
    return refuse(fmt::format("{} bytes do not hold the 16 + 52 × {} = {} its count needs", bytes.size(), count,
                              expected),
                  12);
  IntegrityManifest out;
  out.records.reserve(count);  // the length check above proved the records are there
  for (uint32_t i = 0; i < count; ++i) {
    // The record's start offset, reported with any refusal of it.
    const uint64_t at = c.position();
    IntegrityRecord r;
    KDR_TRY(c.read_into(std::as_writable_bytes(std::span(r.namespace_))));
    KDR_ASSIGN_OR_RETURN(r.file_id, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(r.type_id, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(r.size, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(r.hash, c.read<uint64_t>());
    if (auto ns = ResourceNamespace::from_bytes(r.namespace_); !ns)
      return refuse(fmt::format("record {}: {}", i, ns.error().display()), at);
    // This keeps the rule that records never hold the manifest's own key.
    if (r.file_id == FILE_ID && r.namespace_ == ResourceNamespace::create(CORE_NAMESPACE)->bytes())
      return refuse(fmt::format("record {} lists the manifest's own entry {}", i, key_text(r)), at);
    // Each key must sort strictly after the previous one. An equal key is reported as a repeat,
    // and any other as out of order.
    if (!out.records.empty() && !record_less(out.records.back(), r))
      return refuse(fmt::format("record {} ({}) {} {}", i, key_text(r),
                                out.records.back().namespace_ == r.namespace_ && out.records.back().file_id == r.file_id
                                    ? "repeats"
                                    : "is out of order after",
                                key_text(out.records.back())),
                    at);
    out.records.push_back(r);
  }
  return out;
}

const IntegrityRecord* IntegrityManifest::find(const ResourceNamespace::Array& ns, uint32_t file_id) const {
  // lower_bound needs records in key order and lands on the first record not below the key. The
  // equality test then rejects a near miss.
  auto it = std::lower_bound(records.begin(), records.end(), std::pair(ns, file_id),
                             [](const IntegrityRecord& r, const std::pair<ResourceNamespace::Array, uint32_t>& key) {
                               return integrity_key_less(r.namespace_, r.file_id, key.first, key.second);
                             });
  if (it == records.end() || it->namespace_ != ns || it->file_id != file_id) return nullptr;
  return &*it;
}

uint64_t integrity_hash(ByteView data) { return XXH3_64bits(data.data(), data.size()); }

struct IntegrityHasher::State {
  XXH3_state_t xxh;
};

// The state is reset once here, so a new hasher is ready for update.
IntegrityHasher::IntegrityHasher() : state_(std::make_unique<State>()) { reset(); }
IntegrityHasher::~IntegrityHasher() = default;
IntegrityHasher::IntegrityHasher(IntegrityHasher&&) noexcept = default;
IntegrityHasher& IntegrityHasher::operator=(IntegrityHasher&&) noexcept = default;
void IntegrityHasher::update(ByteView piece) { XXH3_64bits_update(&state_->xxh, piece.data(), piece.size()); }
// Taking a digest leaves the state as it is, so further updates may follow.
uint64_t IntegrityHasher::digest() const { return XXH3_64bits_digest(&state_->xxh); }
void IntegrityHasher::reset() { XXH3_64bits_reset(&state_->xxh); }

}  // namespace kdr
