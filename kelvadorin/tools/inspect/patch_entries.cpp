/*
 * Decides whether an archive is a patch, by its patch entry's type id, and whether an entry is a
 * delta, by marker and storage.
 */
#include "kelvadorin/tools/inspect/patch_entries.hpp"

#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

bool is_patch_delta(const KdrEntry& entry) {
  // A delta carries the marker, is stored without zstd, and is not the patch entry itself.
  return entry.marker() == kPatchDeltaMarker && !entry.is_zstd() &&
         !(entry.namespace_label() == CORE_NAMESPACE && entry.file_id == ArchivePatch::FILE_ID);
}

bool is_patch_archive(const KdrReader& reader) {
  auto found = reader.find_entry_in_namespace(CORE_NAMESPACE, ArchivePatch::FILE_ID);
  // A missing entry, a failed lookup or another type id at the patch key all give false.
  return found && found->type_id == ArchivePatch::TYPE_ID;
}

}  // namespace kdr
