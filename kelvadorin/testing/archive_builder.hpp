// In-memory archives for tests: resources in, finished archive bytes out,
// written through the real writer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

namespace kdr::testing {

struct Resource {
  std::string namespace_label;
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  Bytes data;
};

// Aborts the test program on a writer failure: inputs here are always valid.
Bytes build_archive(const std::vector<Resource>& resources, bool compress = true);
// Which integrity manifest a test archive carries: the first form (one
// sorted list, as archives written before the index-order form hold), or the
// index-order form (stored raw, as the tools write it now).
enum class ManifestForm { First, Indexed };

// The same with an integrity manifest of the resources added last; `tamper`
// may change the manifest's records first.
Bytes build_archive_with_manifest(const std::vector<Resource>& resources, bool compress = true,
                                  const std::function<void(std::vector<IntegrityRecord>&)>& tamper = {},
                                  ManifestForm form = ManifestForm::First);
Result<KdrReader> open_archive_bytes(Bytes archive);

}  // namespace kdr::testing
