#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr {

std::optional<std::string> integrity_manifest_entry_problem(const KdrEntry& entry) {
  if (entry.type_id == IntegrityManifest::TYPE_ID) return std::nullopt;
  return fmt::format("the integrity manifest is stored under type id 0x{:08X}, not 0x{:08X}", entry.type_id,
                     IntegrityManifest::TYPE_ID);
}

ToolResult<std::optional<IntegrityManifest>> read_integrity_manifest(const KdrReader& reader) {
  auto entry = reader.find_entry_in_namespace(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
  if (!entry) {
    if (entry.error().is<DatError::NotFound>()) return std::optional<IntegrityManifest>();
    return std::unexpected(ToolError(ToolError::DatRead{IntegrityManifest::FILE_ID, entry.error()}));
  }
  if (auto problem = integrity_manifest_entry_problem(*entry)) return std::unexpected(ToolError::validation(*problem));
  auto bytes = reader.get_record_for_model(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
  if (!bytes) return std::unexpected(ToolError(ToolError::DatRead{IntegrityManifest::FILE_ID, bytes.error()}));
  auto manifest = IntegrityManifest::from_bytes(*bytes);
  if (!manifest)
    return std::unexpected(
        ToolError::validation(fmt::format("the integrity manifest cannot be read: {}", manifest.error().description())));
  return std::optional<IntegrityManifest>(std::move(*manifest));
}

bool is_integrity_manifest_key(std::string_view namespace_label, uint32_t file_id) {
  return namespace_label == CORE_NAMESPACE && file_id == IntegrityManifest::FILE_ID;
}

ToolResult<uint64_t> entry_integrity_hash(const KdrReader& reader, const KdrEntry& e, const IntegrityManifest* manifest,
                                          uint64_t* hashed) {
  if (manifest)
    if (const IntegrityRecord* r = manifest->find(e.namespace_, e.file_id);
        r && r->size == e.size && r->type_id == e.type_id)
      return r->hash;
  IntegrityHasher hasher;
  auto streamed = reader.stream_entry_data(e, [&](ByteView piece) -> Status {
    hasher.update(piece);
    return {};
  });
  if (!streamed) return std::unexpected(ToolError(ToolError::DatRead{e.file_id, streamed.error()}));
  if (hashed) ++*hashed;
  return hasher.digest();
}

}  // namespace kdr
