// A patch archive as the source of a sync: the newer archive's layout comes
// from the patch entry, and every piece the local archives cannot supply
// from the patch: a payload carried whole is copied, a delta is decoded with
// its base entry's bytes (found by content in the local archives) and
// compressed again as the archive writer does, each checked against the
// newer archive's stored size, stored bytes and integrity manifest.
//
// Threading: a source is used by one thread at a time (as every SyncSource);
// the patch reader it shares may be read by other threads meanwhile.
#pragma once

#include <memory>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/patch_entries.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

class HttpSource;

// The sync source of a patch archive. Fails (Corruption) when the patch
// entry is missing, stored under another type id, damaged (its bytes do not
// match the patch's own integrity manifest) or not a patch entry.
// check_target() takes a target that already is the archive the patch leads
// to (known from the head: its layout is then the target's own), or a base
// found among the target and the seeds; any other target is refused naming
// what differs, and a missing one when no seed is the base. A body made
// against the base (every patch write_archive_patch makes, unless the base's
// index and manifest are too large for it) is decoded with that base's index
// and manifest when check_target() finds it: until then layout() is empty
// and fetch() fails. base_of() names the older entry each delta is built
// from, so a plan checks it is at hand before anything is written.
// `served` is the patch's served file when it is read by URL (owned by
// `patch`), whose requests and bytes are the source's traffic.
ToolResult<std::unique_ptr<SyncSource>> open_patch_source(std::shared_ptr<const KdrReader> patch,
                                                          const HttpSource* served = nullptr);

}  // namespace kdr
