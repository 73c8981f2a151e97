/*
 * Reads an archive's patch entry, if any, and summarizes it. The base and result identities come
 * from the entry's head, and the counts of carried payloads, split into deltas and whole ones,
 * come from the index. The whole patch body is decoded only when the head names no result and the
 * body does not refer to the base. An archive with no entry under the patch key, or whose entry
 * there has another type id, yields nullopt rather than an error.
 */
#include "kelvadorin/tools/patch/patch_description.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/patch/patch_base.hpp"

namespace kdr {

ToolResult<std::optional<PatchDescription>> describe_patch(const KdrReader& reader, std::string_view name) {
  auto entry = reader.find_entry_in_namespace(CORE_NAMESPACE, ArchivePatch::FILE_ID);
  if (!entry) {
    // NotFound means the archive is no patch; any other lookup failure is reported naming `name`.
    if (entry.error().is<DatError::NotFound>()) return std::nullopt;
    return std::unexpected(ToolError::from_dat(entry.error(), fmt::format("{}: {}", name, entry.error().display())));
  }
  // Another record under the patch's key is no patch, whatever it holds.
  if (entry->type_id != ArchivePatch::TYPE_ID) return std::nullopt;
  auto bytes = reader.read_entry_data(*entry);
  if (!bytes)
    return std::unexpected(
        ToolError::from_dat(bytes.error(), fmt::format("{}: the patch entry: {}", name, bytes.error().display())));
  auto head = ArchivePatch::read_head(*bytes);
  if (!head)
    return std::unexpected(ToolError::coded(
        ErrorCode::Corruption, fmt::format("{}: the patch entry: {}", name, head.error().description())));
  PatchDescription out{.base = head->base, .result = head->result};
  // A body that does not refer to the base decodes alone and yields the result identity. A body
  // made against the base leaves result empty, because it cannot be read here.
  if (!out.result && !head->refers_to_base) {
    auto patch = ArchivePatch::from_bytes(*bytes);
    if (!patch)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: the patch entry: {}", name, patch.error().description())));
    out.result = patch_result_identity(*patch);
  }
  // Counted from the index, which needs no base: every entry but the patch's
  // own (its patch entry and integrity manifest) is a carried payload.
  auto it = reader.entries();
  for (;;) {
    auto next = it.next();
    if (!next)
      return std::unexpected(ToolError::from_dat(next.error(), fmt::format("{}: {}", name, next.error().display())));
    if (!*next) break;
    const KdrEntry& e = **next;
    // The patch's own entry and its integrity manifest, both in the core namespace, are skipped so
    // they are not counted as carried payloads.
    if (e.namespace_label() == CORE_NAMESPACE &&
        (e.file_id == ArchivePatch::FILE_ID || e.file_id == IntegrityManifest::FILE_ID))
      continue;
    // Every other entry increments exactly one of the two counters, chosen by is_patch_delta.
    ++(is_patch_delta(e) ? out.deltas : out.whole);
  }
  return out;
}

std::string patch_identity_text(const PatchBase& identity) {
  return fmt::format("an archive of {} bytes (index XXH3-64 {:016x}, manifest XXH3-64 {:016x})", identity.length,
                     identity.index_hash, identity.manifest_hash);
}

}  // namespace kdr
