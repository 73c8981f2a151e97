// The viewer's files (web/viewer, the JavaScript reader of web/reader and
// its dependencies), compiled into the binary so that the page needs nothing
// beside it at run time, each with the entity tag of its bytes.
//
// Threading: constant data; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kdr::serve {

struct ViewerFile {
  // The name below /static/, e.g. "viewer.js", "reader/index.js",
  // "vendor/fzstd.js"; "index.html" is the page itself.
  std::string_view name;
  std::string_view bytes;
  std::string_view etag;   // quoted, a hash of the bytes made at build time
};

// Every file, by name.
std::span<const ViewerFile> viewer_files();

// The file named `name`, or nullopt.
std::optional<ViewerFile> find_viewer_file(std::string_view name);

// The content type of a file name by its extension: html, js, mjs, css, svg,
// png, json, ico, wasm; application/octet-stream otherwise.
std::string_view content_type_for(std::string_view name);

}  // namespace kdr::serve
