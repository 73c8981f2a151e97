// What a sync did, in the words the front ends print: the summary line and
// the versioned "kdr-sync" JSON document.
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvadorin/tools/sync/sync_archive.hpp"

namespace kdr {

// "120 entries: 118 reused from world.kdr, 0 from seeds, 2 downloaded (5120
// bytes in 4 requests); world.kdr is now http://host/world.kdr byte for byte"
// ("(5120 bytes read)" from a local source; for a dry run: "... 2 to download (5000 bytes in 2 ranges); world.kdr is
// unchanged"). `source` and `target` as they are to be shown.
std::string sync_summary(const SyncResult& result, std::string_view source, std::string_view target, bool dry_run);

// The one line said when the source has no integrity manifest.
std::string sync_no_manifest_note(std::string_view source);

// {"format": "kdr-sync", "version": 1, "source", "target", "dry_run",
// "entries", "reused_from_target", "from_seeds", "downloaded",
// "bytes_received", "requests", "fetched_bytes", "resumed_bytes",
// "source_has_manifest", "fetched": [[first, last], ...]}
nlohmann::ordered_json sync_json(const SyncResult& result, std::string_view source, std::string_view target,
                                 bool dry_run);

}  // namespace kdr
