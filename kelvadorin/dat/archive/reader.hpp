// KdrReader: opens an archive, validates header and namespace metadata once,
// then finds resources by (namespace, file id) with a binary search over the
// index. Opening reads only the header and the metadata; a lookup reads the
// index pages (INDEX_PAGE_RECORDS records each) its probes land in, so the
// first lookup in a million-entry index reads a few dozen KiB, and later
// lookups search the pages kept in memory. Pages beyond INDEX_CACHE_BYTES in
// all (for every reader of the process together), or a page read that fails,
// fall back to one positioned 60-byte read per probe. Once the header is
// decoded the source is told what comes next (ByteSource::will_read); a
// source that then holds the whole index in memory is probed directly and
// the index is not copied.
//
// Threading: after open a reader is logically read-only. Every lookup and read
// uses positioned reads and a decompression context of its own thread; an
// index page is filled once under a lock and read without one afterwards.
// Any number of threads may share one reader. An EntryIterator belongs to one
// thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/utils.hpp"

namespace kdr {

struct IntegrityManifest;

// The largest record the tools decode into a model (setups, landblock
// information, the spell table, ...): far above any real record, and a bound
// on what a corrupt entry can make a decoder hold in memory.
inline constexpr uint32_t MAX_MODEL_RECORD_BYTES = 256u << 20;

class KdrReader {
 public:
  static Result<KdrReader> open(const std::filesystem::path& path);
  static Result<KdrReader> from_source(std::unique_ptr<ByteSource> source);

  Result<KdrEntry> find_entry_in_namespace(std::string_view namespace_label, uint32_t file_id) const;
  Result<Bytes> get_file_in_namespace(std::string_view namespace_label, uint32_t file_id) const;
  // get_file_in_namespace for a record about to be decoded into a model: an
  // entry larger than MAX_MODEL_RECORD_BYTES is refused, naming it, before
  // its payload is read.
  Result<Bytes> get_record_for_model(std::string_view namespace_label, uint32_t file_id) const;
  // Reads one entry's payload and decodes it when stored compressed. The
  // output buffer grows with the bytes really decoded, so an entry that only
  // claims a huge size fails after decoding what its frame holds.
  Result<Bytes> read_entry_data(const KdrEntry& entry) const;
  // The same checks and errors as read_entry_data, but the decoded bytes go
  // to `consume` in pieces of at most STREAM_CHUNK_BYTES: memory stays bounded
  // whatever the entry's size. An error from `consume` stops the read and is
  // returned as it is.
  Status stream_entry_data(const KdrEntry& entry, const std::function<Status(ByteView)>& consume) const;
  // The entry's payload as stored (still compressed when it is), for a copy
  // that keeps it as it is, once it has passed read_entry_data's checks: the
  // decoded bytes go to `consume` as stream_entry_data gives them, so a
  // frame is proven to yield exactly `size` bytes without ever holding them.
  Result<Bytes> read_stored_entry(const KdrEntry& entry, const std::function<Status(ByteView)>& consume) const;
  static constexpr size_t STREAM_CHUNK_BYTES = 1 << 20;
  // The entry's payload bytes exactly as stored (still compressed when it
  // is), once its range has passed the reader's check: for a copy that sends
  // them on without decoding. The file's length bounds what is read; nothing
  // is decoded, so a damaged frame is not noticed here.
  Result<Bytes> read_stored_bytes(const KdrEntry& entry) const;
  // Whether the entry's stored payload lies inside the file, as every read
  // above checks first: for a caller that sends the range straight from the
  // file instead of reading it through the reader.
  Status check_entry_range(const KdrEntry& entry) const;
  // Decodes zstd data into at most `capacity` bytes; nullopt on any decoder
  // failure, without detail. The buffer grows with the real output, so
  // neither `capacity` nor the size a frame states sizes an allocation on its
  // own. Safe from any thread.
  static std::optional<Bytes> decompress_zstd(ByteView payload, size_t capacity);
  // The most memory the readers of one process keep for lookups, together:
  // 64 bytes per cached entry.
  static constexpr uint64_t INDEX_CACHE_BYTES = 96ull << 20;
  // What they keep now. Safe from any thread.
  static uint64_t index_pages_held_in_process();
  // Index records read, and kept, together: about 15 KiB.
  static constexpr uint32_t INDEX_PAGE_RECORDS = 256;

  // The archive's integrity manifest, read and decoded on the first ask and
  // kept while the reader lives: null when the archive has none. An entry
  // under the manifest's key with another type id, or one that does not
  // decode, is Corruption, the same at every ask; a failed read is returned
  // and tried again at the next.
  Result<std::shared_ptr<const IntegrityManifest>> integrity_manifest() const;

  // What the archive's integrity manifest lists for `entry`, a record of this
  // archive's index: the XXH3-64 of its decoded bytes, or nullopt when the
  // archive has no manifest or the entry is a manifest's own. With the
  // index-order manifest this reads the entry's page of hashes and, once per
  // page, the page's directory record and index records, checking each
  // against the other; with the first form it decodes that manifest whole,
  // once. Corruption says what disagrees; a failed read is returned as it is.
  Result<std::optional<uint64_t>> listed_integrity_hash(const KdrEntry& entry) const;
  // Checks the whole manifest once without keeping it, for a long-lived
  // reader that then asks listed_integrity_hash entry by entry: the
  // index-order form is read page by page (its pages then count as
  // checked), the first form decoded and kept as integrity_manifest keeps it.
  Status check_integrity_manifest() const;

  const KdrHeader& header() const { return header_; }
  const std::vector<KdrNamespaceIndexEntry>& namespaces() const { return spans_; }
  uint64_t file_length() const { return file_length_; }

  // Walks the index records in order, reading them in large sequential
  // chunks. Used by listing and verification; lookups never need it.
  class EntryIterator {
   public:
    // The next record, nullopt after the last, or the read failure.
    Result<std::optional<KdrEntry>> next();
    // Index position of the record the next call returns.
    uint64_t position() const { return next_; }

   private:
    friend class KdrReader;
    EntryIterator(const KdrReader& reader, uint64_t begin, uint64_t end)
        : reader_(&reader), next_(begin), end_(end) {}
    const KdrReader* reader_;
    uint64_t next_;
    uint64_t end_;
    Bytes chunk_;
    uint64_t chunk_first_ = 0;
    uint64_t chunk_count_ = 0;
  };
  EntryIterator entries() const { return EntryIterator(*this, 0, header_.entry_count); }
  // The records of one namespace span only.
  EntryIterator entries(const KdrNamespaceIndexEntry& span) const {
    return EntryIterator(*this, span.start_index, uint64_t{span.start_index} + span.entry_count);
  }
  // The records at index positions [first, end), clamped to the index: a
  // page of a listing begins where it begins, with nothing read before it.
  EntryIterator entries(uint64_t first, uint64_t end) const {
    end = std::min<uint64_t>(end, header_.entry_count);
    return EntryIterator(*this, std::min(first, end), end);
  }

 private:
  struct IndexCache;
  struct ManifestMemo;
  // One page of index records as stored, and their file ids.
  struct IndexPage {
    Bytes records;
    std::vector<uint32_t> ids;
  };
  KdrReader() = default;
  Result<KdrEntry> read_index_record(uint64_t index) const;
  // find_entry_in_namespace, also giving the record's index position.
  Result<KdrEntry> find_entry(std::string_view namespace_label, uint32_t file_id, uint32_t* position) const;
  static std::shared_ptr<ManifestMemo> new_manifest_memo();
  // The index-order manifest's entry and footer once checked, null without one.
  struct IndexedManifest;
  Result<const IndexedManifest*> indexed_manifest() const;
  // Reads records [first, first + count) of the index as stored.
  Status read_index_bytes(uint64_t first, uint64_t count, std::span<std::byte> out) const;
  Result<std::shared_ptr<const IntegrityManifest>> whole_indexed_manifest(const IndexedManifest& m) const;
  Status walk_indexed_manifest(const IndexedManifest& m, IntegrityManifest* out) const;
  // The index-order manifest's directory of index pages, read where the
  // writer puts it (the manifest is the last payload) and checked against
  // its footer on the first lookup; null when it is not there or not
  // usable, and lookups then search the index alone.
  struct PageDirectory;
  const PageDirectory* page_directory() const;
  // The page of `span` the directory says holds `file_id`.
  static uint64_t directory_page(const PageDirectory& d, const KdrNamespaceIndexEntry& span, uint32_t file_id);
  // Searches the one index page the directory names, first telling the
  // source what a checked read of the entry reads next; nullopt when the
  // key is not there, so that the index itself decides.
  std::optional<KdrEntry> find_in_directory_page(const PageDirectory& d, const KdrNamespaceIndexEntry& span,
                                                 uint32_t file_id, uint32_t* position) const;
  // Index page `page` (records from page * INDEX_PAGE_RECORDS on) in memory,
  // reading it on first use; null when it cannot be kept.
  const IndexPage* index_page(uint64_t page) const;

  KdrHeader header_;
  std::vector<KdrNamespaceIndexEntry> spans_;
  uint64_t file_length_ = 0;
  std::unique_ptr<ByteSource> source_;
  // The source holds the whole index in memory: lookups read it there.
  bool index_in_source_ = false;
  // Shared so the reader stays movable; never shared between readers.
  std::shared_ptr<IndexCache> index_cache_;
  std::shared_ptr<ManifestMemo> manifest_memo_;
};

}  // namespace kdr
