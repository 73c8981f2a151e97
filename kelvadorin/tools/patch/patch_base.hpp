// Which archive a patch applies to: its length and the hashes a patch
// records of it, taken from an open archive the same way when the patch is
// made and when it is applied.
//
// Threading: the functions share no state; a reader they are given may be
// shared with other threads, as its own contract allows.
#pragma once

#include <string>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// The archive's length; the XXH3-64 of its header, metadata block and index
// as stored (written again from what the reader validated, so the same
// bytes whoever reads them); and the XXH3-64 of its integrity manifest's
// decoded bytes, of no bytes when it has none. `name` names the archive in
// a failure.
ToolResult<PatchBase> patch_base_of(const KdrReader& reader, std::string_view name);

// The identity and, for decoding a patch body made against the archive, its
// reference (ArchivePatch::reference_of its metadata, index and manifest).
struct PatchBaseDescription {
  PatchBase identity;
  Bytes reference;
};
ToolResult<PatchBaseDescription> describe_patch_base(const KdrReader& reader, std::string_view name);

// The same identity of the archive a patch makes, from the bytes the patch
// records of it.
PatchBase patch_result_identity(const ArchivePatch& patch);

// The XXH3-64 an archive without an integrity manifest has in PatchBase.
uint64_t no_manifest_hash();

// What differs between an archive and the base a patch wants, one clause
// per difference ("its length is 120 bytes, not 128"), joined by "; ";
// empty when they are the same archive.
std::string patch_base_differences(const PatchBase& have, const PatchBase& want);

}  // namespace kdr
