/*
 * Serves a sync from a patch archive through the SyncSource interface. open_patch_source reads and
 * checks the patch entry and its head, and decodes a body at once only if it does not refer to a
 * base. check_target must run before fetch: it either finds that the target already is the result,
 * or finds the base in the target or a seed and decodes the body against it, which fills `entry_`
 * and `layout_`. fetch then yields each piece's stored bytes and checks them against hashes: gaps
 * come from the patch, the manifest and the index page map are rebuilt, and carried entries are
 * copied whole or rebuilt from a delta over a local base.
 */
#include "kelvadorin/tools/sync/patch_sync_source.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/id_text.hpp"

#include <algorithm>

#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/patch/patch_base.hpp"
#include "kelvadorin/tools/patch/patch_codec.hpp"

namespace kdr {

namespace {

// Every failure to make sense of the patch's own content is reported as Corruption.
ToolError corrupt(std::string message) { return ToolError::coded(ErrorCode::Corruption, std::move(message)); }

// Turns a decoded patch into the new archive's layout: its length, head, tail, index entries,
// manifest records and the hash of the manifest slot's decoded bytes. Any parse failure becomes
// Corruption.
ToolResult<SyncLayout> layout_of(const ArchivePatch& entry) {
  auto entries = entry.index_entries();
  if (!entries) return std::unexpected(corrupt(entries.error().description()));
  auto manifest = IntegrityManifest::from_bytes(entry.manifest);
  if (!manifest) return std::unexpected(corrupt(manifest.error().description()));
  // What the manifest's own slot decodes to: the index-order form is built again from the records.
  const uint64_t manifest_hash = entry.manifest_form == ArchivePatch::ManifestForm::Indexed
                                     ? integrity_hash(IndexedIntegrityManifest::build(manifest->records))
                                     : integrity_hash(entry.manifest);
  SyncLayout layout;
  layout.length = entry.length;
  layout.head.assign(entry.head.begin(), entry.head.end());
  layout.tail = entry.tail;
  layout.entries = std::move(*entries);
  layout.manifest = std::make_shared<const IntegrityManifest>(std::move(*manifest));
  layout.manifest_hash = manifest_hash;
  return layout;
}

// The layout of an archive at hand, from its own header, index and manifest.
ToolResult<SyncLayout> layout_of_archive(const KdrReader& reader, std::string_view name) {
  auto failed = [&](const DatError& e) {
    return std::unexpected(ToolError::from_dat(e, fmt::format("{}: {}", name, e.display())));
  };
  const KdrHeader& h = reader.header();
  SyncLayout layout;
  layout.length = reader.file_length();
  // The metadata sits right before the index, and the tail runs from the metadata's start to the
  // end of the file. For example, with index_offset 1000 and metadata_size 200, the tail begins at
  // 800.
  const uint64_t tail_begin = h.index_offset - h.metadata_size;
  // The check is needed because `region` reads through a KdrEntry whose sizes are uint32_t.
  if (layout.length - tail_begin > UINT32_MAX)
    return std::unexpected(corrupt(fmt::format("{}: its metadata and index are too large to read at once", name)));
  // A synthetic entry with equal size and stored size lets read_stored_bytes read any byte range
  // of the file.
  auto region = [&](uint64_t offset, uint64_t length) {
    KdrEntry raw;
    raw.offset = offset;
    raw.size = raw.comp_size = static_cast<uint32_t>(length);
    return reader.read_stored_bytes(raw);
  };
  auto head = region(0, KDR_HEADER_SIZE);
  if (!head) return failed(head.error());
  auto tail = region(tail_begin, layout.length - tail_begin);
  if (!tail) return failed(tail.error());
  layout.head = std::move(*head);
  layout.tail = std::move(*tail);
  auto it = reader.entries();
  for (;;) {
    auto next = it.next();
    if (!next) return failed(next.error());
    if (!*next) break;
    layout.entries.push_back(**next);
  }
  auto manifest = reader.integrity_manifest();
  if (!manifest) return failed(manifest.error());
  // An archive without a manifest leaves `manifest` and `manifest_hash` at their defaults. When
  // there is one, its hash covers the entry's decoded bytes, as layout_of's does.
  if (*manifest) {
    auto entry = reader.find_entry_in_namespace(CORE_NAMESPACE, integrity_manifest_id_in(layout.entries));
    if (!entry) return failed(entry.error());
    auto decoded = reader.read_entry_data(*entry);
    if (!decoded) return failed(decoded.error());
    layout.manifest_hash = integrity_hash(*decoded);
    layout.manifest = std::move(*manifest);
  }
  return layout;
}

class PatchSource final : public SyncSource {
 public:
  PatchSource(std::shared_ptr<const KdrReader> patch, const HttpSource* http, Bytes bytes, ArchivePatch::Head head,
              KdrEntry entry)
      : patch_(std::move(patch)), http_(http), bytes_(std::move(bytes)), head_(head), patch_entry_(entry) {
    // The patch entry was already read in full by open_patch_source, so its stored size is counted
    // from the start.
    traffic_.bytes_received = entry.comp_size;
  }

  // Decodes a body that stands alone.
  ToolResult<void> decode_alone() {
    // A body that refers to a base waits until check_target has found that base.
    if (head_.refers_to_base) return {};
    return decode({});
  }

  const SyncLayout& layout() const override { return layout_; }

  ToolResult<void> check_target(const SyncLocals& locals) override {
    const std::string name = locals.target_path.string();
    std::optional<PatchBaseDescription> have;
    if (locals.target) {
      KDR_ASSIGN_OR_RETURN(PatchBaseDescription d, describe_patch_base(*locals.target, name));
      have = std::move(d);
    }
    // A target that already is the archive the patch leads to: its own
    // header, index and manifest are the layout, whatever the body needs.
    const std::optional<PatchBase> result =
        head_.result ? head_.result : entry_ ? std::optional(patch_result_identity(*entry_)) : std::nullopt;
    if (have && result && have->identity == *result) {
      // With an undecoded body, the target's own layout is used; fetch then refuses any piece,
      // since nothing can be decoded without the base.
      if (!entry_) {
        KDR_ASSIGN_OR_RETURN(layout_, layout_of_archive(*locals.target, name));
        layout_from_target_ = true;
      }
      return {};
    }
    // The base: the target, or any seed.
    std::optional<Bytes> reference;
    // The target is preferred; seeds are described one by one only until one matches the base.
    if (have && have->identity == head_.base) reference = std::move(have->reference);
    for (const KdrReader* seed : locals.seeds) {
      if (reference) break;
      KDR_ASSIGN_OR_RETURN(PatchBaseDescription d, describe_patch_base(*seed, "a seed"));
      if (d.identity == head_.base) reference = std::move(d.reference);
    }
    // A body that has already been decoded needs no reference.
    if (reference) return entry_ ? ToolResult<void>{} : decode(*reference);
    // A missing target gives NotFound, while a target that is another archive gives
    // InvalidArgument with the differences listed.
    if (!have)
      return std::unexpected(ToolError::coded(
          ErrorCode::NotFound,
          fmt::format("{} does not exist, and no seed is the archive this patch was made for ({} bytes): copy that "
                      "archive there, or name it with --seed",
                      name, head_.base.length)));
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is not the archive this patch was made for: {}", name,
                    patch_base_differences(have->identity, head_.base))));
  }

  std::optional<LocalEntryQuery> base_of(size_t entry) const override {
    if (!entry_ || entry >= layout_.entries.size()) return std::nullopt;
    // lower_bound requires `carried` to be sorted by position. Only an entry carried as a delta
    // names a base to look up.
    const auto found = std::lower_bound(entry_->carried.begin(), entry_->carried.end(), entry,
                                        [](const PatchCarried& c, size_t at) { return c.position < at; });
    if (found == entry_->carried.end() || found->position != entry || found->form != PatchCarried::Form::Delta)
      return std::nullopt;
    const KdrEntry& e = layout_.entries[entry];
    return LocalEntryQuery{e.namespace_, e.file_id, found->base_size, found->base_hash};
  }

  ToolResult<void> fetch(std::span<const SyncPiece> pieces, const LocalEntryLookup& local,
                         const SyncPieceSink& sink) override {
    if (pieces.empty()) return {};
    // The layout was taken from the target, so no body exists to supply pieces.
    if (layout_from_target_)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption,
          fmt::format("the target already has the index of the archive this patch leads to, but {} of its pieces "
                      "(the first {} bytes at {}) are damaged, which the patch cannot give without its base",
                      pieces.size(), pieces.front().length, pieces.front().offset)));
    if (!entry_)
      return std::unexpected(ToolError::validation("the patch is read against its base: check the target first"));
    for (const SyncPiece& piece : pieces) {
      // A piece tied to an entry is an entry's stored bytes; any other piece is file bytes that
      // the patch keeps as a gap.
      KDR_ASSIGN_OR_RETURN(Bytes stored, piece.entry ? entry_piece(piece, local) : gap_piece(piece));
      KDR_TRY(sink(piece, stored));
    }
    return {};
  }

  // Over HTTP, what the patch's own client counted; else what was read.
  SyncTraffic traffic() const override {
    // Locally, `traffic_` counts the patch entry plus every carried payload and delta read by
    // fetch.
    if (!http_) return traffic_;
    const HttpTraffic t = http_->traffic();
    return {.bytes_received = t.bytes, .requests = t.requests};
  }

  std::vector<ByteRange> file_ranges(std::span<const SyncPiece> pieces) const override {
    // The patch entry's own range comes first. Each piece then adds the range of the entry carried
    // under its key, if any, leaving out the patch entry, which is already listed.
    std::vector<ByteRange> ranges{{patch_entry_.offset, patch_entry_.comp_size}};
    for (const SyncPiece& p : pieces) {
      if (!p.entry || *p.entry >= layout_.entries.size()) continue;
      const KdrEntry& e = layout_.entries[*p.entry];
      auto carried = patch_->find_entry_in_namespace(e.namespace_label(), e.file_id);
      if (carried && !(carried->namespace_label() == CORE_NAMESPACE && carried->file_id == ArchivePatch::FILE_ID))
        ranges.push_back({carried->offset, carried->comp_size});
    }
    return ranges;
  }
  bool is_patch() const override { return true; }

 private:
  ToolResult<Bytes> gap_piece(const SyncPiece& piece) const {
    // The containment test subtracts only after ordering the values, so nothing overflows. For
    // example, a gap at 100 with 50 bytes and a piece of 30 at 120 gives 20 ≤ 50 and 30 ≤ 30, so
    // bytes 20 to 50 of the gap are returned.
    for (const PatchGap& g : entry_->gaps)
      if (piece.offset >= g.offset && piece.offset - g.offset <= g.bytes.size() &&
          piece.length <= g.bytes.size() - (piece.offset - g.offset)) {
        const auto from = g.bytes.begin() + static_cast<ptrdiff_t>(piece.offset - g.offset);
        return Bytes(from, from + static_cast<ptrdiff_t>(piece.length));
      }
    return std::unexpected(ToolError::coded(
        ErrorCode::NotFound,
        fmt::format("the patch holds no bytes for {} bytes at {}, which no entry of the new archive covers",
                    piece.length, piece.offset)));
  }

  ToolResult<Bytes> entry_piece(const SyncPiece& piece, const LocalEntryLookup& local) {
    if (*piece.entry >= layout_.entries.size())
      return std::unexpected(ToolError::validation(fmt::format("piece for entry {} of {}", *piece.entry,
                                                               layout_.entries.size())));
    const KdrEntry& e = layout_.entries[*piece.entry];
    // A piece must cover exactly the entry's stored bytes, no more and no less.
    if (piece.offset != e.offset || piece.length != e.comp_size)
      return std::unexpected(ToolError::validation(
          fmt::format("piece of {} bytes at {} for {}, stored as {} bytes at {}", piece.length, piece.offset,
                      entry_key_text(e), e.comp_size, e.offset)));
    // The manifest slot is rebuilt from the patch and is never looked up among carried entries.
    if (*piece.entry == entry_->manifest_position) return manifest_payload(e);
    const auto found = std::lower_bound(entry_->carried.begin(), entry_->carried.end(), *piece.entry,
                                        [](const PatchCarried& c, size_t at) { return c.position < at; });
    const IntegrityRecord* listed = layout_.manifest->find(e.namespace_, e.file_id);
    // An index page map that the patch leaves out is rebuilt from the new entries and records. The
    // rebuild is used only when it is raw, listed, and matches the listed size, the listed hash
    // and the stored size; otherwise the NotFound below follows.
    if ((found == entry_->carried.end() || found->position != *piece.entry) && listed &&
        IndexPageMap::is_own_key(e.namespace_, e.file_id) && !e.is_zstd()) {
      // Left to be built again from the new index and manifest.
      Bytes map = build_index_page_map(layout_.entries, layout_.manifest->records);
      if (map.size() == e.comp_size && map.size() == listed->size && integrity_hash(map) == listed->hash) return map;
    }
    if (found == entry_->carried.end() || found->position != *piece.entry)
      return std::unexpected(ToolError::coded(
          ErrorCode::NotFound,
          fmt::format("{}: the patch does not carry this entry: it leaves it to the base archive ({}), and no local "
                      "archive holds it intact",
                      entry_key_text(e),
                      listed ? fmt::format("{} bytes hashing to {:016x}", listed->size, listed->hash)
                             : std::string("an entry the manifest does not list"))));
    auto carried = patch_->find_entry_in_namespace(e.namespace_label(), e.file_id);
    if (!carried)
      return std::unexpected(ToolError::from_dat(
          carried.error(), fmt::format("{}: the patch lists it as carried but holds no such entry", entry_key_text(e))));
    if (found->form == PatchCarried::Form::Whole) return whole_payload(e, *carried, listed);
    return delta_payload(e, *carried, *found, listed, local);
  }

  ToolResult<Bytes> whole_payload(const KdrEntry& e, const KdrEntry& carried, const IntegrityRecord* listed) {
    // Bytes are copied as stored, so compression and stored size must agree with the new
    // archive's.
    if (carried.is_zstd() != e.is_zstd() || carried.comp_size != e.comp_size)
      return std::unexpected(corrupt(fmt::format("{}: the patch stores it as {} bytes{}, the new archive as {} bytes{}",
                                                 entry_key_text(e), carried.comp_size, carried.is_zstd() ? " compressed" : "",
                                                 e.comp_size, e.is_zstd() ? " compressed" : "")));
    IntegrityHasher hasher;
    auto stored = patch_->read_stored_entry(carried, [&](ByteView piece) -> Status {
      hasher.update(piece);
      return {};
    });
    if (!stored)
      return std::unexpected(ToolError::from_dat(stored.error(), fmt::format("the patch: {}: {}", entry_key_text(e),
                                                                             stored.error().display())));
    // Every carried payload read adds to the local traffic count.
    traffic_.bytes_received += stored->size();
    // An entry the manifest does not list is returned without this hash check.
    if (listed && hasher.digest() != listed->hash)
      return std::unexpected(corrupt(fmt::format(
          "{}: the patch's bytes hash to {:016x}, the new archive's integrity manifest lists {:016x}", entry_key_text(e),
          hasher.digest(), listed->hash)));
    return std::move(*stored);
  }

  ToolResult<Bytes> delta_payload(const KdrEntry& e, const KdrEntry& carried, const PatchCarried& how,
                                  const IntegrityRecord* listed, const LocalEntryLookup& local) {
    // The frame is read raw, and a listed hash is required because it is the only check on the
    // decoded result.
    if (carried.is_zstd())
      return std::unexpected(corrupt(fmt::format("{}: the patch's delta is stored compressed", entry_key_text(e))));
    if (!listed)
      return std::unexpected(corrupt(fmt::format("{}: a delta for an entry the new archive's manifest does not list",
                                                 entry_key_text(e))));
    auto frame = patch_->read_stored_bytes(carried);
    if (!frame)
      return std::unexpected(ToolError::from_dat(frame.error(), fmt::format("the patch: {}: {}", entry_key_text(e),
                                                                            frame.error().display())));
    traffic_.bytes_received += frame->size();
    // The base is found by the entry's key plus the base's decoded size and hash; the lookup's own
    // error ends the fetch.
    KDR_ASSIGN_OR_RETURN(auto base, local({e.namespace_, e.file_id, how.base_size, how.base_hash}));
    if (!base)
      return std::unexpected(ToolError::coded(
          ErrorCode::NotFound,
          fmt::format("{}: the patch holds it as a change of an entry of {} bytes hashing to {:016x}, which no local "
                      "archive holds",
                      entry_key_text(e), how.base_size, how.base_hash)));
    auto decoded = decode_delta(*frame, *base, e.size);
    // Running out of memory is reported apart from a delta that simply fails to decode.
    if (!decoded && decoded.error() == PrefixDecodeFailure::OutOfMemory)
      return std::unexpected(ToolError::coded(
          ErrorCode::OutOfMemory, fmt::format("{}: out of memory decoding its delta to {} bytes", entry_key_text(e), e.size)));
    if (!decoded || decoded->size() != e.size || integrity_hash(*decoded) != listed->hash)
      return std::unexpected(corrupt(fmt::format(
          "{}: the patch's delta does not give the bytes the new archive's integrity manifest lists", entry_key_text(e))));
    Bytes stored;
    // A compressed entry is compressed again, and the result must be zstd and exactly the stored
    // size; the stored-hash check below then proves the bytes are identical.
    if (e.is_zstd()) {
      auto again = writer_payload(*decoded);
      if (!again) return std::unexpected(ToolError::coded(ErrorCode::OutOfMemory, "out of memory compressing " + entry_key_text(e)));
      if (!again->zstd || again->payload.size() != e.comp_size)
        return std::unexpected(corrupt(fmt::format(
            "{}: compressed again it is {} bytes{}, the new archive stores {} compressed bytes; the patch cannot "
            "give the new archive's bytes",
            entry_key_text(e), again->payload.size(), again->zstd ? "" : " stored raw", e.comp_size)));
      stored = std::move(again->payload);
    } else {
      stored = std::move(*decoded);
      if (stored.size() != e.comp_size)
        return std::unexpected(corrupt(fmt::format("{}: {} bytes, the new archive stores {}", entry_key_text(e),
                                                   stored.size(), e.comp_size)));
    }
    // The final check covers the stored bytes whichever branch produced them.
    if (integrity_hash(stored) != how.stored_hash)
      return std::unexpected(corrupt(fmt::format(
          "{}: rebuilt, its stored bytes hash to {:016x}, not the {:016x} of the new archive's", entry_key_text(e),
          integrity_hash(stored), how.stored_hash)));
    return stored;
  }

  ToolResult<Bytes> manifest_payload(const KdrEntry& e) const {
    Bytes stored;
    // Raw uses the decoded manifest as it is, Stored uses the carried stored bytes, Indexed
    // rebuilds from the records, and WriterFrame compresses again. Every form must then match the
    // stored size and the stored hash.
    switch (entry_->manifest_form) {
      case ArchivePatch::ManifestForm::Raw: stored = entry_->manifest; break;
      case ArchivePatch::ManifestForm::Stored: stored = entry_->manifest_stored; break;
      case ArchivePatch::ManifestForm::Indexed: stored = IndexedIntegrityManifest::build(layout_.manifest->records); break;
      case ArchivePatch::ManifestForm::WriterFrame: {
        auto again = writer_payload(entry_->manifest);
        if (!again) return std::unexpected(ToolError::coded(ErrorCode::OutOfMemory, "out of memory compressing " + entry_key_text(e)));
        stored = std::move(again->payload);
        break;
      }
    }
    if (stored.size() != e.comp_size || integrity_hash(stored) != entry_->manifest_stored_hash)
      return std::unexpected(corrupt(fmt::format(
          "{}: the integrity manifest rebuilt from the patch is not the new archive's ({} bytes, {} stored)",
          entry_key_text(e), stored.size(), e.comp_size)));
    return stored;
  }

  // The body read with `reference` (empty for a body that stands alone).
  // Filled once, by the first call that can; a source is used by one thread.
  ToolResult<void> decode(ByteView reference) const {
    // `layout_` is assigned before `entry_`, so a failed layout leaves `entry_` empty and the
    // source still counts as undecoded.
    auto entry = ArchivePatch::from_bytes(bytes_, reference);
    if (!entry) return std::unexpected(corrupt(entry.error().description()));
    KDR_ASSIGN_OR_RETURN(layout_, layout_of(*entry));
    entry_ = std::move(*entry);
    return {};
  }

  std::shared_ptr<const KdrReader> patch_;
  const HttpSource* http_;  // the patch's served file, owned by patch_; null for a local one
  Bytes bytes_;  // the patch entry
  ArchivePatch::Head head_;
  KdrEntry patch_entry_;
  // Empty until decode succeeds; base_of, fetch and check_target treat an empty value as a body
  // not yet decoded.
  mutable std::optional<ArchivePatch> entry_;
  mutable SyncLayout layout_;
  // Set only when the target already is the result and no body was decoded; fetch then fails any
  // piece.
  bool layout_from_target_ = false;
  SyncTraffic traffic_;
};

Result<KdrEntry> find_patch_entry(const KdrReader& reader) {
  return reader.find_entry_in_namespace(CORE_NAMESPACE, ArchivePatch::FILE_ID);
}

}  // namespace

ToolResult<std::unique_ptr<SyncSource>> open_patch_source(std::shared_ptr<const KdrReader> patch,
                                                          const HttpSource* served) {
  auto found = find_patch_entry(*patch);
  // A missing entry means the archive is not a patch, so it gets its own message; any other lookup
  // error is passed on with its text.
  if (!found)
    return std::unexpected(ToolError::from_dat(
        found.error(), found.error().is<DatError::NotFound>() ? "the archive holds no patch entry (kelvadorin/core "
                                                                "0x50415443): it is not a patch"
                                                              : "the patch entry: " + found.error().display()));
  if (found->type_id != ArchivePatch::TYPE_ID)
    return std::unexpected(corrupt(fmt::format("the patch entry is stored under type id 0x{:08X}, not 0x{:08X}",
                                               found->type_id, ArchivePatch::TYPE_ID)));
  auto bytes = patch->read_entry_data(*found);
  if (!bytes)
    return std::unexpected(ToolError::from_dat(bytes.error(), "the patch entry: " + bytes.error().display()));
  KDR_TRY(check_whole_entry(*patch, *found, *bytes, ""));
  auto head = ArchivePatch::read_head(*bytes);
  if (!head) return std::unexpected(corrupt(head.error().description()));
  // The body is decoded only after the source takes ownership of the bytes; a failing standalone
  // body fails the open.
  auto source = std::make_unique<PatchSource>(std::move(patch), served, std::move(*bytes), *head, *found);
  KDR_TRY(source->decode_alone());
  return std::unique_ptr<SyncSource>(std::move(source));
}

}  // namespace kdr
