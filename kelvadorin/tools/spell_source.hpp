// What the spell export command needs around the export itself: the spell
// table read from an archive, a game container file or a loose record
// folder, and the export request built from the command line's option texts.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/spell_export.hpp"

namespace kdr {

// Reads and decodes record SpellTable::FILE_ID. A directory is a loose record
// folder (files named by their ids) and a file whose header says so a game
// container file; anything else is opened as a KDR archive and the record is
// taken from `namespace_label`, VUZ_PORTAL_NAMESPACE when none is given.
// Failures name the source and the id (a table missing from an archive is
// worded and coded as every missing entry, see entry_lookup.hpp):
//   "vuz/portal:0x0E00000E not found in <archive>"              (absent)
//   "0x0E00000E not found in <folder or container>"             (absent)
//   "namespace 'x' is not in <archive>; it holds ..."           (a label the archive lacks)
//   "<folder> is a record folder, not a KDR archive: ..."       (a label, where records have none)
//   "cannot read spell table 0x0E00000E in <source>: <cause>"   (unreadable)
//   "cannot decode spell table 0x0E00000E in <source>: <DecodeError>"
// An archive that cannot be opened gives open_archive's error, which says
// when the file is no archive at all (empty, a container file, a fifo); an
// archive is opened as `options` say.
ToolResult<SpellTable> load_spell_table(const std::filesystem::path& source,
                                        const std::optional<std::string>& namespace_label = std::nullopt,
                                        const ArchiveOpenOptions& options = {});

// The export options as the command line received them, still as text.
struct SpellExportOptions {
  std::optional<std::string> fields;    // export keys separated by commas
  std::optional<std::string> preset;    // "base" or "minimal"
  std::vector<std::string> schools;     // raw school numbers, decimal, 1 to 256
  std::vector<std::string> categories;  // decimal uint32 values
};

// The request the options describe, or a message for the user, e.g.
// "unknown spell field 'x'; valid fields: name, description, ...".
std::expected<SpellExportRequest, std::string> spell_request_from_options(const SpellExportOptions& options);

}  // namespace kdr
