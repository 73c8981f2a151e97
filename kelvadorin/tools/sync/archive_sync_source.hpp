// The new archive itself as the source of a sync: a local file read in
// place, or a served file read by range requests. Its header and metadata are
// read when it is opened. Its index and integrity manifest follow once the
// target is shown (check_target): rebuilt from the target's where the
// source's index page map says pages are the same, which reads only the
// pages that differ, else read whole (over HTTP: one request for the index,
// one for the manifest's payload). Payloads are then read as fetch() asks,
// several ranges to a request.
//
// Threading: a source is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/net/http_options.hpp"
#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

// The archive `reader` reads through `bytes` (its own source, which it
// owns), `http` when that is a served file, whose traffic (its opening
// included) traffic() reports; `name` names it in messages.
ToolResult<std::unique_ptr<SyncSource>> archive_sync_source(std::shared_ptr<const KdrReader> reader,
                                                            const ByteSource& bytes, const HttpSource* http,
                                                            std::string name);

}  // namespace kdr
