// Converting a folder written by `kdr extract` back into an archive.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct ExtractedFolderSummary {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // decoded bytes of every entry
};

// One entry of an extracted folder's manifest.json (see EXTRACT_MANIFEST_NAME).
struct ExtractManifestEntry {
  std::string label;  // a safe relative folder name
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  uint32_t size = 0;
  bool zstd = false;
  uint64_t offset = 0;
  uint8_t marker = 0;
  size_t line = 0;  // position in the manifest's entry list
};

// Parses the text of a manifest.json. Any text is safe to give: a document
// that is not such a manifest fails saying so, an entry that does not parse
// fails naming its position and field.
ToolResult<std::vector<ExtractManifestEntry>> parse_extract_manifest(std::string_view text);

// Reads DIR/manifest.json (see EXTRACT_MANIFEST_NAME) and writes every entry
// it lists, from DIR/<namespace>/<XXXXXXXX>.bin, into an archive at `out`:
// with the type id and producer marker the manifest gives, in the order the
// source archive stored the payloads, compressed when the source compressed
// any. The result is the source archive byte for byte when the folder holds
// every entry of it unchanged. Written atomically, as convert_to_archive.
// A manifest that does not parse, an entry whose file is missing or whose
// size differs, or a namespace that is not a safe folder name fails naming
// the manifest line's entry.
// `run`: compression threads (the bytes are the same for every count),
// progress by the decoded bytes written so far out of all the manifest
// lists, and where the output is written.
ToolResult<ExtractedFolderSummary> convert_extracted_folder(const std::filesystem::path& dir,
                                                            const std::filesystem::path& out,
                                                            const RunOptions& run = {});

}  // namespace kdr
