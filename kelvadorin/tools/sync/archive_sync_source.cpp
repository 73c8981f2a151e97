/*
 * Serves a sync from the new archive, read through its reader's byte source and, for a served
 * file, an HttpSource. The factory constructs the source and calls open(), which reads the file
 * header and metadata; check_target() then fills the layout's tail, index entries and manifest,
 * either rebuilt from the target by reuse_index_pages or read whole, and must run before layout()
 * is complete or fetch() can serve held payloads. fetch() hands pieces to the sink in the order
 * given: empty pieces and payloads already in memory directly, the rest read one range at a time
 * locally or in one batched HTTP request.
 */
#include "kelvadorin/tools/sync/archive_sync_source.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/sync/index_page_reuse.hpp"

namespace kdr {

namespace {

class ArchiveSyncSource final : public SyncSource {
 public:
  // `bytes` is kept as a reference and `http` as a raw pointer, so both must outlive this source;
  // a null `http` selects the local path in every method below.
  ArchiveSyncSource(std::shared_ptr<const KdrReader> reader, const ByteSource& bytes, const HttpSource* http,
                    std::string name)
      : reader_(std::move(reader)), bytes_(bytes), http_(http), name_(std::move(name)) {}

  // The header and the metadata; the index and the manifest come once the
  // target is known, which may hold most of them already.
  ToolResult<void> open() {
    // layout_.length is the whole file's length; head receives the first KDR_HEADER_SIZE bytes.
    const KdrHeader& h = reader_->header();
    layout_.length = reader_->file_length();
    layout_.head.resize(KDR_HEADER_SIZE);
    // The metadata ends where the index starts: with index_offset 10000 and metadata_size 400 it
    // is read from 9600 up to 10000.
    metadata_.resize(h.metadata_size);
    if (auto r = read(layout_.head, 0); !r) return r;
    // Held by the source since the reader opened (over HTTP, the one
    // request that fetched them).
    return read(metadata_, h.index_offset - h.metadata_size);
  }

  ToolResult<void> check_target(const SyncLocals& locals) override {
    const KdrHeader& h = reader_->header();
    // Worth it only where the index is not at hand already: a local source
    // reads it in place, and over HTTP a small index came with the metadata.
    const uint64_t index_bytes = uint64_t{h.entry_count} * KDR_ENTRY_SIZE;
    // index_bytes is computed in 64 bits so that entry_count times the entry size cannot wrap
    // before the comparison.
    if (locals.target && http_ && index_bytes + h.metadata_size > http_->speculative_read_limit()) {
      // Reuse reads go through this source's own read and read_ranges, so they are counted and
      // batched like every other read.
      SourceReads reads{.at = [this](std::span<std::byte> out, uint64_t offset) { return read(out, offset); },
                        .ranges = [this](std::span<const ByteRange> ranges) { return read_ranges(ranges); }};
      auto reused = reuse_index_pages(h, reader_->namespaces(), reads, *locals.target);
      // A read failure during reuse aborts the check; an empty optional means reuse did not hold,
      // and control falls through to reading the whole index.
      if (!reused) return std::unexpected(std::move(reused.error()));
      if (*reused) return adopt(std::move(**reused));
    }
    return read_whole_index();
  }
  // Before check_target only head and length are filled.
  const SyncLayout& layout() const override { return layout_; }


  ToolResult<void> fetch(std::span<const SyncPiece> pieces, const LocalEntryLookup&,
                         const SyncPieceSink& sink) override {
    // The payloads held since the source opened go from memory; every other
    // piece is read now.
    std::vector<ByteRange> ranges;
    std::vector<size_t> of_range;  // the piece each range is
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Empty pieces and held ones get no range; they reach the sink through flush_until.
      if (pieces[i].length == 0 || held(pieces[i])) continue;
      ranges.push_back({pieces[i].offset, pieces[i].length});
      of_range.push_back(i);
    }
    size_t next_piece = 0;  // pieces before it have gone to the sink
    // Pieces kept in memory are given in their turn, before the next read one.
    auto flush_until = [&](size_t piece) -> ToolResult<void> {
      // Passes over pieces that must be read, since the read paths deliver those and move
      // next_piece past them. For pieces [held, read, empty, read], flush_until(1) gives piece 0
      // before the first read; after it next_piece is 2, and flush_until(3) gives piece 2.
      for (; next_piece < piece; ++next_piece) {
        const SyncPiece& p = pieces[next_piece];
        if (p.length == 0) {
          if (auto r = sink(p, ByteView()); !r) return r;
        } else if (auto bytes = held(p)) {
          if (auto r = sink(p, *bytes); !r) return r;
        }
      }
      return {};
    };
    if (http_) {
      Bytes piece_bytes;
      std::optional<ToolError> sink_error;
      auto got = http_->read_ranges(ranges, [&](size_t range, uint64_t offset, ByteView bytes) -> IoResult<void> {
        const SyncPiece& p = pieces[of_range[range]];
        // A chunk starting at the piece's own offset begins it afresh, dropping bytes kept from
        // the previous piece.
        if (offset == p.offset) piece_bytes.clear();
        piece_bytes.insert(piece_bytes.end(), bytes.begin(), bytes.end());
        // An incomplete piece waits for further chunks; only a whole piece goes to the sink.
        if (piece_bytes.size() < p.length) return {};
        auto r = flush_until(of_range[range]);
        if (r) r = sink(p, piece_bytes);
        // next_piece moves past this piece whether or not the sink succeeded.
        next_piece = of_range[range] + 1;
        if (!r) {
          sink_error = std::move(r.error());
          // Returning an error from the callback stops the HTTP transfer; the sink's own error is
          // kept aside.
          return std::unexpected(IoError::other("stopped"));
        }
        return {};
      });
      // The sink's error takes precedence over the "stopped" error the transfer then reports.
      if (sink_error) return std::unexpected(std::move(*sink_error));
      if (!got) return std::unexpected(ToolError(std::move(got.error())));
    } else {
      for (size_t k = 0; k < ranges.size(); ++k) {
        // Each read range waits until the held and empty pieces before it have gone to the sink,
        // keeping the pieces' order.
        if (auto r = flush_until(of_range[k]); !r) return r;
        Bytes piece_bytes(static_cast<size_t>(ranges[k].length));
        if (auto r = read(piece_bytes, ranges[k].first); !r) return r;
        local_bytes_ += piece_bytes.size();
        if (auto r = sink(pieces[of_range[k]], piece_bytes); !r) return r;
        next_piece = of_range[k] + 1;
      }
    }
    // Gives any held or empty pieces after the last read one.
    return flush_until(pieces.size());
  }

  SyncTraffic traffic() const override {
    // Locally there are no requests; the bytes are those counted as read.
    if (!http_) return {.bytes_received = local_bytes_, .requests = 0};
    // Over HTTP, the HttpSource's own totals are reported.
    const HttpTraffic http = http_->traffic();
    return {.bytes_received = http.bytes, .requests = http.requests};
  }

  std::string resume_key() const override {
    // No key locally or without a validator. Otherwise length and validator are joined by a
    // newline, e.g. length 52428800 and validator "abc" give "52428800\nabc", so a change in
    // either gives a different key.
    if (!http_ || http_->validator().empty()) return {};
    return fmt::format("{}\n{}", layout_.length, http_->validator());
  }

 private:
  ToolError failure(const DatError& e) const {
    // from_dat keeps the DatError's classification while the text gains name_ as a prefix.
    return ToolError::from_dat(e, fmt::format("{}: {}", name_, e.display()));
  }

  ToolResult<void> read(std::span<std::byte> out, uint64_t offset) {
    if (auto r = FileExtPolyfill::read_exact_at_compat(bytes_, out, offset); !r)
      return std::unexpected(failure(DatError::Io{r.error()}));
    // Over HTTP, bytes are counted by the HttpSource, so only local reads add to local_bytes_.
    if (!http_) local_bytes_ += out.size();
    return {};
  }

  // The bytes of a piece held since the source opened (the manifest's
  // payload, and the map's when it was rebuilt), or nullopt.
  std::optional<ByteView> held(const SyncPiece& p) const {
    // A piece matches a held payload when its index entry has the held entry's offset and the
    // piece covers exactly that entry's stored bytes (offset and comp_size). The manifest is tried
    // first; map_entry_ is set only by adopt.
    auto is = [&](const std::optional<KdrEntry>& e) {
      return e && p.entry && layout_.entries[*p.entry].offset == e->offset && p.offset == e->offset &&
             p.length == e->comp_size;
    };
    if (is(manifest_entry_)) return ByteView(manifest_stored_);
    if (is(map_entry_)) return ByteView(map_stored_);
    return std::nullopt;
  }

  // The index as the source holds it, read whole.
  ToolResult<void> read_whole_index() {
    const KdrHeader& h = reader_->header();
    layout_.tail = metadata_;
    // tail is the metadata followed by everything from index_offset to the end: with length 12000,
    // index_offset 10000 and metadata_size 400 it is 2400 bytes, 400 copied from metadata_ and
    // 2000 read at 10000.
    layout_.tail.resize(static_cast<size_t>(layout_.length - (h.index_offset - h.metadata_size)));
    if (auto r = read(std::span(layout_.tail).subspan(metadata_.size()), h.index_offset); !r) return r;
    // The index records are the tail's, decoded from the bytes just read:
    // walking them through the reader would fetch a large index again.
    layout_.entries.reserve(h.entry_count);
    // Starting metadata_size bytes into tail puts the cursor at the first byte of the index.
    ByteCursor records(layout_.tail, h.metadata_size);
    for (uint32_t i = 0; i < h.entry_count; ++i) {
      auto e = KdrEntry::read(records);
      // One record that fails to decode fails the whole read.
      if (!e) return std::unexpected(failure(DatError(e.error())));
      layout_.entries.push_back(*e);
    }
    // The manifest's id is derived from the entries, so it can only be looked up after they are
    // decoded.
    return read_manifest();
  }

  // The index and manifest rebuilt from the target's; the bytes after the
  // index, which no writer leaves, are read.
  ToolResult<void> adopt(ReusedIndex reused) {
    const KdrHeader& h = reader_->header();
    layout_.tail = metadata_;
    layout_.tail.insert(layout_.tail.end(), reused.index.begin(), reused.index.end());
    // Bytes from the rebuilt index's end to the file's end cannot come from the target: with
    // length 12100 and the index ending at 12000, 100 bytes are read at 12000.
    const uint64_t index_end = h.index_offset + reused.index.size();
    if (layout_.length > index_end) {
      Bytes after(static_cast<size_t>(layout_.length - index_end));
      if (auto r = read(after, index_end); !r) return r;
      layout_.tail.insert(layout_.tail.end(), after.begin(), after.end());
    }
    layout_.entries = std::move(reused.entries);
    layout_.manifest = std::make_shared<const IntegrityManifest>(std::move(reused.records));
    // manifest_hash is taken over the rebuilt manifest bytes, as read_manifest takes it over the
    // decoded payload.
    layout_.manifest_hash = integrity_hash(reused.manifest);
    manifest_entry_ = reused.manifest_entry;
    // The rebuilt manifest and map payloads stay with their entries, so held() can give them to
    // fetch without reading them again.
    manifest_stored_ = std::move(reused.manifest);
    map_entry_ = reused.map_entry;
    map_stored_ = std::move(reused.map);
    return {};
  }

  ToolResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange> ranges) {
    std::vector<Bytes> out;
    // out keeps the caller's order, each buffer sized to its range.
    for (const ByteRange& r : ranges) out.emplace_back(static_cast<size_t>(r.length));
    if (!http_) {
      // Locally each range is read in the order given, empty ones included.
      for (size_t i = 0; i < ranges.size(); ++i)
        if (auto r = read(out[i], ranges[i].first); !r) return std::unexpected(std::move(r.error()));
      return out;
    }
    // The server is asked for them in file order, each once.
    std::vector<size_t> order;
    for (size_t i = 0; i < ranges.size(); ++i)
      if (ranges[i].length > 0) order.push_back(i);
    std::ranges::sort(order, {}, [&](size_t i) { return ranges[i].first; });
    std::vector<ByteRange> ascending;
    for (const size_t i : order) {
      // After sorting by start, a range that begins before the previous one ends overlaps it, and
      // the whole call fails.
      if (!ascending.empty() && ranges[i].first < ascending.back().end())
        return std::unexpected(ToolError::coded(ErrorCode::Other, "overlapping ranges asked for together"));
      ascending.push_back(ranges[i]);
    }
    auto got = http_->read_ranges(ascending, [&](size_t k, uint64_t offset, ByteView bytes) -> IoResult<void> {
      Bytes& into = out[order[k]];
      // Chunks land at their offset within their range: asked [(500,10),(100,20)], order is [1,0]
      // and ascending [(100,20),(500,10)], so a chunk for k=0 at offset 105 fills out[1] from byte
      // 5.
      std::copy(bytes.begin(), bytes.end(), into.begin() + static_cast<ptrdiff_t>(offset - ascending[k].first));
      return {};
    });
    if (!got) return std::unexpected(ToolError(std::move(got.error())));
    return out;
  }

  // The manifest's payload, read exactly: over HTTP in a request of its own.
  ToolResult<void> read_manifest() {
    // The manifest is looked up in the core namespace under the id integrity_manifest_id_in
    // derives from the entries.
    auto entry = reader_->find_entry_in_namespace(CORE_NAMESPACE, integrity_manifest_id_in(layout_.entries));
    if (!entry) {
      // An archive without a manifest is no error; layout_.manifest stays unset.
      if (entry.error().is<DatError::NotFound>()) return {};
      return std::unexpected(failure(entry.error()));
    }
    // The entry's shape, then its byte range, are checked before any payload bytes are read.
    if (auto problem = integrity_manifest_entry_problem(*entry))
      return std::unexpected(ToolError::coded(ErrorCode::Corruption, fmt::format("{}: {}", name_, *problem)));
    if (auto r = reader_->check_entry_range(*entry); !r) return std::unexpected(failure(r.error()));
    // stored holds the payload as stored, compressed or not; it is what held() later gives to
    // fetch.
    Bytes stored(entry->comp_size);
    if (http_) {
      const ByteRange range{entry->offset, entry->comp_size};
      // A zero-length payload needs no request.
      if (!stored.empty()) {
        auto got = http_->read_ranges(std::span(&range, 1), [&](size_t, uint64_t offset, ByteView bytes) -> IoResult<void> {
          std::copy(bytes.begin(), bytes.end(), stored.begin() + static_cast<ptrdiff_t>(offset - entry->offset));
          return {};
        });
        if (!got) return std::unexpected(ToolError(std::move(got.error())));
      }
    } else if (auto r = read(stored, entry->offset); !r) {
      return r;
    }
    Bytes decoded;
    if (entry->flags & FLAG_ZSTD) {
      auto d = KdrReader::decompress_zstd(stored, entry->size);
      // A zstd payload must decode to exactly entry->size bytes.
      if (!d || d->size() != entry->size)
        return std::unexpected(ToolError::coded(
            ErrorCode::Corruption, fmt::format("{}: the integrity manifest's payload does not decode", name_)));
      decoded = std::move(*d);
    } else {
      decoded = stored;
    }
    // The manifest is decoded against the entries already read.
    auto manifest = decode_integrity_manifest(entry->file_id, decoded, layout_.entries);
    if (!manifest)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: the integrity manifest is damaged: {}", name_, manifest.error().description())));
    layout_.manifest = std::make_shared<const IntegrityManifest>(std::move(*manifest));
    // The hash is over the decoded bytes, not the stored ones.
    layout_.manifest_hash = integrity_hash(decoded);
    manifest_entry_ = *entry;
    manifest_stored_ = std::move(stored);
    return {};
  }

  std::shared_ptr<const KdrReader> reader_;
  // A reference to the reader's byte source.
  const ByteSource& bytes_;
  const HttpSource* http_;
  std::string name_;
  // head and length are set by open; tail, entries and manifest by check_target.
  SyncLayout layout_;
  // Read at open and reused as the start of tail.
  Bytes metadata_;
  // Entry of the payload held in manifest_stored_, set by read_manifest or adopt.
  std::optional<KdrEntry> manifest_entry_;
  Bytes manifest_stored_;
  // Set only by adopt, with map_stored_.
  std::optional<KdrEntry> map_entry_;
  Bytes map_stored_;
  // Bytes read from a local file, reported by traffic().
  uint64_t local_bytes_ = 0;
};

}  // namespace

ToolResult<std::unique_ptr<SyncSource>> archive_sync_source(std::shared_ptr<const KdrReader> reader,
                                                            const ByteSource& bytes, const HttpSource* http,
                                                            std::string name) {
  auto source = std::make_unique<ArchiveSyncSource>(std::move(reader), bytes, http, std::move(name));
  // open runs before the source is returned, so a header or metadata read failure yields only the
  // error.
  if (auto r = source->open(); !r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<SyncSource>(std::move(source));
}

}  // namespace kdr
