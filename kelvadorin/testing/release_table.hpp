// The releases every patch and sync front end is tried on: pairs of
// archives as real releases differ (records edited in place, grown, shrunk,
// setups added so the kinematics asset changes, records removed and added,
// and the sample world at two scales), each with the patch from its older
// archive to its newer one and the patch back.
//
// Threading: one call at a time per folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvadorin/tools/error.hpp"

namespace kdr::testing {

struct ReleaseTableCase {
  std::string name;                // "grown", "grown reversed", ...
  std::filesystem::path old_archive;  // the archive the patch applies to
  std::filesystem::path new_archive;  // the archive applying it gives
  std::filesystem::path patch;
};

// Writes every case under `dir` (the sample world made by `sample_world`,
// converted by `kdr`) and DIR/cases.tsv, one line per case: name, old, new,
// patch, tab-separated, paths relative to DIR.
ToolResult<std::vector<ReleaseTableCase>> make_release_table(const std::filesystem::path& dir,
                                                             const std::filesystem::path& kdr,
                                                             const std::filesystem::path& sample_world);

}  // namespace kdr::testing
