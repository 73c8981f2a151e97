// A sync from a source into memory, through the sync's own planning and
// assembly: for tests of a source (a patch, a served archive) that need the
// bytes a sync would write without a target file to replace.
//
// Threading: one call at a time per source.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr::testing {

struct AssembledArchive {
  Bytes bytes;         // the whole file the sync would write
  size_t fetched = 0;  // pieces the source supplied
  SyncResult figures;  // as the plan counted them
};

// `target` is the archive the sync updates; `seeds` more local archives.
ToolResult<AssembledArchive> assemble_from_source(SyncSource& source, const std::filesystem::path& target,
                                                  const std::vector<std::filesystem::path>& seeds = {});

}  // namespace kdr::testing
