// An archive's integrity manifest as the tools use it: read once, and asked
// for an entry's hash before the payload is hashed.
//
// Threading: a manifest once read is only read, so any number of threads may
// share one; the functions share no state.
#pragma once

#include <optional>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// The archive's manifest; nullopt when it has none, an error when it has a
// broken one or one stored under another type id.
ToolResult<std::optional<IntegrityManifest>> read_integrity_manifest(const KdrReader& reader);

// Why the manifest's index entry is not one, or nullopt when it is: an entry
// under the manifest's key with another type id is some other record, and
// trusting it as the manifest would vouch for bytes nobody hashed.
std::optional<std::string> integrity_manifest_entry_problem(const KdrEntry& entry);

// Whether the key is the manifest's own entry, which no manifest lists.
bool is_integrity_manifest_key(std::string_view namespace_label, uint32_t file_id);

// The XXH3-64 of an entry's decoded bytes: the manifest's when it lists the
// entry with the index's type id and size, else hashed from the payload as
// it streams (then `hashed` counts one more).
ToolResult<uint64_t> entry_integrity_hash(const KdrReader& reader, const KdrEntry& entry,
                                          const IntegrityManifest* manifest, uint64_t* hashed = nullptr);

}  // namespace kdr
