// Where a sync's SOURCE is opened: a local path or a URL, read as the new
// archive itself. The one place that decides what kind of source it is.
//
// Threading: calls share no state.
#pragma once

#include <memory>
#include <string>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/run_options.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

// Opens `source` (a path, or an http:// or https:// URL read tightly by
// ranges). Failures name it as the archive openers do.
ToolResult<std::unique_ptr<SyncSource>> open_sync_source(const std::string& source, const RunOptions& run);

}  // namespace kdr
