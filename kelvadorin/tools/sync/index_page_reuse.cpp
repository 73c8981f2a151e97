/*
 * Rebuilds a served archive's index, integrity manifest and index page map from a local archive,
 * reading from the source only what differs. The map lists a hash for each page of index records
 * and for each part within a page. Pages whose run of local records between the same keys
 * reproduces the listed hash are copied with their offsets rebased; for the other pages the parts
 * are compared, and unmatched parts have their records and manifest hashes read from the source.
 * Every computed layout and rebuilt artifact is checked; a mismatch returns an empty optional so
 * the caller reads the index whole, and only read failures return an error.
 */
#include "kelvadorin/tools/sync/index_page_reuse.hpp"

#include <algorithm>

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr {

namespace {

using Manifest = IndexedIntegrityManifest;
using Map = IndexPageMap;

// The sort key of an index record: namespace bytes, then file id.
struct Key {
  ResourceNamespace::Array ns{};
  uint32_t file_id = 0;
};

// Orders an entry before a key by integrity_key_less, for lower_bound over sorted entries.
bool entry_before(const KdrEntry& e, const Key& k) {
  return integrity_key_less(e.namespace_, e.file_id, k.ns, k.file_id);
}

// The local archive's index and the hashes its manifest lists, as the map counts them.
struct LocalIndex {
  std::vector<KdrEntry> entries;
  std::vector<uint64_t> hashes;

  // Positions [first, last) of the records from key `from` up to key `to` (the end without one).
  std::pair<size_t, size_t> range(const Key& from, const std::optional<Key>& to) const {
    // If `from` first falls at local position 40 and `to` at 72, the run is [40, 72), 32 records,
    // which try_local compares with the source's count.
    auto lower = [&](const Key& k) {
      return static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), k, entry_before) - entries.begin());
    };
    return {lower(from), to ? lower(*to) : entries.size()};
  }
};

std::optional<LocalIndex> read_local(const KdrReader& local) {
  auto manifest = local.integrity_manifest();
  // No manifest, or one that cannot be read, means no local hashes to compare, so no reuse.
  if (!manifest || !*manifest) return std::nullopt;
  LocalIndex index;
  index.entries.reserve(local.header().entry_count);
  auto it = local.entries();
  while (true) {
    auto e = it.next();
    // An entry that cannot be read also ends reuse; the entries are kept in the iterator's order,
    // which range's binary searches rely on being sorted by key.
    if (!e) return std::nullopt;
    if (!*e) break;
    index.entries.push_back(**e);
  }
  index.hashes = page_map_hashes(index.entries, (*manifest)->records);
  return index;
}

// The source's records and hashes as they are rebuilt.
struct Rebuild {
  std::vector<KdrEntry> entries;
  std::vector<uint64_t> hashes;        // as the map counts them
  std::vector<uint8_t> from_source;    // 1 where the record and hash are read from the source
};

}  // namespace

ToolResult<std::optional<ReusedIndex>> reuse_index_pages(const KdrHeader& header,
                                                         std::span<const KdrNamespaceIndexEntry> spans,
                                                         const SourceReads& source, const KdrReader& local) {
  const uint64_t count = header.entry_count;
  const uint64_t metadata_offset = header.index_offset - header.metadata_size;
  const uint64_t manifest_size = Manifest::size_for(count);
  const uint64_t map_size = Map::size_for(count);
  // At least two records are needed, and room before the metadata for header, map and manifest in
  // that order.
  if (count < 2 || metadata_offset < KDR_HEADER_SIZE + manifest_size + map_size) return std::nullopt;
  const uint64_t manifest_offset = metadata_offset - manifest_size;
  // Metadata at 996000 with manifest_size 80000 and map_size 5000 puts the manifest at 916000 and
  // the map at 911000.
  const uint64_t map_offset = manifest_offset - map_size;

  // The manifest's directory and footer, where the writer puts them: the
  // source's opening read them with the metadata.
  const uint64_t directory_size = manifest_size - Manifest::HASH_SIZE * count;
  Bytes directory(static_cast<size_t>(directory_size));
  if (auto r = source.at(directory, metadata_offset - directory_size); !r) return std::unexpected(std::move(r.error()));
  auto manifest_footer = Manifest::footer_from_bytes(
      ByteView(directory).subspan(directory.size() - Manifest::FOOTER_SIZE), manifest_size, count);
  // The footer must give the expected page size and the directory before it must match that
  // footer.
  if (!manifest_footer || manifest_footer->page_records != Manifest::PAGE_RECORDS ||
      !Manifest::directory_matches(*manifest_footer,
                                   ByteView(directory).first(directory.size() - Manifest::FOOTER_SIZE)))
    return std::nullopt;

  // The map's page records and footer: its last bytes.
  Map::Footer shape{.entry_count = static_cast<uint32_t>(count)};
  const uint64_t pages_size = shape.size() - shape.pages_offset();
  std::vector<ByteRange> wanted{{map_offset + shape.pages_offset(), pages_size}};
  auto got = source.ranges(wanted);
  if (!got) return std::unexpected(std::move(got.error()));
  const Bytes map_tail = std::move(got->front());
  auto footer = Map::footer_from_bytes(ByteView(map_tail).subspan(map_tail.size() - Map::FOOTER_SIZE), map_size, count);
  // The footer read must agree with the expected page and part sizes, and the page records with
  // the footer.
  if (!footer || footer->page_records != shape.page_records || footer->part_records != shape.part_records ||
      !Map::pages_match(*footer, ByteView(map_tail).first(map_tail.size() - Map::FOOTER_SIZE)))
    return std::nullopt;
  // One record per page, in order, RECORD_SIZE bytes apart.
  std::vector<Map::Record> pages;
  for (uint64_t p = 0; p < footer->page_count(); ++p)
    pages.push_back(*Map::Record::from_bytes(ByteView(map_tail).subspan(Map::RECORD_SIZE * p, Map::RECORD_SIZE)));

  auto local_index = read_local(local);
  if (!local_index) return std::nullopt;
  const LocalIndex& mine = *local_index;

  // The namespace of the source's index record at a position.
  auto namespace_at = [&](uint64_t position) {
    // spans are in start_index order, so the span holding a position is the last one starting at
    // or before it: spans starting at 0 and 10 give position 3 the first and 12 the second. A
    // position before every span gets a default-constructed namespace.
    auto it = std::upper_bound(spans.begin(), spans.end(), position,
                               [](uint64_t pos, const KdrNamespaceIndexEntry& s) { return pos < s.start_index; });
    return it == spans.begin() ? ResourceNamespace::Array{} : std::prev(it)->namespace_;
  };
  // R records per page, S records per part, per_page part slots per page in the map.
  const uint64_t R = footer->page_records;
  const uint64_t S = footer->part_records;
  const uint64_t per_page = footer->parts_per_page();

  Rebuild built;
  built.entries.resize(static_cast<size_t>(count));
  built.hashes.assign(static_cast<size_t>(count), 0);
  built.from_source.assign(static_cast<size_t>(count), 0);
  // Takes the local records of a run the map says are the source's, moved to the source's base.
  auto try_local = [&](uint64_t first, uint64_t n, const Key& from, const std::optional<Key>& to,
                       const Map::Record& listed, bool whole_page) {
    // The local run between the two keys must hold exactly n records and hash to the listed
    // record's hash; a whole page is hashed with page_record over S-record parts, a part with
    // part_record.
    const auto [a, b] = mine.range(from, to);
    if (b - a != n) return false;
    const std::span<const KdrEntry> records(mine.entries.data() + a, n);
    const std::span<const uint64_t> hashes(mine.hashes.data() + a, n);
    const Map::Record here =
        whole_page ? Map::page_record(records, hashes, static_cast<uint32_t>(S)) : Map::part_record(records, hashes);
    if (here.hash != listed.hash) return false;
    for (uint64_t i = 0; i < n; ++i) {
      KdrEntry e = records[i];
      // Offsets move from the local base to the listed one: local base 4096, listed base 10240 and
      // offset 5000 give 11144.
      e.offset = e.offset - here.base + listed.base;
      built.entries[first + i] = e;
      built.hashes[first + i] = hashes[i];
    }
    return true;
  };
  auto key_of = [&](uint64_t position, uint32_t file_id) { return Key{namespace_at(position), file_id}; };

  std::vector<uint64_t> differing;
  for (uint64_t p = 0; p < pages.size(); ++p) {
    // Page p starts at p*R and the last page is shorter: with R 256 and count 600 the pages hold
    // 256, 256 and 88 records. A page ends at the key of the next page's first record; the last
    // runs to the local index's end.
    const uint64_t first = p * R;
    const uint64_t n = std::min(R, count - first);
    std::optional<Key> next;
    if (p + 1 < pages.size()) next = key_of(first + n, pages[p + 1].first_file_id);
    if (!try_local(first, n, key_of(first, pages[p].first_file_id), next, pages[p], true)) differing.push_back(p);
  }

  // The part records of the pages that differ, checked against their page.
  std::vector<ByteRange> part_ranges;
  for (const uint64_t p : differing) {
    // Parts per page round up: 88 records with S 32 make 3. Part records for page p start
    // p*per_page record slots into the map.
    const uint64_t parts_here = (std::min(R, count - p * R) + S - 1) / S;
    part_ranges.push_back({map_offset + Map::RECORD_SIZE * p * per_page, Map::RECORD_SIZE * parts_here});
  }
  std::vector<ByteRange> reads;  // index records and their hashes, in pairs
  std::vector<std::pair<uint64_t, uint64_t>> read_runs;  // first position and count of each pair
  if (!part_ranges.empty()) {
    auto parts_got = source.ranges(part_ranges);
    if (!parts_got) return std::unexpected(std::move(parts_got.error()));
    for (size_t d = 0; d < differing.size(); ++d) {
      const uint64_t p = differing[d];
      const Bytes& bytes = (*parts_got)[d];
      std::vector<Map::Record> parts;
      for (size_t at = 0; at + Map::RECORD_SIZE <= bytes.size(); at += Map::RECORD_SIZE)
        parts.push_back(*Map::Record::from_bytes(ByteView(bytes).subspan(at, Map::RECORD_SIZE)));
      const Map::Record whole = Map::page_record(parts);
      // The parts read must recompute the listed page record, else the map is not trusted and
      // reuse stops.
      if (parts.empty() || whole != pages[p]) return std::nullopt;
      const uint64_t page_end = std::min(count, (p + 1) * R);
      for (size_t j = 0; j < parts.size(); ++j) {
        // Part j of page p starts at p*R + j*S; its run ends at the next part's key, else the next
        // page's, else the local end.
        const uint64_t first = p * R + j * S;
        const uint64_t n = std::min(S, page_end - first);
        std::optional<Key> next;
        if (j + 1 < parts.size()) next = key_of(first + n, parts[j + 1].first_file_id);
        else if (p + 1 < pages.size()) next = key_of(first + n, pages[p + 1].first_file_id);
        if (try_local(first, n, key_of(first, parts[j].first_file_id), next, parts[j], false)) continue;
        // An unmatched part queues two ranges: its index records, and its hashes at the same
        // positions in the manifest's hash array.
        std::fill_n(built.from_source.begin() + static_cast<ptrdiff_t>(first), n, uint8_t{1});
        reads.push_back({header.index_offset + KDR_ENTRY_SIZE * first, KDR_ENTRY_SIZE * n});
        reads.push_back({manifest_offset + Manifest::HASH_SIZE * first, Manifest::HASH_SIZE * n});
        read_runs.push_back({first, n});
      }
    }
  }
  // The hash the manifest lists for the map itself is the source's alone:
  // read with the rest when the map's record is one taken locally.
  const auto core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
  std::optional<uint64_t> map_slot;
  // Only the core span is searched, bounded by count; the last matching locally taken record gives
  // the map's slot.
  for (const KdrNamespaceIndexEntry& span : spans) {
    if (span.namespace_ != core) continue;
    for (uint64_t i = span.start_index; i < uint64_t{span.start_index} + span.entry_count && i < count; ++i)
      if (!built.from_source[i] && Map::is_own_key(built.entries[i].namespace_, built.entries[i].file_id))
        map_slot = i;
  }
  if (map_slot) reads.push_back({manifest_offset + Manifest::HASH_SIZE * *map_slot, Manifest::HASH_SIZE});
  std::optional<uint64_t> map_listed_hash;
  if (!reads.empty()) {
    // All queued ranges go in one call and come back as asked: run k's records at 2k, its hashes
    // at 2k+1, and the map slot's hash, if asked, last.
    auto read = source.ranges(reads);
    if (!read) return std::unexpected(std::move(read.error()));
    for (size_t k = 0; k < read_runs.size(); ++k) {
      const auto [first, n] = read_runs[k];
      ByteCursor records((*read)[2 * k]);
      ByteCursor hashes((*read)[2 * k + 1]);
      for (uint64_t i = 0; i < n; ++i) {
        auto e = KdrEntry::read(records);
        auto h = hashes.read<uint64_t>();
        if (!e || !h) return std::nullopt;
        built.entries[first + i] = *e;
        // The map counts the entries written with the manifest as listing nothing.
        built.hashes[first + i] = is_written_with_integrity(e->namespace_label(), e->file_id) ? 0 : *h;
        // When the map's record came from the source, its listed hash is taken here.
        if (Map::is_own_key(e->namespace_, e->file_id)) map_listed_hash = *h;
      }
    }
    if (map_slot) map_listed_hash = load_le<uint64_t>((*read).back().data());
  }

  // What was rebuilt is checked before anything is taken from it.
  for (uint64_t i = 1; i < count; ++i)
    if (!integrity_key_less(built.entries[i - 1].namespace_, built.entries[i - 1].file_id, built.entries[i].namespace_,
                            built.entries[i].file_id))
      return std::nullopt;
  // Finds a core-namespace record by id in the sorted rebuilt entries; null when absent.
  auto find = [&](uint32_t file_id) -> const KdrEntry* {
    auto it = std::lower_bound(built.entries.begin(), built.entries.end(), Key{core, file_id}, entry_before);
    return it != built.entries.end() && it->namespace_ == core && it->file_id == file_id ? &*it : nullptr;
  };
  const KdrEntry* map_entry = find(Map::FILE_ID);
  const KdrEntry* manifest_entry = find(Manifest::FILE_ID);
  // A record is placed when its type and offset are those computed above and it is stored
  // uncompressed at exactly the expected size.
  auto placed = [](const KdrEntry* e, uint32_t type_id, uint64_t offset, uint64_t size) {
    return e && e->type_id == type_id && e->offset == offset && e->size == size && e->comp_size == size &&
           !(e->flags & FLAG_ZSTD);
  };
  // Both records must sit where the layout computed them, and the map's listed hash must be known.
  if (!map_listed_hash || !placed(map_entry, Map::TYPE_ID, map_offset, map_size) ||
      !placed(manifest_entry, Manifest::TYPE_ID, manifest_offset, manifest_size))
    return std::nullopt;

  ReusedIndex out;
  {
    // One u64 per record in index order, the map's slot holding its listed hash, then the source's
    // own directory bytes.
    ByteWriter manifest(static_cast<size_t>(manifest_size));
    for (uint64_t i = 0; i < count; ++i)
      manifest.u64(&built.entries[i] == map_entry ? *map_listed_hash : built.hashes[i]);
    manifest.bytes(directory);
    out.manifest = manifest.take();
  }
  // The rebuilt manifest is decoded against the entries; failure means no reuse.
  auto records = Manifest::to_records(out.manifest, built.entries);
  if (!records) return std::nullopt;
  out.records = std::move(*records);
  out.map = Map::build(built.entries, built.hashes);
  // The rebuilt map must have the expected size, hash to the manifest's listed value and end with
  // exactly the bytes read from the source, which checks every record taken locally.
  if (out.map.size() != map_size || integrity_hash(out.map) != *map_listed_hash ||
      !std::equal(map_tail.begin(), map_tail.end(), out.map.end() - static_cast<ptrdiff_t>(map_tail.size())))
    return std::nullopt;
  out.map_entry = *map_entry;
  out.manifest_entry = *manifest_entry;
  // The index bytes are the entries re-encoded in order.
  out.index.reserve(static_cast<size_t>(KDR_ENTRY_SIZE * count));
  for (const KdrEntry& e : built.entries) {
    const auto bytes = encode_entry(e);
    out.index.insert(out.index.end(), bytes.begin(), bytes.end());
  }
  // The count of all parts, and of the parts read from the source.
  out.parts = footer->part_count();
  out.parts_read = read_runs.size();
  out.entries = std::move(built.entries);
  return out;
}

}  // namespace kdr
