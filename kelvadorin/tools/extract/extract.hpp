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
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/tools/run/progress.hpp"

namespace kdr {

// True for labels usable as a relative folder path: no leading '/', no
// backslash, no empty, "." or ".." component.
bool is_safe_relative_label(std::string_view label);

struct ExtractSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Which entries to extract: all of them unless narrowed by namespace, by
// file ids (any of them) and by type id; an entry must pass every filter given.
struct ExtractSelection {
  std::optional<std::string> namespace_label = std::nullopt;
  std::vector<uint32_t> file_ids = {};
  std::optional<uint32_t> type_id = std::nullopt;
  bool selects(const KdrEntry& entry) const;
};

// Name of the file, written into DIR last, that lists every extracted entry:
//   {"format":"kdr-extract","version":1,"entries":[
//   {"namespace":"vuz/portal","file_id":"0x0E00000E","type_id":"0x0000000E","size":6,"storage":"raw","offset":24,"file":"vuz/portal/0E00000E.bin"},
//   ...
//   ]}
// one entry per line in index order; "offset" is where the archive stored its
// payload and "marker" (present when not 0) the producer marker of its flags.
// Together they let convert_extracted_folder write the archive again byte
// for byte.
inline constexpr std::string_view EXTRACT_MANIFEST_NAME = "manifest.json";

struct ExtractOptions {
  // Threads at work, the caller's among them. 1 does everything on the
  // caller's thread; more start workers that read, decode and write the
  // files, with the caller's thread helping while it would otherwise wait,
  // and the caller's thread puts the files in place in index order, so the
  // files, the manifest, the progress reports and the error reported are the
  // same for every count. Values above MAX_JOBS are taken as
  // MAX_JOBS, 0 as 1; when no thread can be started the caller's thread does
  // the work.
  unsigned jobs = 1;
  static constexpr unsigned MAX_JOBS = 64;
};

// Writes DIR/<label>/<XXXXXXXX>.bin for every selected entry and
// DIR/manifest.json listing them, creating DIR and the label's folders as needed. A label that is not
// a safe relative path is refused before anything is written.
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
// thread starts that writing early, every few tens of megabytes.
//
// A namespace the archive does not hold, or a file id no selected entry has,
// fails before anything is written, naming what the archive does hold.
// `progress` is told, on the caller's thread, the decoded bytes written so
// far and in all. Every file operation goes through `fs`.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           const ExtractSelection& selection, const ByteProgress& progress = {},
                                           const ExtractOptions& options = {}, FileSystem& fs = FileSystem::posix());
// All entries, or those of one namespace.
ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label);

}  // namespace kdr
