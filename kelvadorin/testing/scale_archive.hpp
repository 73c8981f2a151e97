// Archives at the real cell data's size, written through the real writer for
// the tests and benchmarks that measure what one entry costs among a
// million: `count` cell records of 64 bytes each, as `kdr convert --cell`
// stores them, with an integrity manifest of the form asked for.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr::testing {

inline constexpr std::string_view kScaleNamespace = "vuz/cell";
inline constexpr uint32_t kScaleRecordBytes = 64;

// The file id of record `i`: landblocks of 64 cells, as cell ids run.
uint32_t scale_record_id(uint32_t i);
// Record `i`'s bytes: the same for every run.
Bytes scale_record(uint32_t i);

// A later release of the same archive, as real ones differ: records edited
// (other bytes, 8 more of them), added among the others (at the end of their
// landblock, so every later record moves in the index) and removed, each
// spread evenly over the records.
struct ScaleEdits {
  uint32_t changed = 0;
  uint32_t added = 0;
  uint32_t removed = 0;
  // Records of a small second namespace after the cells, kScalePortalNamespace
  // 0x06000000 up (as textures among the cell data sit in a real archive).
  uint32_t portal = 0;
};

inline constexpr std::string_view kScalePortalNamespace = "vuz/portal";

// Writes the archive to `path` (replacing it); with `manifest` false, none.
void write_scale_archive(const std::filesystem::path& path, uint32_t count, bool manifest = true,
                         ManifestForm form = ManifestForm::Indexed, const ScaleEdits& edits = {});

}  // namespace kdr::testing
