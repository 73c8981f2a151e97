/*
 * Reads and checks an archive's integrity manifest through the reader, turns its errors into tool
 * errors, and hashes or checks entries against it. entry_integrity_hash uses a manifest record
 * only when its key, size and type id match the entry, and otherwise streams the payload. A
 * WholeEntryCheck is made by begin, fed pieces through update, then closed by finish;
 * check_whole_entry and check_entry_hash run that sequence in one call. add_integrity_manifest
 * settles the writer's payload offsets, builds the index page map from the key-sorted index and
 * records, then writes the map and the index-order manifest uncompressed.
 */
#include "kelvadorin/tools/inspect/integrity.hpp"

#include <algorithm>

#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"

namespace kdr {

std::optional<std::string> integrity_manifest_entry_problem(const KdrEntry& entry) {
  // The expected type id follows the file id: the index-order form's id expects its own type id,
  // and any other file id, the plain manifest's included, is held to the plain form's.
  const uint32_t type_id =
      entry.file_id == IndexedIntegrityManifest::FILE_ID ? IndexedIntegrityManifest::TYPE_ID : IntegrityManifest::TYPE_ID;
  if (entry.type_id == type_id) return std::nullopt;
  return fmt::format("the integrity manifest is stored under type id 0x{:08X}, not 0x{:08X}", entry.type_id, type_id);
}

namespace {

// The reader's own words for a manifest it cannot trust; a read that failed is named as one.
ToolError manifest_failure(const DatError& why) {
  // Corruption keeps the reader's description under the Corruption code; every other error is
  // reported as a failed read under the plain manifest's file id, whichever form the reader was
  // reading.
  if (const auto* broken = why.get_if<DatError::Corruption>())
    return ToolError::coded(ErrorCode::Corruption, broken->description);
  return ToolError(ToolError::DatRead{IntegrityManifest::FILE_ID, why});
}

}  // namespace

ToolResult<std::shared_ptr<const IntegrityManifest>> read_integrity_manifest(const KdrReader& reader) {
  auto manifest = reader.integrity_manifest();
  if (!manifest) return std::unexpected(manifest_failure(manifest.error()));
  return std::move(*manifest);
}

ToolResult<void> check_integrity_manifest(const KdrReader& reader) {
  // Only the reader's verdict is kept; its success value is discarded.
  if (auto checked = reader.check_integrity_manifest(); !checked)
    return std::unexpected(manifest_failure(checked.error()));
  return {};
}

uint32_t integrity_manifest_id_in(std::span<const KdrEntry> index) {
  // Built once on first call and reused, since every search compares against the same core
  // namespace bytes.
  static const ResourceNamespace::Array core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  // The index must already be sorted by integrity_key_less over (namespace, file id); the search
  // yields the first entry not below (core, index-order manifest id).
  auto it = std::lower_bound(index.begin(), index.end(), IndexedIntegrityManifest::FILE_ID, [](const KdrEntry& e, uint32_t id) {
    return integrity_key_less(e.namespace_, e.file_id, core, id);
  });
  // lower_bound gives only an insertion point, so the key is compared exactly; otherwise a
  // neighbouring entry would be taken for the manifest. With no such entry the plain form's id is
  // returned even if that entry is absent too.
  const bool indexed = it != index.end() && it->namespace_ == core && it->file_id == IndexedIntegrityManifest::FILE_ID;
  return indexed ? IndexedIntegrityManifest::FILE_ID : IntegrityManifest::FILE_ID;
}

bool is_integrity_manifest_key(std::string_view namespace_label, uint32_t file_id) {
  return namespace_label == CORE_NAMESPACE &&
         (file_id == IntegrityManifest::FILE_ID || file_id == IndexedIntegrityManifest::FILE_ID);
}

bool is_written_with_integrity(std::string_view namespace_label, uint32_t file_id) {
  return is_integrity_manifest_key(namespace_label, file_id) ||
         (namespace_label == CORE_NAMESPACE && file_id == IndexPageMap::FILE_ID);
}

ToolResult<uint64_t> entry_integrity_hash(const KdrReader& reader, const KdrEntry& e, const IntegrityManifest* manifest,
                                          uint64_t* hashed) {
  // A record whose size or type id differs from the index entry is not trusted, and the bytes are
  // hashed instead.
  if (manifest)
    if (const IntegrityRecord* r = manifest->find(e.namespace_, e.file_id);
        r && r->size == e.size && r->type_id == e.type_id)
      return r->hash;
  IntegrityHasher hasher;
  // The callback always returns success, so the stream stops early only on a read error.
  auto streamed = reader.stream_entry_data(e, [&](ByteView piece) -> Status {
    hasher.update(piece);
    return {};
  });
  if (!streamed) return std::unexpected(ToolError(ToolError::DatRead{e.file_id, streamed.error()}));
  // Counted only for a streamed hash; a manifest hit or a null `hashed` leaves nothing counted.
  if (hashed) ++*hashed;
  return hasher.digest();
}

namespace {

// The archive as a message begins with it, if it has a name.
std::string named(std::string_view archive) { return archive.empty() ? std::string() : fmt::format("{}: ", archive); }

}  // namespace

WholeEntryCheck::WholeEntryCheck(const KdrEntry& entry, std::string_view archive, std::optional<uint64_t> expected)
    : entry_(entry), archive_(archive), expected_(expected) {
  // The hasher exists only when a hash is expected, so update on an unlisted entry does no work
  // and finish() passes.
  if (expected_) hasher_.emplace();
}

ToolResult<WholeEntryCheck> WholeEntryCheck::begin(const KdrReader& reader, const KdrEntry& entry,
                                                   std::string_view archive) {
  // The manifests list every entry but themselves: their own bytes, even broken, are read as they are.
  auto listed = reader.listed_integrity_hash(entry);
  if (!listed) {
    const DatError& why = listed.error();
    // A broken manifest is worded as this entry being uncheckable; any other failure is worded as
    // a failed lookup of the core manifest key.
    if (const auto* broken = why.get_if<DatError::Corruption>())
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}{}:0x{} cannot be checked: {}", named(archive), entry.namespace_label(),
                                             hex_id(entry.file_id), broken->description)));
    return std::unexpected(entry_failure(why, CORE_NAMESPACE, IntegrityManifest::FILE_ID, archive));
  }
  // nullopt here means the manifest does not list the entry, which lets it pass unchecked.
  std::optional<uint64_t> expected = *listed;
  return WholeEntryCheck(entry, archive, expected);
}

void WholeEntryCheck::update(ByteView piece) {
  if (hasher_) hasher_->update(piece);
}

ToolResult<void> WholeEntryCheck::finish(uint64_t actual) const {
  // Passes when nothing is expected or the hashes agree; only a real mismatch is Corruption.
  if (!expected_ || actual == *expected_) return {};
  return std::unexpected(ToolError::coded(
      ErrorCode::Corruption,
      fmt::format("{}{}:0x{}: its bytes do not match the integrity manifest: they hash to {:016x}, the manifest "
                  "lists {:016x}",
                  named(archive_), entry_.namespace_label(), hex_id(entry_.file_id), actual, *expected_)));
}

std::vector<uint64_t> page_map_hashes(std::span<const KdrEntry> index, std::span<const IntegrityRecord> records) {
  auto key_less = [](const auto& a, const auto& b) {
    return integrity_key_less(a.namespace_, a.file_id, b.namespace_, b.file_id);
  };
  std::vector<uint64_t> hashes(index.size(), 0);
  // A merge walk over two key-ordered sequences: r only moves forward, so the whole pass is
  // linear. For index keys A, B, C and records A, C the result is [hash A, 0, hash C].
  for (size_t i = 0, r = 0; i < index.size(); ++i) {
    while (r < records.size() && key_less(records[r], index[i])) ++r;
    // A record matches when neither key is less. Entries written with the manifest stay 0 even
    // when a record lists them.
    if (r < records.size() && !key_less(index[i], records[r]) &&
        !is_written_with_integrity(index[i].namespace_label(), index[i].file_id))
      hashes[i] = records[r].hash;
  }
  return hashes;
}

Bytes build_index_page_map(std::span<const KdrEntry> index, std::span<const IntegrityRecord> records) {
  return IndexPageMap::build(index, page_map_hashes(index, records));
}

Result<AddedIntegrity> add_integrity_manifest(KdrStreamWriter& writer, std::vector<IntegrityRecord> records) {
  // The map describes the finished index, so the offsets of every payload
  // are settled first; its own and the manifest's come next, in that order.
  uint64_t next_offset = 0;
  // Every payload offset is fixed first; next_offset comes back as the offset where the next entry
  // will start.
  auto settled = KdrWriterAccess::settle(writer, next_offset);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // Two more entries, the map and the manifest, are counted, because the map describes the
  // finished index including both.
  const uint64_t count = settled->size() + 2;
  const auto core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  // Both sizes follow from the entry count alone, so the two entries can be placed before their
  // bytes exist.
  const uint64_t map_size = IndexPageMap::size_for(count);
  const uint64_t manifest_size = IndexedIntegrityManifest::size_for(count);
  std::vector<KdrEntry> index(settled->begin(), settled->end());
  auto own = [&](uint32_t file_id, uint32_t type_id, uint64_t offset, uint64_t size) {
    KdrEntry e;
    e.namespace_ = core;
    e.file_id = file_id;
    e.type_id = type_id;
    e.offset = offset;
    e.size = e.comp_size = static_cast<uint32_t>(size);
    return e;
  };
  index.push_back(own(IndexPageMap::FILE_ID, IndexPageMap::TYPE_ID, next_offset, map_size));
  // The manifest is placed directly after the map, matching the order in which they are added
  // below.
  index.push_back(own(IndexedIntegrityManifest::FILE_ID, IndexedIntegrityManifest::TYPE_ID, next_offset + map_size,
                      manifest_size));
  auto key_less = [](const auto& a, const auto& b) {
    return integrity_key_less(a.namespace_, a.file_id, b.namespace_, b.file_id);
  };
  // Both sequences are put in the same key order, which the merge in page_map_hashes needs.
  std::sort(index.begin(), index.end(), key_less);
  std::sort(records.begin(), records.end(), key_less);
  Bytes map = build_index_page_map(index, records);
  // The map's record is added after the map is built, so the manifest lists the map but never
  // itself.
  records.push_back({core, IndexPageMap::FILE_ID, IndexPageMap::TYPE_ID, static_cast<uint32_t>(map_size),
                     integrity_hash(map)});
  Bytes manifest = IndexedIntegrityManifest::build(std::move(records));
  // bytes uses the planned sizes; manifest_size and manifest_hash come from the built manifest.
  AddedIntegrity added{.entries = 2,
                       .bytes = map_size + manifest_size,
                       .manifest_size = manifest.size(), .manifest_hash = integrity_hash(manifest)};
  const bool compress = writer.compress;
  // Raw storage keeps each stored size equal to the planned size (size and comp_size are set alike
  // above). The caller's setting is restored whether or not the adds succeed.
  writer.compress = false;
  Status written = writer.add(CORE_NAMESPACE, IndexPageMap::FILE_ID, IndexPageMap::TYPE_ID, std::move(map));
  // The manifest is added only after the map succeeds, preserving the planned order.
  if (written)
    written = writer.add(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID, IndexedIntegrityManifest::TYPE_ID,
                         std::move(manifest));
  writer.compress = compress;
  if (!written) return std::unexpected(std::move(written.error()));
  return added;
}

ToolResult<void> check_whole_entry(const KdrReader& reader, const KdrEntry& entry, ByteView bytes,
                                   std::string_view archive) {
  auto check = WholeEntryCheck::begin(reader, entry, archive);
  if (!check) return std::unexpected(std::move(check.error()));
  // The bytes go in as a single piece.
  check->update(bytes);
  return check->finish();
}

ToolResult<void> check_entry_hash(const KdrReader& reader, const KdrEntry& entry, uint64_t hash,
                                  std::string_view archive) {
  auto check = WholeEntryCheck::begin(reader, entry, archive);
  if (!check) return std::unexpected(std::move(check.error()));
  // The given hash replaces the hasher's digest.
  return check->finish(hash);
}

}  // namespace kdr
