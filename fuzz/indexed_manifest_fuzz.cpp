// Reads arbitrary bytes as an index-order integrity manifest against an
// index the input also gives: a count (u16) and that many records' vouched
// fields (44 bytes each), then the manifest's bytes. Records come back only
// when every page and the directory agree, one per entry but the manifests'.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t count = static_cast<size_t>(data[0] | (data[1] << 8));
  const size_t fields = kdr::IndexedIntegrityManifest::VOUCHED_FIELDS_SIZE;
  if (size - 2 < count * fields) return 0;
  std::vector<kdr::KdrEntry> index(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = data + 2 + fields * i;
    std::memcpy(index[i].namespace_.data(), at, 32);
    index[i].file_id = kdr::load_le<uint32_t>(reinterpret_cast<const std::byte*>(at + 32));
    index[i].type_id = kdr::load_le<uint32_t>(reinterpret_cast<const std::byte*>(at + 36));
    index[i].size = kdr::load_le<uint32_t>(reinterpret_cast<const std::byte*>(at + 40));
  }
  const auto* rest = reinterpret_cast<const std::byte*>(data + 2 + fields * count);
  auto records = kdr::IndexedIntegrityManifest::to_records(kdr::ByteView(rest, size - 2 - fields * count), index);
  FUZZ_CHECK(!records || records->records.size() <= count, "no more records than the index has entries");
  return 0;
}
