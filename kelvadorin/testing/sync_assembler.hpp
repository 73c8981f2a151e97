// What a sync writes from a source and one local archive, reduced to what
// tests and benchmarks of a source need: every payload the local archive
// holds in the same stored form with the contents the source's manifest
// lists is copied from it, every other piece (payloads, bytes no entry
// covers) is fetched from the source, and a source's questions for decoded
// bytes are answered from the local archive, each checked by hashing.
//
// Threading: one call at a time per source.
#pragma once

#include <cstddef>
#include <filesystem>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr::testing {

struct AssembledArchive {
  Bytes bytes;         // the whole file the sync would write
  size_t fetched = 0;  // pieces the source supplied
};

ToolResult<AssembledArchive> assemble_from_source(SyncSource& source, const std::filesystem::path& local_archive);

}  // namespace kdr::testing
