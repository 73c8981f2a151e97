#include "kelvadorin/tools/inspect/integrity.hpp"

#include <algorithm>

#include "kelvadorin/tools/inspect/entry_lookup.hpp"

namespace kdr {

std::optional<std::string> integrity_manifest_entry_problem(const KdrEntry& entry) {
  const uint32_t type_id =
      entry.file_id == IndexedIntegrityManifest::FILE_ID ? IndexedIntegrityManifest::TYPE_ID : IntegrityManifest::TYPE_ID;
  if (entry.type_id == type_id) return std::nullopt;
  return fmt::format("the integrity manifest is stored under type id 0x{:08X}, not 0x{:08X}", entry.type_id, type_id);
}

namespace {

// The reader's own words for a manifest it cannot trust; a read that failed is named as one.
ToolError manifest_failure(const DatError& why) {
  if (const auto* broken = why.get_if<DatError::Corruption>()) return ToolError::validation(broken->description);
  return ToolError(ToolError::DatRead{IntegrityManifest::FILE_ID, why});
}

}  // namespace

ToolResult<std::shared_ptr<const IntegrityManifest>> read_integrity_manifest(const KdrReader& reader) {
  auto manifest = reader.integrity_manifest();
  if (!manifest) return std::unexpected(manifest_failure(manifest.error()));
  return std::move(*manifest);
}

ToolResult<void> check_integrity_manifest(const KdrReader& reader) {
  if (auto checked = reader.check_integrity_manifest(); !checked)
    return std::unexpected(manifest_failure(checked.error()));
  return {};
}

uint32_t integrity_manifest_id_in(std::span<const KdrEntry> index) {
  static const ResourceNamespace::Array core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  auto it = std::lower_bound(index.begin(), index.end(), IndexedIntegrityManifest::FILE_ID, [](const KdrEntry& e, uint32_t id) {
    return integrity_key_less(e.namespace_, e.file_id, core, id);
  });
  const bool indexed = it != index.end() && it->namespace_ == core && it->file_id == IndexedIntegrityManifest::FILE_ID;
  return indexed ? IndexedIntegrityManifest::FILE_ID : IntegrityManifest::FILE_ID;
}

bool is_integrity_manifest_key(std::string_view namespace_label, uint32_t file_id) {
  return namespace_label == CORE_NAMESPACE &&
         (file_id == IntegrityManifest::FILE_ID || file_id == IndexedIntegrityManifest::FILE_ID);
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

namespace {

// The archive as a message begins with it, if it has a name.
std::string named(std::string_view archive) { return archive.empty() ? std::string() : fmt::format("{}: ", archive); }

}  // namespace

WholeEntryCheck::WholeEntryCheck(const KdrEntry& entry, std::string_view archive, std::optional<uint64_t> expected)
    : entry_(entry), archive_(archive), expected_(expected) {
  if (expected_) hasher_.emplace();
}

ToolResult<WholeEntryCheck> WholeEntryCheck::begin(const KdrReader& reader, const KdrEntry& entry,
                                                   std::string_view archive) {
  // The manifests list every entry but themselves: their own bytes, even broken, are read as they are.
  auto listed = reader.listed_integrity_hash(entry);
  if (!listed) {
    const DatError& why = listed.error();
    if (const auto* broken = why.get_if<DatError::Corruption>())
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}{}:0x{} cannot be checked: {}", named(archive), entry.namespace_label(),
                                             hex_id(entry.file_id), broken->description)));
    return std::unexpected(entry_failure(why, CORE_NAMESPACE, IntegrityManifest::FILE_ID, archive));
  }
  std::optional<uint64_t> expected = *listed;
  return WholeEntryCheck(entry, archive, expected);
}

void WholeEntryCheck::update(ByteView piece) {
  if (hasher_) hasher_->update(piece);
}

ToolResult<void> WholeEntryCheck::finish(uint64_t actual) const {
  if (!expected_ || actual == *expected_) return {};
  return std::unexpected(ToolError::coded(
      ErrorCode::Corruption,
      fmt::format("{}{}:0x{}: its bytes do not match the integrity manifest: they hash to {:016x}, the manifest "
                  "lists {:016x}",
                  named(archive_), entry_.namespace_label(), hex_id(entry_.file_id), actual, *expected_)));
}

Status add_integrity_manifest(KdrStreamWriter& writer, std::vector<IntegrityRecord> records) {
  Bytes manifest = IndexedIntegrityManifest::build(std::move(records));
  const bool compress = writer.compress;
  writer.compress = false;
  auto added =
      writer.add(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID, IndexedIntegrityManifest::TYPE_ID, std::move(manifest));
  writer.compress = compress;
  return added;
}

ToolResult<void> check_whole_entry(const KdrReader& reader, const KdrEntry& entry, ByteView bytes,
                                   std::string_view archive) {
  auto check = WholeEntryCheck::begin(reader, entry, archive);
  if (!check) return std::unexpected(std::move(check.error()));
  check->update(bytes);
  return check->finish();
}

ToolResult<void> check_entry_hash(const KdrReader& reader, const KdrEntry& entry, uint64_t hash,
                                  std::string_view archive) {
  auto check = WholeEntryCheck::begin(reader, entry, archive);
  if (!check) return std::unexpected(std::move(check.error()));
  return check->finish(hash);
}

}  // namespace kdr
