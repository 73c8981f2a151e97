/*
 * Builds archives in memory for tests by feeding resources through KdrStreamWriter into a
 * ScriptedSink built over the returned byte vector. Any writer failure aborts the process.
 * build_archive_with_manifest first makes one integrity record per resource and lets the test
 * alter them. It then adds either an IntegrityManifest as an ordinary last resource, or an
 * IndexedIntegrityManifest written uncompressed after all the others.
 */
#include "kelvadorin/testing/archive_builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "kelvadorin/testing/fault_sink.hpp"

namespace kdr::testing {

Bytes build_archive(const std::vector<Resource>& resources, bool compress) {
  Bytes out;
  auto writer = KdrStreamWriter::create(std::make_unique<ScriptedSink>(out), WriterOptions{.compress = compress});
  if (!writer) std::abort();
  for (const auto& r : resources) {
    if (auto s = writer->add(r.namespace_label, r.file_id, r.type_id, r.data); !s) {
      std::fprintf(stderr, "build_archive: %s\n", s.error().display().c_str());
      std::abort();
    }
  }
  if (!std::move(*writer).finish()) std::abort();
  return out;
}

Bytes build_archive_with_manifest(const std::vector<Resource>& resources, bool compress,
                                  const std::function<void(std::vector<IntegrityRecord>&)>& tamper, ManifestForm form) {
  std::vector<IntegrityRecord> records;
  // Each record takes its size and hash from the data as given, before any compression the writer
  // applies.
  for (const auto& r : resources)
    records.push_back({ResourceNamespace::create(r.namespace_label)->bytes(), r.file_id, r.type_id,
                       static_cast<uint32_t>(r.data.size()), integrity_hash(r.data)});
  // tamper runs after the hashes are taken, so a test can plant a record that disagrees with the
  // stored data.
  if (tamper) tamper(records);
  if (form == ManifestForm::Indexed) {
    Bytes out;
    auto writer = KdrStreamWriter::create(std::make_unique<ScriptedSink>(out), WriterOptions{.compress = compress});
    if (!writer) std::abort();
    for (const auto& r : resources)
      if (!writer->add(r.namespace_label, r.file_id, r.type_id, r.data)) std::abort();
    // Compression is turned off only after every resource has been added, so it affects only the
    // manifest.
    writer->compress = false;
    if (!writer->add(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID, IndexedIntegrityManifest::TYPE_ID,
                     IndexedIntegrityManifest::build(std::move(records))))
      std::abort();
    if (!std::move(*writer).finish()) std::abort();
    return out;
  }
  std::vector<Resource> all = resources;
  // The manifest is simply appended to the resource list, so it is compressed like the rest when
  // `compress` is set.
  all.push_back({std::string(CORE_NAMESPACE), IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID,
                 IntegrityManifest::from_unsorted(std::move(records)).to_bytes()});
  return build_archive(all, compress);
}

Result<KdrReader> open_archive_bytes(Bytes archive) {
  // The archive bytes are moved into the memory source that the reader reads from.
  return KdrReader::from_source(std::make_unique<MemorySource>(std::move(archive)));
}

}  // namespace kdr::testing
