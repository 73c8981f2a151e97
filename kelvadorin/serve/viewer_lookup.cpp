/*
 * Finds a compiled-in viewer file by name by scanning the list in order, and maps a file name to
 * an HTTP content type by its extension.
 */
#include <array>
#include <utility>

#include "kelvadorin/serve/viewer_files.hpp"

namespace kdr::serve {

std::optional<ViewerFile> find_viewer_file(std::string_view name) {
  // Names are compared exactly, with no case folding; the first match wins.
  for (const ViewerFile& f : viewer_files())
    if (f.name == name) return f;
  return std::nullopt;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  }};
  // Matches suffixes in table order. "app.mjs" does not end with ".js", so it reaches the .mjs
  // entry; a name with none of these endings, such as "README", falls through.
  for (const auto& [extension, type] : types)
    if (name.ends_with(extension)) return type;
  return "application/octet-stream";
}

}  // namespace kdr::serve
