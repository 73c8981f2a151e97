// Extraction of an archive's entries to loose files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// True for labels usable as a relative folder path: no leading '/', no
// backslash, no empty, "." or ".." component.
bool is_safe_relative_label(std::string_view label);

struct ExtractSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Writes DIR/<label>/<XXXXXXXX>.bin for every entry (of one namespace when
// given). A label that is not a safe relative path is refused before
// anything is written.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label);

}  // namespace kdr
