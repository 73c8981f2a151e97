/*
 * Indexes local archive entries by decoded size and hash, so that a sync can find a payload under
 * any key and still hand it over only after checking its bytes. build records candidates in
 * archive order. candidates puts the queried key's own entries first. find_stored returns a stored
 * payload whose flags and stored size match, falling back to cut-short copies at the wanted
 * entry's own offset. read_stored reads the bytes again by the archive number in Found, and
 * find_decoded returns decoded bytes.
 */
#include "kelvadorin/tools/sync/local_entries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr {

// The hash always covers decoded bytes. A raw payload is its own decoded form, so it must be
// exactly `size` bytes; a zstd payload is decompressed with `size` passed along, and the result is
// checked for both size and hash.
bool stored_payload_matches(const KdrEntry& entry, ByteView stored, uint32_t size, uint64_t hash) {
  if (!entry.is_zstd()) return stored.size() == size && integrity_hash(stored) == hash;
  const auto decoded = KdrReader::decompress_zstd(stored, size);
  return decoded && decoded->size() == size && integrity_hash(*decoded) == hash;
}

LocalEntries LocalEntries::build(std::vector<LocalArchive> archives, const std::unordered_set<uint32_t>& sizes,
                                 std::vector<CutShortCopy> cut_short) {
  LocalEntries local;
  local.archives_ = std::move(archives);
  local.cut_short_ = std::move(cut_short);
  // Candidates are appended archive by archive, so within each bucket the earlier archives come
  // first.
  for (size_t a = 0; a < local.archives_.size(); ++a) {
    const KdrReader& reader = *local.archives_[a].reader;
    // A broken manifest vouches for nothing: the payloads are hashed instead.
    auto manifest = read_integrity_manifest(reader);
    const IntegrityManifest* listed = manifest ? manifest->get() : nullptr;
    auto it = reader.entries();
    for (;;) {
      // A failed `next` ends this archive's scan just as the end does, and the entries found
      // before it are kept.
      auto next = it.next();
      if (!next || !*next) break;
      const KdrEntry& e = **next;
      // Only decoded sizes the caller may ask for are hashed, which keeps both the map and the
      // hashing work small.
      if (!sizes.contains(e.size)) continue;
      auto hash = entry_integrity_hash(reader, e, listed);
      if (!hash) continue;
      local.by_content_[{e.size, *hash}].push_back({a, e});
    }
  }
  return local;
}

std::vector<LocalEntries::Candidate> LocalEntries::candidates(uint32_t size, uint64_t hash,
                                                              const ResourceNamespace::Array& ns,
                                                              uint32_t file_id) const {
  const auto it = by_content_.find({size, hash});
  if (it == by_content_.end()) return {};
  std::vector<Candidate> found = it->second;
  // stable_partition keeps the archive order inside both groups, so the earlier archive still wins
  // among entries with the same key.
  std::stable_partition(found.begin(), found.end(), [&](const Candidate& c) {
    return c.entry.namespace_ == ns && c.entry.file_id == file_id;
  });
  return found;
}

std::optional<LocalEntries::Found> LocalEntries::find_stored(const KdrEntry& want, uint64_t hash) const {
  for (const Candidate& c : candidates(want.size, hash, want.namespace_, want.file_id)) {
    // Stored bytes are copied as they are, so flags and stored size must be identical to `want`'s,
    // not merely give the same decoded bytes.
    if (c.entry.flags != want.flags || c.entry.comp_size != want.comp_size) continue;
    auto stored = archives_[c.archive].reader->read_stored_bytes(c.entry);
    // Damage on the local disk is never copied forward.
    if (!stored || !stored_payload_matches(c.entry, *stored, want.size, hash)) continue;
    // `stored_hash` covers the stored bytes, not the decoded ones, so a later read of the same
    // bytes can be checked without decoding them.
    return Found{c.archive, c.entry, archives_[c.archive].origin, integrity_hash(*stored)};
  }
  // A cut-short copy has no index of its own; its archive number is `archives_.size() + k`, and
  // `want` itself is its entry.
  for (size_t k = 0; k < cut_short_.size(); ++k) {
    auto stored = read_at(*cut_short_[k].bytes, want.offset, want.comp_size);
    if (!stored || !stored_payload_matches(want, *stored, want.size, hash)) continue;
    return Found{archives_.size() + k, want, cut_short_[k].origin, integrity_hash(*stored)};
  }
  return std::nullopt;
}

std::optional<Bytes> LocalEntries::read_at(const ByteSource& bytes, uint64_t offset, uint32_t length) {
  auto size = bytes.length();
  // An unknown length fails. The bounds test subtracts only after checking `offset` against the
  // size, so it cannot overflow.
  if (!size || offset > *size || length > *size - offset) return std::nullopt;
  Bytes out(length);
  if (!FileExtPolyfill::read_exact_at_compat(bytes, out, offset)) return std::nullopt;
  return out;
}

ToolResult<Bytes> LocalEntries::read_stored(const Found& found) const {
  // Numbers from `archives_.size()` up select `cut_short_[archive - archives_.size()]`, matching
  // the numbering find_stored hands out.
  if (found.archive >= archives_.size()) {
    auto stored = read_at(*cut_short_[found.archive - archives_.size()].bytes, found.entry.offset,
                          found.entry.comp_size);
    if (!stored)
      return std::unexpected(ToolError::coded(
          ErrorCode::Io, fmt::format("a cut-short copy can no longer be read at offset {}", found.entry.offset)));
    return std::move(*stored);
  }
  auto stored = archives_[found.archive].reader->read_stored_bytes(found.entry);
  if (!stored) return std::unexpected(ToolError::from_dat(stored.error(), stored.error().display()));
  return std::move(*stored);
}

ToolResult<std::optional<Bytes>> LocalEntries::find_decoded(const LocalEntryQuery& query) const {
  for (const Candidate& c : candidates(query.size, query.hash, query.namespace_, query.file_id)) {
    // Flags and stored size are not compared here, since decoded bytes are what is returned.
    auto decoded = archives_[c.archive].reader->read_entry_data(c.entry);
    if (decoded && decoded->size() == query.size && integrity_hash(*decoded) == query.hash)
      return std::optional<Bytes>(std::move(*decoded));
  }
  return std::optional<Bytes>();
}

}  // namespace kdr
