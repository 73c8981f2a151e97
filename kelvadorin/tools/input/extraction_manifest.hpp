// The manifest `kdr extract` writes into its folder and `kdr convert
// --from-extract` reads back: its name, its rows, its document and the rule
// for a label that may name a folder below it. Reader and writer live
// together so that the two never drift apart.
//
// Threading: stateless functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// Name of the file, written into DIR last, that lists every extracted entry:
//   {"format":"kdr-extract","version":1,"entries":[
//   {"namespace":"vuz/portal","file_id":"0x0E00000E","type_id":"0x0000000E","size":6,"storage":"raw","offset":24,"xxh3_64":"2f0c1d5e8a7b6c4d","file":"vuz/portal/0E00000E.bin"},
//   ...
//   ]}
// one entry per line in index order; "offset" is where the archive stored its
// payload, "xxh3_64" the XXH3-64 of the bytes written, and "marker" (present
// when not 0) the producer marker of its flags. Together they let
// convert_extracted_folder write the archive again byte for byte, and tell
// which files were edited since.
inline constexpr std::string_view EXTRACT_MANIFEST_NAME = "manifest.json";

// Why a label cannot be a relative folder path below an extraction's
// folder, or nullopt when it can: a leading or trailing '/', an empty ("//"),
// "." or ".." component, a backslash or a control character are refused
// ("it has a '..' component, which would climb out of the folder").
std::optional<std::string> unsafe_label_reason(std::string_view label);
// True for labels unsafe_label_reason has nothing against.
bool is_safe_relative_label(std::string_view label);

// One entry's line of the manifest, without the separator. `quoted_label`
// is the entry's namespace label as a JSON string; `hash` the XXH3-64 of the
// bytes written.
std::string extract_manifest_row(const KdrEntry& entry, std::string_view quoted_label, uint64_t hash);
// The whole manifest around `rows`, its rows joined by ",\n".
std::string extract_manifest_document(std::string_view rows);

// One entry of an extracted folder's manifest.json (see EXTRACT_MANIFEST_NAME).
struct ExtractManifestEntry {
  std::string label;  // a safe relative folder name
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  uint32_t size = 0;
  bool zstd = false;
  uint64_t offset = 0;
  uint8_t marker = 0;
  std::optional<uint64_t> hash;  // XXH3-64 of the bytes extracted
  size_t line = 0;  // position in the manifest's entry list
};

// Parses the text of a manifest.json. Any text is safe to give: a document
// that is not such a manifest fails saying so, an entry that does not parse
// fails naming its position and field.
ToolResult<std::vector<ExtractManifestEntry>> parse_extract_manifest(std::string_view text);

}  // namespace kdr
