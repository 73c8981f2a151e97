// Pictures beside an extraction: DIR/<label>/<XXXXXXXX>.png for every
// selected texture or surface texture entry that has a picture, and a count
// of those that have none, by reason.
//
// Threading: calls share no state; the reader is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct ExtractImagesSummary {
  uint64_t written = 0;
  // Textures and surface textures without a picture, by reason; a record
  // that does not decode as its kind counts under "undecodable record".
  std::map<std::string, uint64_t> refused;
};

// Meant to follow extract_archive on the same folder and selection. Every
// selected entry whose key says texture or surface texture (picture_kind) is
// drawn as draw_picture draws it, within `max_pixels`: a refusal is counted
// by its reason (a surface listing none, a texture over the budget, ...),
// and any other failure (a failed read, bytes that fail the manifest) stops
// the run, naming the archive as `archive`. Pictures are written as
// the extraction writes its files, through the run's file system: each label's
// folder is reached from DIR without following a symbolic link (a link or a
// non-folder where a folder should be is refused, and nothing is written
// through it), each picture through a temporary renamed over its name (a
// link at the name is replaced, never followed), and everything is flushed
// to stable storage once at the end. Entries of type texture are looked at
// in index order on the caller's thread, so the summary is the same on every
// run. Files listed in the extraction's manifest are not touched, and the
// manifest does not list the pictures, so converting the folder back
// ignores them.
ToolResult<ExtractImagesSummary> extract_texture_images(const KdrReader& reader, const std::filesystem::path& dir,
                                                        const EntrySelection& selection, const RunOptions& run = {},
                                                        std::string_view archive = "the archive",
                                                        uint64_t max_pixels = kDefaultPicturePixels);

// "12 pictures written; no picture for 3 textures (2 paletted, 1 data too short)".
std::string describe(const ExtractImagesSummary& summary);

}  // namespace kdr
