#include "kelvadorin/testing/scale_archive.hpp"

#include <cstdio>
#include <cstdlib>

#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr::testing {

uint32_t scale_record_id(uint32_t i) { return ((0x0100u + i / 64) << 16) | (0x0100u + i % 64); }

Bytes scale_record(uint32_t i) {
  // A cell's header and a few varied fields: about as compressible as the real ones.
  Rng rng{0x5CA1Eull + i};
  Bytes out(kScaleRecordBytes);
  store_le<uint32_t>(out.data(), scale_record_id(i));
  for (size_t at = 4; at < out.size(); at += 4)
    store_le<uint32_t>(out.data() + at, at < 24 ? rng.below(16) : static_cast<uint32_t>(rng.next()));
  return out;
}

void write_scale_archive(const std::filesystem::path& path, uint32_t count, bool manifest, ManifestForm form) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "write_scale_archive %s: %s\n", path.c_str(), why.c_str());
    std::abort();
  };
  auto writer = KdrStreamWriter::create(path);
  if (!writer) fail(writer.error().display());
  const auto ns = ResourceNamespace::create(kScaleNamespace)->bytes();
  std::vector<IntegrityRecord> records;
  if (manifest) records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Bytes record = scale_record(i);
    if (manifest) records.push_back({ns, scale_record_id(i), 0xFD, kScaleRecordBytes, integrity_hash(record)});
    if (auto added = writer->add(kScaleNamespace, scale_record_id(i), 0xFD, std::move(record)); !added)
      fail(added.error().display());
  }
  if (manifest) {
    Status added = form == ManifestForm::Indexed
                       ? add_integrity_manifest(*writer, std::move(records))
                       : writer->add(CORE_NAMESPACE, IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID,
                                     IntegrityManifest::from_unsorted(std::move(records)).to_bytes());
    if (!added) fail(added.error().display());
  }
  if (auto done = std::move(*writer).finish(); !done) fail(done.error().display());
}

}  // namespace kdr::testing
