// KdrStreamWriter: creates an archive in one pass. Payloads go to the file as
// they are added; memory holds one index record and one key per resource.
// finish() sorts the index, writes metadata and index, and rewrites the header.
//
// Threading: a writer belongs to one thread at a time. With several threads
// in its options it runs its own compression workers inside; the calls are
// still made from one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/utils.hpp"

namespace kdr {

// The compression behind the writer (compression_pipeline.hpp).
class PayloadCompressor;
struct CompressionPipeline;

struct WriterOptions {
  // Whether payloads are offered to zstd (level 3, kept when strictly shorter).
  bool compress = true;
  // Compression threads, the caller's own included. 1 compresses on the
  // caller's thread inside add(). N > 1 starts N - 1 workers, and the
  // caller's thread compresses too whenever it would otherwise wait for
  // them; it still appends every payload in adding order, so the archive's
  // bytes are the same for every count. Values above MAX_THREADS are taken
  // as MAX_THREADS, 0 as 1; when no thread can be started the caller's
  // thread compresses alone. The workers start with the creating thread's
  // signal mask: the writer leaves signals to its caller.
  unsigned threads = 1;
  static constexpr unsigned MAX_THREADS = 64;
};

class KdrStreamWriter {
 public:
  // Creates or truncates `path` (0666 before the umask) and writes the
  // placeholder header. The file is written in place: an existing file at
  // `path` is lost as soon as this is called, and a writer released without
  // finish() leaves an unreadable file behind. To replace a file only once
  // the archive is complete (and leave it untouched otherwise), use
  // ArchiveOutput (kelvadorin/tools/run/archive_output.hpp), which the C and
  // Python interfaces use.
  static Result<KdrStreamWriter> create(const std::filesystem::path& path, WriterOptions options = {});
  // The same over any sink (tests inject failing sinks here).
  static Result<KdrStreamWriter> create(std::unique_ptr<ByteSink> sink, WriterOptions options = {});

  KdrStreamWriter(KdrStreamWriter&&) noexcept;
  KdrStreamWriter& operator=(KdrStreamWriter&&) noexcept;
  ~KdrStreamWriter();

  // Stores one resource: zstd level 3 when strictly shorter, else raw. A
  // payload zstd cannot encode is stored raw and reported as a warning
  // through the log sink (log.hpp); the add goes on.
  // Invalid namespaces, duplicates and oversized resources are refused before
  // anything is written.
  //
  // With several threads the payload is compressed and written after add()
  // returns: payloads go to the threads in batches of up to 256 KiB, and a
  // few batches per thread may be in flight. A write failure is returned by
  // the next add() or by finish(), and ends the writer: every later call
  // returns that same error and nothing added after the failed resource
  // reaches the file. A refused resource is reported only once every
  // resource added before it has been written, so the first failure in
  // adding order is always the one returned.
  Status add(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, Bytes data);

  // Consumes the writer: metadata, index, final header, close.
  Status finish() &&;

  // Resources accepted so far, those still being compressed included.
  size_t entry_count() const;
  // The options the writer was created with; `compress` there is the
  // starting value of the switch below.
  const WriterOptions& options() const { return options_; }

  // Whether the next add() offers its payload to zstd. The owner may change
  // it between adds; each add() uses the value it finds, with any thread
  // count (a payload compressed later by a worker keeps the value of its add).
  bool compress = true;

 private:
  friend struct KdrWriterAccess;
  struct Key {
    ResourceNamespace ns;
    uint32_t file_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<ResourceNamespace>{}(k.ns) * 31 + std::hash<uint32_t>{}(k.file_id);
    }
  };

  KdrStreamWriter(std::unique_ptr<ByteSink> sink, WriterOptions options);

  // add() with a producer marker (0..63) in bits 2 to 7 of the entry flags;
  // reached through KdrWriterAccess (writer_access.hpp).
  Status write_entry(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, Bytes data,
                     uint8_t marker);
  // A payload stored as it comes (KdrWriterAccess::write_stored).
  Status write_stored(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, bool zstd, Bytes payload,
                      uint32_t size);
  // Writes one payload at the current end and records its index entry.
  Status append(const ResourceNamespace::Array& ns, uint32_t file_id, uint32_t type_id, uint8_t flags,
                ByteView payload, uint32_t size);
  // Appends, in adding order, every payload the workers have finished,
  // first waiting for each of those numbered below `until` (in adding order).
  Status drain(uint64_t until);
  size_t in_flight() const;

  WriterOptions options_;
  std::unique_ptr<ByteSink> file_;
  // Payloads are small and many: they go out in large blocks, and the file
  // position is tracked here rather than asked of the file on every add.
  std::unique_ptr<BufferedSink> payloads_;
  uint64_t position_ = 0;
  std::vector<KdrEntry> entries_;
  std::unordered_set<Key, KeyHash> seen_;
  std::unique_ptr<PayloadCompressor> zstd_;
  // Workers and the payloads in flight; null with one thread.
  std::unique_ptr<CompressionPipeline> pipeline_;
  // The write failure that ended a threaded writer.
  std::optional<DatError> failed_;
};

}  // namespace kdr
