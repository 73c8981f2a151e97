// Extraction of an archive's entries to loose files.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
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
// given), creating DIR and the label's folders as needed. A label that is not
// a safe relative path is refused before anything is written.
//
// Nothing is written outside DIR: below DIR, a symbolic link or a non-folder
// where a label's folder should be is refused, and a symbolic link at a
// file's name is replaced, never followed. Each file is streamed from the
// archive into a temporary beside it and renamed over its name, so memory
// stays bounded whatever an entry's size and a file is either its old or its
// complete new self. Two entries landing on the same file are an error. A
// failed or interrupted extraction leaves no temporary file; files finished
// before a failure stay. Everything written is flushed to stable storage once
// at the end.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label);

}  // namespace kdr
