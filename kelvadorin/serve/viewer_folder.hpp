// The viewer as a folder of static files: DIR/index.html and DIR/static/...,
// the same files kdr serve sends, for any static host to serve beside the
// archives it should show (DIR/index.html?archive=world.kdr).
//
// Threading: one call at a time per folder; calls share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/tools/error.hpp"

namespace kdr::serve {

struct ViewerFolderSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // The folder held a viewer written before, now replaced.
  bool replaced = false;
  // The .kdr files beside index.html that the page offers to open, by name.
  std::vector<std::string> examples;
};

// The most archives the written page offers as examples.
inline constexpr size_t kMostViewerExamples = 20;

// The page as kdr viewer writes it: `page` (the served index.html) told that
// it is a static copy, with no server behind it, and which archives beside it
// to offer (names, in order). The mark goes after the page's generator line.
std::string static_viewer_page(std::string_view page, const std::vector<std::string>& examples);

// Writes every viewer file into `dir`, creating it and its folders. All
// files are committed together, so a failure leaves `dir` as it was. A `dir`
// that exists must be a folder; whatever it holds stays, except the files
// the viewer consists of, which are replaced only when kdr viewer wrote them
// (index.html carrying the viewer's generator line, static/ beside such a
// page) or they already hold what would be written. Anything else in the way
// is refused, by name, and nothing is written.
ToolResult<ViewerFolderSummary> write_viewer_folder(const std::filesystem::path& dir);

}  // namespace kdr::serve
