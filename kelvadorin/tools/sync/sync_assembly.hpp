// Writing the archive a sync plan describes: the header and tail as the
// source gave them when it opened, then every slot from where the plan
// says, in file order. Every payload is checked before it is written: a
// payload against the hash its manifest record lists, the manifest's own
// against the manifest read at open; bytes no manifest vouches for (gaps,
// or everything from a source without a manifest) come from the source as
// it is read now. What the source sends is kept in the partial file as it
// comes, so an interrupted run loses none of it.
//
// Threading: one call works on the calling thread.
#pragma once

#include <string_view>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/progress.hpp"
#include "kelvadorin/tools/sync/local_entries.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"
#include "kelvadorin/tools/sync/sync_plan.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

struct SyncAssembly {
  std::string_view source_name;  // as messages show the source
  std::string_view target_name;
  // Bytes of the result written, of its length, both without what an
  // interrupted run kept: the rate is this run's work.
  ByteProgress progress = {};
  // Asked after each piece as progress is told; false stops the assembly (Cancelled).
  std::function<bool(uint64_t done, uint64_t total)> keep_going = {};
};

// Fails (naming the source, the entry or the offset) on the first piece
// that is not what the plan and the manifest say, a write that fails, or
// a source that fails; `out` then holds a part of the result that no one
// may take for the whole.
ToolResult<void> assemble_sync(const SyncPlan& plan, SyncSource& source, const LocalEntries& local,
                               SyncPartial& partial, ByteSink& out, const SyncAssembly& how);

}  // namespace kdr
