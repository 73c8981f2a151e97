// Extraction of an archive's entries to loose files.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/input/extraction_manifest.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct ExtractSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // Files of an earlier extraction into DIR that this one did not write.
  uint64_t removed = 0;
  // Record files left in DIR that convert_extracted_folder would add, or
  // why DIR could not be looked at for them.
  std::vector<std::string> warnings;
};


// Writes DIR/<label>/<XXXXXXXX>.bin for every selected entry and
// DIR/manifest.json listing them, creating DIR and the label's folders as needed. A label that is not
// a safe relative path is refused before anything is written.
//
// One extraction into DIR at a time: it holds a lock on DIR, and a second
// one fails saying so. An old DIR/manifest.json is removed before the first
// file is written and the new one written last, so a failed extraction never
// leaves a manifest beside files it does not describe. `archive_file`, the
// archive's device and inode when it is a file, is never replaced: a name
// the extraction would write that is the archive fails the extraction.
//
// Nothing is written outside DIR: below DIR, a symbolic link or a non-folder
// where a label's folder should be is refused, and a symbolic link at a
// file's name is replaced, never followed. Each file is streamed from the
// archive into a file of its own that has no name yet, and linked in under
// its name once complete; where the name is taken, or the file system
// cannot hold an unnamed file, into a temporary beside it renamed over its
// name. So memory stays bounded whatever an entry's size and a file is
// either its old or its complete new self. Two entries landing on the same
// file are an error. A failed or interrupted extraction leaves no temporary
// file; files finished before a failure stay (the manifest is written only
// when all succeeded).
// Everything written is flushed to stable storage once at the end; a helper
// thread starts that writing early, every few tens of megabytes. A run whose
// file system skips flushes (UnflushedFileSystem, for kdr extract --no-sync)
// leaves that to the system, as tar does.
//
// Over an earlier extraction: once every file is in place, the record files
// the old DIR/manifest.json listed that this extraction did not write are
// removed (they belong to the other archive), and a warning counts any other
// record file left below DIR, which converting the folder back would add.
// DIR is looked at as convert_extracted_folder reads it; where that cannot
// read it or would refuse it (a symbolic link below it), nothing is removed
// and a warning says why.
//
// A namespace the archive does not hold, or a file id no selected entry has,
// fails before anything is written, naming what the archive does hold.
// `run`: threads at work, the caller's among them. More than one start
// workers that read, decode and write the files, with the caller's thread
// helping while it would otherwise wait, and the caller's thread puts the
// files in place in index order, so the files, the manifest, the progress
// reports and the error reported are the same for every count. Progress is
// told, on the caller's thread, the decoded bytes written so far and in all.
// Every file operation goes through the run's file system. Failures name
// the archive as `archive_name` (its path or URL), as every lookup does.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           const EntrySelection& selection, const RunOptions& run = {},
                                           std::optional<Folder::Id> archive_file = std::nullopt,
                                           std::string_view archive_name = "the archive");
// All entries, or those of one namespace.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label);

}  // namespace kdr
