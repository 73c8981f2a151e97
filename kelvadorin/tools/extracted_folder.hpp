// Converting a folder written by `kdr extract` back into an archive.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/input/extraction_manifest.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct ExtractedFolderSummary {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // decoded bytes of every entry
  // Record files against what the manifest lists: edited, new, gone.
  uint64_t changed = 0;
  uint64_t added = 0;
  uint64_t removed = 0;
  // Files in DIR/kelvadorin/core the manifest does not list: left out, with a warning.
  uint64_t ignored_core = 0;
  bool kinematics_derived = false;  // the kinematics asset was derived again
  bool integrity_computed = false;  // the integrity manifest written is not the folder's file
  bool unchanged() const { return changed == 0 && added == 0 && removed == 0; }
  std::vector<std::string> warnings;
};

// Writes the archive a folder written by kdr extract describes, as the
// folder is now, to `out`, atomically as convert_to_archive.
//
// DIR/manifest.json (see EXTRACT_MANIFEST_NAME) lists the entries extracted;
// every DIR/<namespace>/<XXXXXXXX>.bin is a record. A listed file is taken
// as it is now, with the type id and producer marker the manifest gives; a
// file the manifest does not list is added, with the type id its namespace
// and id give a record of the game's data and no marker, except in
// kelvadorin/core, which holds only derived entries: an unlisted file there
// is left out, with a warning naming it; a listed file that is gone is left
// out. Payloads go in the order the source stored them, the
// added ones after them by namespace and id, compressed when the source
// compressed any. When the folder lists a kinematics asset and a setup,
// motion table or animation outside vuz/cell changed, came or went, the
// asset is derived again from the records now there; when it lists an
// integrity manifest, the manifest written is the one the entries written
// call for (integrity_computed when that differs from the file). The two
// derived entries keep their own type ids whatever the manifest says.
// A folder unchanged since its extraction gives back the source archive
// byte for byte; only that promises identical bytes.
//
// The folder is read without following symbolic links: a link below DIR is
// refused. The output may be none of the files read. A file that changes
// while the conversion reads it fails the run. While it reads, DIR is locked
// against kdr extract. Other files (notes, the pictures of --images) are not
// entries; the summary warns of those that are not pictures.
// `run`: compression threads (the bytes are the same for every count),
// progress by the bytes read so far (every file is read twice: once to see
// what changed, once to write it), and where the output is written.
ToolResult<ExtractedFolderSummary> convert_extracted_folder(const std::filesystem::path& dir,
                                                            const std::filesystem::path& out,
                                                            const RunOptions& run = {});

}  // namespace kdr
