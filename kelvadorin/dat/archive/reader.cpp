#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/internal/record.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace kdr {

namespace {

constexpr uint64_t kIterChunkRecords = 4096;
// The first read of the namespace metadata: room for 1600 namespaces.
constexpr uint32_t kMetadataFirstRead = 64 * 1024;

DatError corrupt(std::string description) { return DatError::corruption(std::move(description)); }

// Validates the namespace metadata block; see the open checks below.
Result<std::vector<KdrNamespaceIndexEntry>> read_namespace_spans(const ByteSource& source, uint64_t metadata_offset,
                                                                 uint32_t metadata_size, uint32_t entry_count) {
  std::vector<KdrNamespaceIndexEntry> spans;
  if (metadata_size == 0) return spans;
  // A block of every real archive's size comes in one read, count included;
  // a larger one is read whole only once its count agrees with its size, so
  // a header that merely claims gigabytes of metadata costs one small read.
  Bytes block(std::min(metadata_size, kMetadataFirstRead));
  KDR_TRY(FileExtPolyfill::read_exact_at_compat(source, block, metadata_offset));
  ByteCursor head(block);
  KDR_ASSIGN_OR_RETURN(uint32_t count, head.read<uint32_t>());
  uint64_t required = 4 + KDR_NAMESPACE_ENTRY_SIZE * uint64_t{count};
  if (required != metadata_size)
    return std::unexpected(corrupt(fmt::format(
        "KDR metadata size mismatch: header says {}, metadata contents require {}", metadata_size, required)));
  if (const size_t first = block.size(); first < metadata_size) {
    block.resize(metadata_size);
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(source, std::span<std::byte>(block).subspan(first),
                                                  metadata_offset + first));
  }
  ByteCursor c(block, sizeof(uint32_t));
  spans.reserve(count);
  uint32_t expected = 0;
  for (uint32_t i = 0; i < count; ++i) {
    KDR_ASSIGN_OR_RETURN(KdrNamespaceIndexEntry e, decode<KdrNamespaceIndexEntry>(c));
    KDR_TRY(ResourceNamespace::from_bytes(e.namespace_));
    if (!spans.empty() && std::memcmp(spans.back().namespace_.data(), e.namespace_.data(), 32) >= 0)
      return std::unexpected(corrupt("KDR namespace metadata is not strictly sorted"));
    if (e.start_index != expected)
      return std::unexpected(corrupt(fmt::format(
          "KDR namespace metadata is not contiguous: expected start {}, found {}", expected, e.start_index)));
    uint32_t end = 0;
    if (__builtin_add_overflow(e.start_index, e.entry_count, &end))
      return std::unexpected(corrupt("KDR namespace span overflow"));
    if (end > entry_count)
      return std::unexpected(
          corrupt(fmt::format("KDR namespace span exceeds total entry count ({} > {})", end, entry_count)));
    spans.push_back(e);
    expected = end;
  }
  if (expected != entry_count)
    return std::unexpected(corrupt(
        fmt::format("KDR namespace metadata covered {} entries but header declares {}", expected, entry_count)));
  return spans;
}

}  // namespace

Result<KdrReader> KdrReader::open(const std::filesystem::path& path) {
  auto source = open_file_for_reading(path);
  if (!source) return std::unexpected(DatError(DatError::PathError{path, source.error()}));
  return from_source(std::move(*source));
}

Result<KdrReader> KdrReader::from_source(std::unique_ptr<ByteSource> source) {
  std::array<std::byte, KDR_HEADER_SIZE> raw{};
  KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source, raw, 0));
  ByteCursor c(raw);
  KDR_ASSIGN_OR_RETURN(KdrHeader h, decode<KdrHeader>(c));
  if (h.magic != KDR_MAGIC) return std::unexpected(DatError(DatError::InvalidMagic{"KDR"}));
  if (h.version != KDR_VERSION) return std::unexpected(DatError(DatError::UnsupportedVersion{h.version}));
  KDR_ASSIGN_OR_RETURN(uint64_t file_length, FileExtPolyfill::len_compat(*source));

  uint32_t index_size = 0;
  if (__builtin_mul_overflow(h.entry_count, static_cast<uint32_t>(KDR_ENTRY_SIZE), &index_size))
    return std::unexpected(corrupt("KDR index size overflow"));
  uint64_t index_end = 0;
  if (__builtin_add_overflow(h.index_offset, uint64_t{index_size}, &index_end))
    return std::unexpected(corrupt("KDR index range overflow"));
  if (index_end > file_length)
    return std::unexpected(
        corrupt(fmt::format("KDR index extends beyond file size ({} > {})", index_end, file_length)));
  if (h.metadata_size > h.index_offset) return std::unexpected(corrupt("KDR metadata offset underflow"));
  uint64_t metadata_offset = h.index_offset - h.metadata_size;
  if (metadata_offset < KDR_HEADER_SIZE)
    return std::unexpected(corrupt(fmt::format("KDR metadata offset {} is within header area", metadata_offset)));
  if (h.entry_count != 0 && h.metadata_size == 0)
    return std::unexpected(corrupt("KDR v2 archives with entries must include namespace metadata"));
  // What is read next: the metadata, and the index when it is worth reading
  // whole, else its first page (where the core namespace, and with it the
  // manifest's own record, lies). A source that then holds the index answers
  // lookups itself.
  const uint64_t hinted_end =
      index_end - metadata_offset <= source->speculative_read_limit()
          ? index_end
          : std::min(index_end, h.index_offset + uint64_t{KDR_ENTRY_SIZE} * INDEX_PAGE_RECORDS);
  // The index-order manifest's directory and footer, where the writer puts
  // them, come in the same read: a lookup then names its one index page.
  const uint64_t directory_room =
      std::min(metadata_offset - KDR_HEADER_SIZE,
               IndexedIntegrityManifest::size_for(h.entry_count) - IndexedIntegrityManifest::HASH_SIZE * h.entry_count);
  const bool index_in_source =
      source->will_read(metadata_offset - directory_room, hinted_end) && hinted_end == index_end;
  KDR_ASSIGN_OR_RETURN(auto spans, read_namespace_spans(*source, metadata_offset, h.metadata_size, h.entry_count));

  KdrReader reader;
  reader.header_ = h;
  reader.spans_ = std::move(spans);
  reader.file_length_ = file_length;
  reader.source_ = std::move(source);
  reader.index_in_source_ = index_in_source;
  reader.index_cache_ =
      std::make_shared<IndexCache>((uint64_t{h.entry_count} + INDEX_PAGE_RECORDS - 1) / INDEX_PAGE_RECORDS);
  reader.manifest_memo_ = new_manifest_memo();
  return reader;
}

namespace {

// The index pages every reader of the process keeps, together: one budget,
// so that a process holding many archives (a server, a tool comparing two)
// keeps at most INDEX_CACHE_BYTES of pages whatever their sizes.
std::atomic<uint64_t> process_index_pages_bytes{0};

// Takes `size` bytes of the budget, or says there is not room.
bool reserve_index_page(uint64_t size) {
  uint64_t held = process_index_pages_bytes.load(std::memory_order_relaxed);
  do {
    if (held > KdrReader::INDEX_CACHE_BYTES || size > KdrReader::INDEX_CACHE_BYTES - held) return false;
  } while (!process_index_pages_bytes.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  return true;
}

}  // namespace

uint64_t KdrReader::index_pages_held_in_process() {
  return process_index_pages_bytes.load(std::memory_order_relaxed);
}

// Lazily read index pages. A page is published once, complete, through its
// atomic pointer; loaders take the mutex, readers don't.
struct KdrReader::IndexCache {
  explicit IndexCache(uint64_t pages) : pages(pages) {}
  ~IndexCache() { process_index_pages_bytes.fetch_sub(used, std::memory_order_relaxed); }
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;
  struct Page {
    std::atomic<const IndexPage*> ready{nullptr};
    std::unique_ptr<IndexPage> bytes;
    bool unavailable = false;  // over the budget, or its read failed
  };
  std::vector<Page> pages;
  std::mutex mutex;
  uint64_t used = 0;
};

const KdrReader::IndexPage* KdrReader::index_page(uint64_t page) const {
  // Not copied: every probe is a read of memory the source keeps anyway.
  if (index_in_source_ || page >= index_cache_->pages.size()) return nullptr;
  IndexCache::Page& slot = index_cache_->pages[page];
  if (const IndexPage* ready = slot.ready.load(std::memory_order_acquire)) return ready;
  std::lock_guard lock(index_cache_->mutex);
  if (const IndexPage* ready = slot.ready.load(std::memory_order_relaxed)) return ready;
  if (slot.unavailable) return nullptr;
  const uint64_t first = page * INDEX_PAGE_RECORDS;
  const uint64_t count = std::min<uint64_t>(INDEX_PAGE_RECORDS, header_.entry_count - first);
  const uint64_t size = (KDR_ENTRY_SIZE + sizeof(uint32_t)) * count;
  if (!reserve_index_page(size)) {
    slot.unavailable = true;
    return nullptr;
  }
  auto give_back = [&] {
    process_index_pages_bytes.fetch_sub(size, std::memory_order_relaxed);
    slot.unavailable = true;
    return nullptr;
  };
  try {
    auto bytes = std::make_unique<IndexPage>();
    bytes->records.resize(static_cast<size_t>(KDR_ENTRY_SIZE * count));
    if (!FileExtPolyfill::read_exact_at_compat(*source_, bytes->records, header_.index_offset + KDR_ENTRY_SIZE * first))
      return give_back();
    // The ids alone, side by side: a search touches a few cache lines, not one per probe.
    bytes->ids.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < bytes->ids.size(); ++i)
      bytes->ids[i] = load_le<uint32_t>(bytes->records.data() + KDR_ENTRY_SIZE * i + 32);
    index_cache_->used += size;
    slot.bytes = std::move(bytes);
  } catch (const std::bad_alloc&) {
    return give_back();
  }
  slot.ready.store(slot.bytes.get(), std::memory_order_release);
  return slot.bytes.get();
}

Result<KdrEntry> KdrReader::read_index_record(uint64_t index) const {
  std::array<std::byte, KDR_ENTRY_SIZE> raw{};
  KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, raw, header_.index_offset + KDR_ENTRY_SIZE * index));
  ByteCursor c(raw);
  KDR_ASSIGN_OR_RETURN(KdrEntry e, decode<KdrEntry>(c));
  return e;
}

Result<KdrEntry> KdrReader::find_entry_in_namespace(std::string_view namespace_label, uint32_t file_id) const {
  return find_entry(namespace_label, file_id, nullptr);
}

Result<KdrEntry> KdrReader::find_entry(std::string_view namespace_label, uint32_t file_id, uint32_t* position) const {
  KDR_ASSIGN_OR_RETURN(ResourceNamespace ns, ResourceNamespace::create(namespace_label));
  auto it = std::lower_bound(spans_.begin(), spans_.end(), ns.bytes(),
                             [](const KdrNamespaceIndexEntry& s, const ResourceNamespace::Array& want) {
                               return std::memcmp(s.namespace_.data(), want.data(), want.size()) < 0;
                             });
  const DatError not_found = DatError::NotFound{file_id};
  if (it == spans_.end() || it->namespace_ != ns.bytes() || it->entry_count == 0) return std::unexpected(not_found);
  uint32_t lo = it->start_index;
  uint32_t hi = 0;
  if (__builtin_add_overflow(it->start_index, it->entry_count - 1, &hi)) return std::unexpected(not_found);
  // One search, probing the records in memory when the run is cached and
  // with a positioned read each otherwise.
  auto search = [&](auto&& file_id_at, auto&& record_at) -> Result<KdrEntry> {
    while (true) {
      uint32_t mid = lo + (hi - lo) / 2;
      KDR_ASSIGN_OR_RETURN(uint32_t id, file_id_at(mid));
      if (id == file_id) {
        if (position) *position = mid;
        return record_at(mid);
      }
      if (id < file_id) {
        lo = mid + 1;
      } else {
        if (mid == lo) return std::unexpected(not_found);
        hi = mid - 1;
      }
      if (hi < lo) return std::unexpected(not_found);
    }
  };
  // In a run of many pages the manifest's directory names the one page to
  // read; the index still decides, so a key not found there is searched for
  // below as if there were no directory. A short run among many pages (a
  // small namespace in a large archive) goes the same way, so that its page
  // and hashes come together; not the core namespace, whose lookups find the
  // manifest itself.
  if (!index_in_source_ &&
      (it->entry_count > INDEX_PAGE_RECORDS ||
       (header_.entry_count > INDEX_PAGE_RECORDS && namespace_label != CORE_NAMESPACE)))
    if (const PageDirectory* d = page_directory())
      if (auto found = find_in_directory_page(*d, *it, file_id, position)) return *found;
  // Each probe reads the page it lands in, once; a page that cannot be kept
  // is probed with a positioned read instead.
  if (!index_in_source_) {
    return search(
        [&](uint32_t i) -> Result<uint32_t> {
          if (const IndexPage* page = index_page(i / INDEX_PAGE_RECORDS)) return page->ids[i % INDEX_PAGE_RECORDS];
          KDR_ASSIGN_OR_RETURN(KdrEntry e, read_index_record(i));
          return e.file_id;
        },
        [&](uint32_t i) -> Result<KdrEntry> {
          if (const IndexPage* page = index_page(i / INDEX_PAGE_RECORDS)) {
            ByteCursor c(ByteView(page->records.data() + KDR_ENTRY_SIZE * (i % INDEX_PAGE_RECORDS), KDR_ENTRY_SIZE));
            KDR_ASSIGN_OR_RETURN(KdrEntry e, decode<KdrEntry>(c));
            return e;
          }
          return read_index_record(i);
        });
  }
  std::optional<KdrEntry> probed;
  return search(
      [&](uint32_t i) -> Result<uint32_t> {
        KDR_ASSIGN_OR_RETURN(KdrEntry e, read_index_record(i));
        probed = e;
        return e.file_id;
      },
      [&](uint32_t) -> Result<KdrEntry> { return *probed; });
}

Result<Bytes> KdrReader::get_file_in_namespace(std::string_view namespace_label, uint32_t file_id) const {
  KDR_ASSIGN_OR_RETURN(KdrEntry e, find_entry_in_namespace(namespace_label, file_id));
  return read_entry_data(e);
}

Result<Bytes> KdrReader::get_record_for_model(std::string_view namespace_label, uint32_t file_id) const {
  KDR_ASSIGN_OR_RETURN(KdrEntry e, find_entry_in_namespace(namespace_label, file_id));
  if (e.size > MAX_MODEL_RECORD_BYTES)
    return std::unexpected(DatError::other(fmt::format("{}:0x{} is {} bytes, more than the {} MiB a record decoded into a model may hold",
                                                       namespace_label, hex_id(file_id), e.size, MAX_MODEL_RECORD_BYTES >> 20)));
  return read_entry_data(e);
}

Status KdrReader::check_entry_range(const KdrEntry& e) const {
  uint64_t end = 0;
  if (__builtin_add_overflow(e.offset, uint64_t{e.comp_size}, &end))
    return std::unexpected(corrupt(fmt::format("Entry offset overflow for 0x{}: offset {} + comp_size {}",
                                               hex_id(e.file_id), e.offset, e.comp_size)));
  if (end > file_length_)
    return std::unexpected(corrupt(fmt::format("Entry range out of bounds for 0x{}: offset {} + comp_size {} > file_len {}",
                                               hex_id(e.file_id), e.offset, e.comp_size, file_length_)));
  return {};
}

namespace {

// One decompression context per thread, reused: creating one per payload costs
// more than decoding a small record, and the reader stays usable from several
// threads. Reset before each use, so a failed frame leaves nothing behind.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (dctx) ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  return dctx.get();
}

// The first output buffer of a decode: what the payload could plausibly yield,
// never more than the size the entry or frame claims. Later growth follows the
// bytes really produced.
constexpr size_t kFirstGuessRatio = 32;
constexpr size_t kFirstGuessMinimum = 64 * 1024;

// The first frame's header is whole and states no more than `capacity`
// bytes. Checked by both reads: zstd lets a frame ending in an empty last
// block produce less than its header states without an error.
bool frame_header_fits(ByteView payload, uint64_t capacity) {
  unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  return stated != ZSTD_CONTENTSIZE_ERROR && (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated <= capacity);
}

// Memory that could not be had is no fault of the entry: said as it is, not
// as a frame that failed to decode.
DatError out_of_memory() { return DatError(IoError::from_errno(ENOMEM)); }

DatError size_mismatch(const KdrEntry& e, uint64_t got) {
  return corrupt(fmt::format("Decompressed size mismatch for 0x{}: expected {}, got {}", hex_id(e.file_id), e.size, got));
}

// decompress_zstd, except that running out of memory throws, for a caller
// that tells it apart from a frame that does not decode.
std::optional<Bytes> decompress_or_throw(ByteView payload, size_t capacity) {
  // The buffer starts at a size the payload could plausibly fill and grows
  // with the real output, capped at `capacity` (and at the frame's stated
  // size): neither a corrupt entry size nor a lying frame header sizes an
  // allocation on its own.
  if (!frame_header_fits(payload, capacity)) return std::nullopt;
  unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return std::nullopt;
  const size_t first_guess = std::max(kFirstGuessMinimum, payload.size() * kFirstGuessRatio);
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated <= first_guess) {
    // The common small record: one call into a buffer of the stated size,
    // which a frame yielding more overflows and so fails.
    Bytes out(static_cast<size_t>(stated));
    size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), payload.data(), payload.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  Bytes out(std::min<size_t>(capacity, stated != ZSTD_CONTENTSIZE_UNKNOWN ? std::min<unsigned long long>(stated, first_guess) : first_guess));
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (true) {
    size_t rc = ZSTD_decompressStream(dctx, &dst, &in);
    if (ZSTD_isError(rc)) return std::nullopt;
    if (rc == 0 && in.pos == in.size) break;  // frame complete, input used up
    if (dst.pos < dst.size) {
      if (in.pos == in.size) return std::nullopt;  // truncated frame
      continue;
    }
    if (out.size() >= capacity) {
      // Full at `capacity`: acceptable only if the frame ends without more output.
      std::byte probe[1];
      ZSTD_outBuffer extra{probe, 1, 0};
      size_t end = ZSTD_decompressStream(dctx, &extra, &in);
      if (ZSTD_isError(end) || extra.pos != 0 || end != 0 || in.pos != in.size) return std::nullopt;
      break;
    }
    out.resize(std::min<size_t>(capacity, std::max<size_t>(out.size() * 2, 1)));
    dst = ZSTD_outBuffer{out.data(), out.size(), dst.pos};
  }
  out.resize(dst.pos);
  return out;
}

}  // namespace

Result<Bytes> KdrReader::read_entry_data(const KdrEntry& e) const {
  KDR_TRY(check_entry_range(e));
  try {
    Bytes payload(e.comp_size);
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, payload, e.offset));
    if (!e.is_zstd()) return payload;
    auto decoded = decompress_or_throw(payload, e.size);
    if (!decoded) return std::unexpected(DatError(DatError::DecompressionFailed{e.file_id}));
    if (decoded->size() != e.size) return std::unexpected(size_mismatch(e, decoded->size()));
    return std::move(*decoded);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

namespace {

// Decodes entry `e`'s zstd payload in pieces to `consume`, fetching its
// stored bytes with `fetch` (a piece of the payload at an offset into it):
// memory stays bounded whatever size the entry or its frame claims.
Status decode_in_pieces(const KdrEntry& e, const std::function<Status(std::span<std::byte>, uint64_t)>& fetch,
                        const std::function<Status(ByteView)>& consume) {
  const DatError failed = DatError::DecompressionFailed{e.file_id};
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return std::unexpected(failed);
  // Room for one byte past `size`, so a frame that decodes to more shows it.
  Bytes input(std::min<size_t>(e.comp_size, KdrReader::STREAM_CHUNK_BYTES));
  Bytes output(std::min<size_t>(uint64_t{e.size} + 1, KdrReader::STREAM_CHUNK_BYTES));
  uint64_t read = 0, total = 0;
  ZSTD_inBuffer in{input.data(), 0, 0};
  while (true) {
    if (in.pos == in.size && read < e.comp_size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(input.size(), e.comp_size - read));
      KDR_TRY(fetch(std::span<std::byte>(input.data(), n), read));
      // The first piece is the whole payload or 1 MiB: it holds any frame header.
      if (read == 0 && !frame_header_fits(ByteView(input.data(), n), e.size)) return std::unexpected(failed);
      read += n;
      in = ZSTD_inBuffer{input.data(), n, 0};
    }
    const size_t in_before = in.pos;
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(rc)) return std::unexpected(failed);
    if (out.pos > 0) {
      total += out.pos;
      if (total > e.size) return std::unexpected(failed);
      KDR_TRY(consume(ByteView(output.data(), out.pos)));
    }
    const bool input_done = in.pos == in.size && read == e.comp_size;
    if (input_done && rc == 0) break;
    // No input left and nothing more comes out: the frame is cut short.
    if (input_done && out.pos == 0 && in.pos == in_before) return std::unexpected(failed);
  }
  if (total != e.size) return std::unexpected(size_mismatch(e, total));
  return {};
}

}  // namespace

Status KdrReader::stream_entry_data(const KdrEntry& e, const std::function<Status(ByteView)>& consume) const {
  KDR_TRY(check_entry_range(e));
  try {
    if (!e.is_zstd()) {
      Bytes chunk(std::min<size_t>(e.comp_size, STREAM_CHUNK_BYTES));
      for (uint64_t done = 0; done < e.comp_size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), e.comp_size - done));
        std::span<std::byte> piece(chunk.data(), n);
        KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, piece, e.offset + done));
        KDR_TRY(consume(piece));
        done += n;
      }
      return {};
    }
    return decode_in_pieces(
        e,
        [&](std::span<std::byte> piece, uint64_t at) -> Status {
          return FileExtPolyfill::read_exact_at_compat(*source_, piece, e.offset + at);
        },
        consume);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

Result<Bytes> KdrReader::read_stored_entry(const KdrEntry& e, const std::function<Status(ByteView)>& consume) const {
  KDR_TRY(check_entry_range(e));
  try {
    // The stored bytes are in the file, so the file's length bounds them.
    Bytes payload(e.comp_size);
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, payload, e.offset));
    if (!e.is_zstd()) {
      KDR_TRY(consume(payload));
      return payload;
    }
    KDR_TRY(decode_in_pieces(
        e,
        [&](std::span<std::byte> piece, uint64_t at) -> Status {
          std::memcpy(piece.data(), payload.data() + at, piece.size());
          return {};
        },
        consume));
    return payload;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

Result<Bytes> KdrReader::read_stored_bytes(const KdrEntry& e) const {
  KDR_TRY(check_entry_range(e));
  try {
    Bytes payload(e.comp_size);
    KDR_TRY(FileExtPolyfill::read_exact_at_compat(*source_, payload, e.offset));
    return payload;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::optional<Bytes> KdrReader::decompress_zstd(ByteView payload, size_t capacity) {
  try {
    return decompress_or_throw(payload, capacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Result<std::optional<KdrEntry>> KdrReader::EntryIterator::next() {
  if (next_ >= end_) return std::optional<KdrEntry>{};
  if (next_ < chunk_first_ || next_ >= chunk_first_ + chunk_count_) {
    chunk_first_ = next_;
    chunk_count_ = std::min(kIterChunkRecords, end_ - next_);
    chunk_.resize(static_cast<size_t>(chunk_count_ * KDR_ENTRY_SIZE));
    auto r = FileExtPolyfill::read_exact_at_compat(*reader_->source_, chunk_,
                                                   reader_->header_.index_offset + KDR_ENTRY_SIZE * chunk_first_);
    if (!r) {
      chunk_count_ = 0;
      return std::unexpected(DatError(r.error()));
    }
  }
  ByteCursor c(chunk_, (next_ - chunk_first_) * KDR_ENTRY_SIZE);
  auto e = decode<KdrEntry>(c);
  if (!e) return std::unexpected(DatError(e.error()));
  ++next_;
  return std::optional<KdrEntry>(*e);
}

}  // namespace kdr
