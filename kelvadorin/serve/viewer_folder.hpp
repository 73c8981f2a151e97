// The viewer as a folder of static files: DIR/index.html and DIR/static/...,
// the same files kdr serve sends, for any static host to serve beside the
// archives it should show (DIR/index.html?archive=world.kdr).
//
// Threading: one call at a time per folder; calls share no state.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kelvadorin/tools/error.hpp"

namespace kdr::serve {

struct ViewerFolderSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // The folder held a viewer written before, now replaced.
  bool replaced = false;
};

// Writes every viewer file into `dir`, creating it and its folders. All
// files are committed together, so a failure leaves `dir` as it was. A `dir`
// that exists must be a folder, empty or holding a viewer written before
// (its index.html is this page's); other files there, archives copied in
// beside the viewer, are left alone.
ToolResult<ViewerFolderSummary> write_viewer_folder(const std::filesystem::path& dir);

}  // namespace kdr::serve
