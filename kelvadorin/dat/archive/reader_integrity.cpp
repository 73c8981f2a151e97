// KdrReader's side of the integrity manifests: the first form decoded whole
// once, the index-order form read one page of hashes at a time.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

namespace {

DatError corrupt(std::string description) { return DatError::corruption(std::move(description)); }

bool read_failed(const DatError& e) { return e.is<DatError::Io>() || e.is<DatError::PathError>(); }

using Indexed = IndexedIntegrityManifest;

}  // namespace

struct KdrReader::IndexedManifest {
  KdrEntry entry;
  Indexed::Footer footer;
  // Pages whose directory record has been found to match the index.
  std::unique_ptr<std::atomic<bool>[]> vouched;
};

struct KdrReader::PageDirectory {
  uint64_t page_records = 0;
  uint64_t manifest_offset = 0;  // where the manifest must start for this directory to be its own
  Bytes records;                 // PAGE_RECORD_SIZE bytes a page, as stored
  // The index page that holds the manifest's own record, by the directory;
  // nullopt when the archive has no core namespace.
  std::optional<uint64_t> manifest_page;
  uint32_t first_id(uint64_t page) const {
    return load_le<uint32_t>(records.data() + Indexed::PAGE_RECORD_SIZE * page);
  }
  ByteView record(uint64_t page) const {
    return ByteView(records).subspan(static_cast<size_t>(Indexed::PAGE_RECORD_SIZE * page), Indexed::PAGE_RECORD_SIZE);
  }
};

// Each form once decoded or checked, or why it cannot be; a failed read is
// not kept, so the next ask tries again.
struct KdrReader::ManifestMemo {
  // The directory, looked for once; its own lock, since looking up the
  // manifest's entry (under `mutex`) uses it.
  std::mutex directory_mutex;
  std::atomic<bool> directory_tried{false};
  std::unique_ptr<PageDirectory> directory;
  std::mutex mutex;
  bool known = false;
  Result<std::shared_ptr<const IntegrityManifest>> value;
  std::atomic<bool> indexed_known{false};  // read without the lock to shape a hint only
  Result<std::unique_ptr<IndexedManifest>> indexed;
};

std::shared_ptr<KdrReader::ManifestMemo> KdrReader::new_manifest_memo() { return std::make_shared<ManifestMemo>(); }

Status KdrReader::read_index_bytes(uint64_t first, uint64_t count, std::span<std::byte> out) const {
  return FileExtPolyfill::read_exact_at_compat(*source_, out.first(static_cast<size_t>(KDR_ENTRY_SIZE * count)),
                                               header_.index_offset + KDR_ENTRY_SIZE * first);
}

Result<const KdrReader::IndexedManifest*> KdrReader::indexed_manifest() const {
  std::lock_guard lock(manifest_memo_->mutex);
  if (manifest_memo_->indexed_known) {
    if (!manifest_memo_->indexed) return std::unexpected(manifest_memo_->indexed.error());
    return manifest_memo_->indexed->get();
  }
  auto entry = find_entry_in_namespace(CORE_NAMESPACE, Indexed::FILE_ID);
  Result<std::unique_ptr<IndexedManifest>> value;
  auto broken = [](std::string why) { return corrupt("the integrity manifest cannot be read: " + why); };
  if (!entry) {
    if (!entry.error().is<DatError::NotFound>()) return std::unexpected(std::move(entry.error()));
    value = nullptr;
  } else if (entry->type_id != Indexed::TYPE_ID) {
    value = std::unexpected(corrupt(fmt::format("the integrity manifest is stored under type id 0x{:08X}, not 0x{:08X}",
                                                entry->type_id, Indexed::TYPE_ID)));
  } else if (entry->flags & FLAG_ZSTD || entry->comp_size != entry->size) {
    // Addressed by offset, so never compressed.
    value = std::unexpected(broken("it is stored compressed"));
  } else if (auto range = check_entry_range(*entry); !range) {
    value = std::unexpected(broken(range.error().display()));
  } else if (entry->size < Indexed::FOOTER_SIZE) {
    value = std::unexpected(broken(fmt::format("it is {} bytes, shorter than its footer", entry->size)));
  } else {
    std::array<std::byte, Indexed::FOOTER_SIZE> raw{};
    if (auto read = FileExtPolyfill::read_exact_at_compat(*source_, raw, entry->offset + entry->size - raw.size());
        !read)
      return std::unexpected(DatError(read.error()));
    if (auto footer = Indexed::footer_from_bytes(raw, entry->size, header_.entry_count); !footer) {
      value = std::unexpected(broken(footer.error().description()));
    } else {
      auto m = std::make_unique<IndexedManifest>();
      m->entry = *entry;
      m->footer = *footer;
      // One flag per page of at most 256 entries: bounded by the index the open checked.
      m->vouched = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(footer->page_count()));
      value = std::move(m);
    }
  }
  manifest_memo_->indexed = std::move(value);
  manifest_memo_->indexed_known.store(true, std::memory_order_release);
  if (!manifest_memo_->indexed) return std::unexpected(manifest_memo_->indexed.error());
  return manifest_memo_->indexed->get();
}

namespace {

// Index records as stored, decoded.
Result<std::vector<KdrEntry>> decode_records(ByteView raw) {
  std::vector<KdrEntry> out(raw.size() / KDR_ENTRY_SIZE);
  ByteCursor c(raw);
  for (KdrEntry& e : out) {
    KDR_ASSIGN_OR_RETURN(e, decode<KdrEntry>(c));
  }
  return out;
}

}  // namespace

const KdrReader::PageDirectory* KdrReader::page_directory() const {
  ManifestMemo& memo = *manifest_memo_;
  if (memo.directory_tried.load(std::memory_order_acquire)) return memo.directory.get();
  std::lock_guard lock(memo.directory_mutex);
  if (memo.directory_tried.load(std::memory_order_relaxed)) return memo.directory.get();
  memo.directory = [&]() -> std::unique_ptr<PageDirectory> {
    // What lies just before the metadata is a footer only if it says so,
    // counts this archive's entries, and its directory hashes as it says.
    // Anything else, read failures included, leaves lookups to the index.
    const uint64_t metadata_offset = header_.index_offset - header_.metadata_size;
    if (metadata_offset < KDR_HEADER_SIZE + Indexed::FOOTER_SIZE) return nullptr;
    std::array<std::byte, Indexed::FOOTER_SIZE> raw{};
    if (!FileExtPolyfill::read_exact_at_compat(*source_, raw, metadata_offset - raw.size())) return nullptr;
    const uint32_t page_records = load_le<uint32_t>(raw.data() + 16);
    if (page_records != INDEX_PAGE_RECORDS) return nullptr;
    const uint64_t size = Indexed::size_for(header_.entry_count, page_records);
    if (size > metadata_offset - KDR_HEADER_SIZE) return nullptr;
    auto footer = Indexed::footer_from_bytes(raw, size, header_.entry_count);
    if (!footer) return nullptr;
    auto d = std::make_unique<PageDirectory>();
    d->page_records = page_records;
    d->manifest_offset = metadata_offset - size;
    d->records.resize(static_cast<size_t>(Indexed::PAGE_RECORD_SIZE * footer->page_count()));
    if (!FileExtPolyfill::read_exact_at_compat(*source_, d->records, d->manifest_offset + footer->directory_offset()))
      return nullptr;
    if (!Indexed::directory_matches(*footer, d->records)) return nullptr;
    const auto core = ResourceNamespace::create(CORE_NAMESPACE)->bytes();
    auto it = std::lower_bound(spans_.begin(), spans_.end(), core, [](const KdrNamespaceIndexEntry& s, const auto& want) {
      return std::memcmp(s.namespace_.data(), want.data(), want.size()) < 0;
    });
    if (it != spans_.end() && it->namespace_ == core && it->entry_count > 0)
      d->manifest_page = it->entry_count > page_records
                             ? directory_page(*d, *it, Indexed::FILE_ID)
                             : (uint64_t{it->start_index} + it->entry_count / 2) / page_records;
    return d;
  }();
  memo.directory_tried.store(true, std::memory_order_release);
  return memo.directory.get();
}

uint64_t KdrReader::directory_page(const PageDirectory& d, const KdrNamespaceIndexEntry& span, uint32_t file_id) {
  const uint64_t begin = span.start_index;
  const uint64_t last = begin + span.entry_count - 1;
  const uint64_t first_page = begin / d.page_records;
  // Pages that begin inside the run; the first page may begin in the run before.
  uint64_t lo = begin % d.page_records == 0 ? first_page : first_page + 1;
  uint64_t hi = last / d.page_records + 1;  // exclusive
  uint64_t page = first_page;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (d.first_id(mid) <= file_id) {
      page = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return page;
}

std::optional<KdrEntry> KdrReader::find_in_directory_page(const PageDirectory& d, const KdrNamespaceIndexEntry& span,
                                                          uint32_t file_id, uint32_t* position) const {
  const uint64_t page = directory_page(d, span, file_id);
  const uint64_t first = page * d.page_records;
  const uint64_t count = std::min<uint64_t>(d.page_records, header_.entry_count - first);
  // What a checked read of the entry reads next, asked for together: the
  // page, its hashes, and the page holding the manifest's own record
  // until the manifest has been found.
  std::array<ByteRange, 3> next{ByteRange{header_.index_offset + KDR_ENTRY_SIZE * first, KDR_ENTRY_SIZE * count},
                                ByteRange{d.manifest_offset + Indexed::HASH_SIZE * first, Indexed::HASH_SIZE * count},
                                ByteRange{}};
  size_t asked = 2;
  if (d.manifest_page && *d.manifest_page != page && !manifest_memo_->indexed_known.load(std::memory_order_acquire)) {
    const uint64_t manifest_first = *d.manifest_page * d.page_records;
    next[asked++] = ByteRange{header_.index_offset + KDR_ENTRY_SIZE * manifest_first,
                              KDR_ENTRY_SIZE * std::min<uint64_t>(d.page_records, header_.entry_count - manifest_first)};
  }
  source_->will_read_together(std::span(next.data(), asked));
  const IndexPage* held = index_page(page);
  if (!held) return std::nullopt;
  const uint64_t begin = std::max<uint64_t>(first, span.start_index);
  const uint64_t end = std::min<uint64_t>(first + count, uint64_t{span.start_index} + span.entry_count);
  const auto ids_begin = held->ids.begin() + static_cast<ptrdiff_t>(begin - first);
  const auto ids_end = held->ids.begin() + static_cast<ptrdiff_t>(end - first);
  const auto found = std::lower_bound(ids_begin, ids_end, file_id);
  if (found == ids_end || *found != file_id) return std::nullopt;
  const size_t at = static_cast<size_t>(found - held->ids.begin());
  ByteCursor c(ByteView(held->records.data() + KDR_ENTRY_SIZE * at, KDR_ENTRY_SIZE));
  auto e = decode<KdrEntry>(c);
  if (!e) return std::nullopt;
  if (position) *position = static_cast<uint32_t>(first + at);
  return *e;
}

Result<std::optional<uint64_t>> KdrReader::listed_integrity_hash(const KdrEntry& entry) const {
  if (is_any_integrity_manifest_key(entry.namespace_, entry.file_id)) return std::optional<uint64_t>{};
  KDR_ASSIGN_OR_RETURN(const IndexedManifest* m, indexed_manifest());
  if (!m) {
    KDR_ASSIGN_OR_RETURN(auto whole, integrity_manifest());
    if (!whole) return std::optional<uint64_t>{};
    const IntegrityRecord* r = whole->find(entry.namespace_, entry.file_id);
    return r ? std::optional<uint64_t>(r->hash) : std::nullopt;
  }
  uint32_t position = 0;
  KDR_TRY(find_entry(entry.namespace_label(), entry.file_id, &position));
  const uint64_t per_page = m->footer.page_records;
  const uint64_t page = position / per_page;
  const uint64_t first = page * per_page;
  const uint64_t count = std::min<uint64_t>(per_page, header_.entry_count - first);
  // The page's hashes, read together: the one asked for is checked with its neighbours.
  Bytes hashes(static_cast<size_t>(Indexed::HASH_SIZE * count));
  KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, hashes, m->entry.offset + Indexed::HASH_SIZE * first));
  std::array<std::byte, Indexed::PAGE_RECORD_SIZE> raw_listed{};
  if (const PageDirectory* d = page_directory();
      d && d->manifest_offset == m->entry.offset && d->page_records == m->footer.page_records) {
    std::ranges::copy(d->record(page), raw_listed.begin());
  } else {
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(
        *source_, raw_listed, m->entry.offset + m->footer.directory_offset() + Indexed::PAGE_RECORD_SIZE * page));
  }
  KDR_ASSIGN_OR_RETURN(Indexed::PageRecord listed, Indexed::PageRecord::from_bytes(raw_listed));
  if (auto problem = Indexed::hashes_problem(listed, page, first, hashes)) return std::unexpected(corrupt(std::move(*problem)));
  if (!m->vouched[page].load(std::memory_order_acquire)) {
    Bytes raw(static_cast<size_t>(KDR_ENTRY_SIZE * count));
    KDR_TRY(read_index_bytes(first, count, raw));
    KDR_ASSIGN_OR_RETURN(std::vector<KdrEntry> records, decode_records(raw));
    if (auto problem = Indexed::page_problem(listed, page, first, records, hashes))
      return std::unexpected(corrupt(std::move(*problem)));
    m->vouched[page].store(true, std::memory_order_release);
  }
  return load_le<uint64_t>(hashes.data() + Indexed::HASH_SIZE * (position - first));
}

Result<std::shared_ptr<const IntegrityManifest>> KdrReader::integrity_manifest() const {
  {
    KDR_ASSIGN_OR_RETURN(const IndexedManifest* m, indexed_manifest());
    if (m) return whole_indexed_manifest(*m);
  }
  std::lock_guard lock(manifest_memo_->mutex);
  if (manifest_memo_->known) return manifest_memo_->value;
  auto entry = find_entry_in_namespace(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
  Result<std::shared_ptr<const IntegrityManifest>> value;
  if (!entry) {
    if (!entry.error().is<DatError::NotFound>()) return std::unexpected(std::move(entry.error()));
    value = nullptr;
  } else if (entry->type_id != IntegrityManifest::TYPE_ID) {
    // Some other record under the manifest's key: trusted as the manifest,
    // it would vouch for bytes nobody hashed.
    value = std::unexpected(corrupt(fmt::format("the integrity manifest is stored under type id 0x{:08X}, not 0x{:08X}",
                                                entry->type_id, IntegrityManifest::TYPE_ID)));
  } else {
    auto bytes = get_record_for_model(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
    if (!bytes) {
      // A read that failed may succeed later; bytes that do not decode will not.
      if (read_failed(bytes.error())) return std::unexpected(std::move(bytes.error()));
      value = std::unexpected(corrupt("the integrity manifest cannot be read: " + bytes.error().display()));
    } else if (auto manifest = IntegrityManifest::from_bytes(*bytes); !manifest) {
      value = std::unexpected(corrupt("the integrity manifest cannot be read: " + manifest.error().description()));
    } else {
      value = std::make_shared<const IntegrityManifest>(std::move(*manifest));
    }
  }
  manifest_memo_->value = value;
  manifest_memo_->known = true;
  return value;
}

// Reads the index-order manifest page by page beside the index, every page
// checked against the directory and the directory against its footer;
// gathers the records into `out` when given one.
Status KdrReader::walk_indexed_manifest(const IndexedManifest& m, IntegrityManifest* out) const {
  const Indexed::Footer& f = m.footer;
  Bytes directory(static_cast<size_t>(Indexed::PAGE_RECORD_SIZE * f.page_count()));
  KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, directory, m.entry.offset + f.directory_offset()));
  if (!Indexed::directory_matches(f, directory))
    return std::unexpected(corrupt("the integrity manifest is damaged: its directory does not hash as its footer says"));
  if (out) {
    try {
      out->records.reserve(header_.entry_count);
    } catch (const std::bad_alloc&) {
      return std::unexpected(DatError(IoError::from_errno(ENOMEM)));
    }
  }
  Bytes raw;
  Bytes hashes;
  for (uint64_t page = 0; page < f.page_count(); ++page) {
    const uint64_t first = page * f.page_records;
    const uint64_t count = std::min<uint64_t>(f.page_records, header_.entry_count - first);
    raw.resize(static_cast<size_t>(KDR_ENTRY_SIZE * count));
    hashes.resize(static_cast<size_t>(Indexed::HASH_SIZE * count));
    KDR_TRY(read_index_bytes(first, count, raw));
    KDR_ASSIGN_OR_RETURN(std::vector<KdrEntry> records, decode_records(raw));
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, hashes, m.entry.offset + Indexed::HASH_SIZE * first));
    KDR_ASSIGN_OR_RETURN(
        Indexed::PageRecord listed,
        Indexed::PageRecord::from_bytes(ByteView(directory).subspan(
            static_cast<size_t>(Indexed::PAGE_RECORD_SIZE * page), Indexed::PAGE_RECORD_SIZE)));
    if (auto problem = Indexed::page_problem(listed, page, first, records, hashes))
      return std::unexpected(corrupt(std::move(*problem)));
    for (uint64_t i = 0; out && i < count; ++i) {
      const KdrEntry& e = records[i];
      if (is_any_integrity_manifest_key(e.namespace_, e.file_id)) continue;
      // Sorted and distinct as the index is; a disordered index is verify's to report.
      out->records.push_back({e.namespace_, e.file_id, e.type_id, e.size,
                              load_le<uint64_t>(hashes.data() + Indexed::HASH_SIZE * i)});
    }
    m.vouched[page].store(true, std::memory_order_release);
  }
  return {};
}

// The index-order manifest as records, for the tools that go through every
// entry anyway (verify, diff, sync, shards). Kept like the first form's.
Result<std::shared_ptr<const IntegrityManifest>> KdrReader::whole_indexed_manifest(const IndexedManifest& m) const {
  std::lock_guard lock(manifest_memo_->mutex);
  if (manifest_memo_->known) return manifest_memo_->value;
  auto out = std::make_shared<IntegrityManifest>();
  if (auto walked = walk_indexed_manifest(m, out.get()); !walked) {
    if (read_failed(walked.error())) return std::unexpected(std::move(walked.error()));
    manifest_memo_->value = std::unexpected(std::move(walked.error()));
  } else {
    manifest_memo_->value = std::shared_ptr<const IntegrityManifest>(std::move(out));
  }
  manifest_memo_->known = true;
  return manifest_memo_->value;
}

Status KdrReader::check_integrity_manifest() const {
  KDR_ASSIGN_OR_RETURN(const IndexedManifest* m, indexed_manifest());
  if (m) return walk_indexed_manifest(*m, nullptr);
  KDR_TRY(integrity_manifest());
  return {};
}

}  // namespace kdr
