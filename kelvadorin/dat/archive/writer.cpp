/*
 * Builds an archive in one forward pass. create() writes a zeroed placeholder header. Each add
 * appends its payload, raw or zstd (whichever is strictly shorter), through a buffered sink and
 * keeps an index record in entries_. finish() sorts those records, writes the namespace spans and
 * the index after the payloads, then seeks back to rewrite the header. position_ mirrors the file
 * offset, so no position query is needed per add. With more than one thread, a CompressionPipeline
 * holds added items and drain() appends finished batches in adding order; a threaded writer keeps
 * its first write failure in failed_ and returns it from every later call.
 */
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/archive/compression_pipeline.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/dat/log.hpp"
#include "kelvadorin/dat/posix_sink.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kdr {

namespace {

// Block size for the namespace spans and index records that finish() writes after the payloads.
constexpr size_t kBlockBuffer = 8192;
// Large enough that a write call carries many small payloads; it is the
// writer's one fixed cost, so a small archive does not pay for more.
constexpr size_t kPayloadBuffer = 32 * 1024;

// The payload is stored raw; the caller hears of it through the log sink.
void warn_compression_failed(std::string_view namespace_label, uint32_t file_id, std::string_view error) {
  // Only logs at warning level; callers go on to store the payload raw, so a failed encode does
  // not fail the add.
  const std::string message = fmt::format("Compression failed for {}:0x{}: {}", namespace_label, hex_id(file_id), error);
  emit_log(LogRecord{.level = LogLevel::Warning, .target = ARCHIVE_LOG_TARGET, .message = message});
}

// Header, metadata and index writes report a stream decode error, while payload writes wrap the
// IoError directly in DatError; the tests tell the two apart by variant index.
DatError record_write_error(const IoError& io) { return DecodeError::stream(io); }

// An encoder that ran out of memory ends the add instead of storing the payload raw.
DatError compression_out_of_memory(std::string_view namespace_label, uint32_t file_id, uint64_t size) {
  return DatError::other(fmt::format("out of memory compressing {}:0x{} ({} bytes)", namespace_label, hex_id(file_id), size));
}

}  // namespace

// The public compress switch starts from the options. payloads_ buffers over *file_, so file_ must
// be initialised first, which the member declaration order ensures.
KdrStreamWriter::KdrStreamWriter(std::unique_ptr<ByteSink> sink, WriterOptions options)
    : compress(options.compress),
      options_(options),
      file_(std::move(sink)),
      payloads_(std::make_unique<BufferedSink>(*file_, kPayloadBuffer)),
      zstd_(std::make_unique<PayloadCompressor>()) {
  // Out-of-range counts are taken in, not refused: 0 becomes 1, and anything above MAX_THREADS
  // becomes MAX_THREADS.
  options_.threads = std::clamp(options_.threads, 1u, WriterOptions::MAX_THREADS);
  // Only a count above 1 gets a pipeline. A null pipeline_ is what every method checks to take the
  // sequential path.
  if (options_.threads > 1) {
    try {
      pipeline_ = std::make_unique<CompressionPipeline>(options_.threads);
    } catch (const std::system_error&) {
      // No thread to spare: compress on the caller's thread; the bytes are the same.
      options_.threads = 1;
    }
  }
}
KdrStreamWriter::KdrStreamWriter(KdrStreamWriter&&) noexcept = default;
KdrStreamWriter& KdrStreamWriter::operator=(KdrStreamWriter&&) noexcept = default;
KdrStreamWriter::~KdrStreamWriter() {
  // Released unfinished: stop the workers, drop what is in flight, and only
  // close; the placeholder header makes readers refuse the file.
  pipeline_.reset();
  // file_ is null after finish() moves it out, or after this writer was moved from, so a finished
  // writer is not flushed or closed again. Errors are dropped because a destructor cannot return
  // them.
  if (file_) {
    (void)payloads_->flush();
    (void)file_->close();
  }
}

Result<KdrStreamWriter> KdrStreamWriter::create(const std::filesystem::path& path, WriterOptions options) {
  auto sink = create_file_for_writing(path);
  if (!sink) return std::unexpected(DatError(sink.error()));
  return create(std::move(*sink), options);
}

Result<KdrStreamWriter> KdrStreamWriter::create(std::unique_ptr<ByteSink> sink, WriterOptions options) {
  KdrHeader placeholder;  // magic, version 2, every count and offset 0
  // The placeholder's zero counts and offsets make an unfinished file unreadable; finish()
  // overwrites these bytes at offset 0 once the index is written.
  if (auto w = sink->write_all(encode_header(placeholder)); !w) {
    (void)sink->close();
    return std::unexpected(record_write_error(w.error()));
  }
  // The sink's position after the header seeds position_, which append() then advances by hand; in
  // the tests the first payload lands at 24.
  auto position = sink->position();
  if (!position) {
    (void)sink->close();
    return std::unexpected(DatError(position.error()));
  }
  // The writer, and with it any compression thread, exists only once the header has been written
  // successfully.
  KdrStreamWriter writer(std::move(sink), options);
  writer.position_ = *position;
  return writer;
}

// Counts items handed to the pipeline but not yet appended; drain() decrements it once per item.
size_t KdrStreamWriter::in_flight() const { return pipeline_ ? pipeline_->items_in_flight : 0; }

// admit() uses the same sum, so the entry limit counts resources still being compressed.
size_t KdrStreamWriter::entry_count() const { return entries_.size() + in_flight(); }

Status KdrStreamWriter::add(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, Bytes data) {
  return write_entry(namespace_label, file_id, type_id, std::move(data), 0);
}

Status KdrWriterAccess::write_entry(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                                    uint32_t type_id, Bytes data, uint8_t marker) {
  return writer.write_entry(namespace_label, file_id, type_id, std::move(data), marker);
}

// Shared by every add path: validates one resource, writes nothing, and on success reserves its
// key and fills ns with the namespace bytes for the record.
Status KdrWriterAccess::admit(KdrStreamWriter& w, std::string_view namespace_label, uint32_t file_id, uint64_t size,
                              uint8_t marker, ResourceNamespace::Array& ns) {
  // The namespace is validated before anything else, so an empty or over-long label is refused
  // even when its id is a duplicate.
  KDR_ASSIGN_OR_RETURN(ResourceNamespace checked, ResourceNamespace::create(namespace_label));
  ns = checked.bytes();
  // Lengths are uint32 on disk and the index may hold at most KDR_MAX_ENTRIES
  // records; refuse rather than store truncated numbers.
  if (size > UINT32_MAX)
    return std::unexpected(DatError::other(
        fmt::format("resource {}:0x{} is {} bytes; an archive entry must be smaller than 4 GiB", namespace_label,
                    hex_id(file_id), size)));
  // In-flight items count too; otherwise a threaded writer could accept more than KDR_MAX_ENTRIES
  // before its pipeline drains.
  if (w.entries_.size() + w.in_flight() >= KDR_MAX_ENTRIES)
    return std::unexpected(DatError::other(fmt::format("cannot add {}:0x{}: an archive holds at most {} entries",
                                                       namespace_label, hex_id(file_id), KDR_MAX_ENTRIES)));
  if (marker > FLAG_MARKER_MAX)
    return std::unexpected(DatError::other(fmt::format("entry marker {} does not fit in 6 bits", marker)));
  // The key is taken last, after every other check passed, and only finish() clears seen_. A
  // resource whose payload later fails to write still holds its key, as
  // SinkFailuresBecomeTheirErrorKinds checks.
  if (!w.seen_.insert(KdrStreamWriter::Key{checked, file_id}).second)
    return std::unexpected(DatError(DatError::DuplicateNamespacedId{std::string(namespace_label), file_id}));
  return {};
}

Status KdrWriterAccess::write_entry_view(KdrStreamWriter& w, std::string_view namespace_label, uint32_t file_id,
                                         uint32_t type_id, ByteView data, uint8_t marker) {
  // This path appends directly instead of queueing, so it drains the whole pipeline first to keep
  // adding order equal to file order.
  if (w.failed_) return std::unexpected(*w.failed_);
  KDR_TRY(w.drain(UINT64_MAX));
  ResourceNamespace::Array ns{};
  KDR_TRY(admit(w, namespace_label, file_id, data.size(), marker, ns));
  // A marker of 5 gives flags 5 << 2 = 20; FLAG_ZSTD is OR-ed in only when the frame is kept.
  const uint8_t flags = static_cast<uint8_t>(marker << FLAG_MARKER_SHIFT);
  // Either the frame or the raw payload starts here; rewind() seeks back to this offset.
  const uint64_t offset = w.position_;
  if (w.options_.compress) {
    // The frame goes out as it is made, as long as it stays shorter than
    // the payload; once it would not, the payload goes raw over it.
    uint64_t framed = 0;
    std::optional<IoError> write_error;
    // Pieces are written as soon as the encoder yields them, so the whole frame is never held at
    // once.
    auto frame = w.zstd_->encode_in_pieces(data, [&](ByteView piece) {
      // Using >= keeps the strictly-shorter rule. With a 100-byte payload and pieces of 60 and 45,
      // the 60 is written, then 105 >= 100 stops the encoder before the 45 is written.
      if (framed + piece.size() >= data.size()) return false;
      if (auto r = w.payloads_->write_all(piece); !r) {
        write_error = r.error();
        return false;
      }
      framed += piece.size();
      return true;
    });
    // Needed only when frame bytes were written. The flush pushes them into the file first, so the
    // seek lands before them and the raw payload overwrites them instead of following them.
    auto rewind = [&]() -> Status {
      if (framed == 0) return {};
      KDR_TRY(w.payloads_->flush());
      return w.file_->seek(offset);
    };
    // A write error or an out-of-memory encoder ends this add. position_ is resynced from the file
    // because some pieces may already be there.
    if (write_error || (!frame && frame.error() == COMPRESSION_OUT_OF_MEMORY)) {
      // As a failed append: whatever reached the file stays there unreferenced.
      (void)w.payloads_->flush();
      if (auto at = w.file_->position()) w.position_ = *at;
      if (write_error) return std::unexpected(DatError(*write_error));
      return std::unexpected(compression_out_of_memory(namespace_label, file_id, data.size()));
    }
    // The encode succeeded and reported true: the frame pieces are already buffered, so only
    // position_ and the record remain to be set.
    if (frame && *frame) {
      w.position_ += framed;
      KdrEntry e;
      e.namespace_ = ns;
      e.file_id = file_id;
      e.type_id = type_id;
      e.offset = offset;
      e.size = static_cast<uint32_t>(data.size());
      e.comp_size = static_cast<uint32_t>(framed);
      e.flags = static_cast<uint8_t>(flags | FLAG_ZSTD);
      w.entries_.push_back(e);
      return {};
    }
    // Any other outcome stores raw. An encode error other than out-of-memory is logged, then any
    // frame bytes already written are rewound over.
    if (!frame) warn_compression_failed(namespace_label, file_id, frame.error());
    KDR_TRY(rewind());
  }
  // For a raw entry, size and comp_size are both data.size().
  return w.append(ns, file_id, type_id, flags, data, static_cast<uint32_t>(data.size()));
}

Result<std::span<const KdrEntry>> KdrWriterAccess::settle(KdrStreamWriter& w, uint64_t& next_offset) {
  // Every queued payload is appended first, so next_offset is the end of the last payload. The
  // span points into entries_, so a later add can invalidate it.
  KDR_TRY(w.drain(UINT64_MAX));
  next_offset = w.position_;
  return std::span<const KdrEntry>(w.entries_);
}

Status KdrWriterAccess::write_stored(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                                     uint32_t type_id, bool zstd, Bytes payload, uint32_t size) {
  return writer.write_stored(namespace_label, file_id, type_id, zstd, std::move(payload), size);
}

Status KdrStreamWriter::write_stored(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, bool zstd,
                                     Bytes payload, uint32_t size) {
  if (failed_) return std::unexpected(*failed_);
  // Adding order is file order: whatever is still being compressed goes
  // first, and a failure of it comes first too.
  KDR_TRY(drain(UINT64_MAX));
  ResourceNamespace::Array ns{};
  // payload.size() is the stored size, so the 4 GiB limit applies to the encoded bytes; size, the
  // decoded length, is taken as given for the record.
  KDR_TRY(KdrWriterAccess::admit(*this, namespace_label, file_id, payload.size(), 0, ns));
  Status written = append(ns, file_id, type_id, zstd ? FLAG_ZSTD : uint8_t{0}, payload, size);
  // Only a threaded writer latches the failure; a sequential writer whose append failed still
  // accepts later adds.
  if (!written && pipeline_) failed_ = written.error();
  return written;
}

Status KdrStreamWriter::write_entry(std::string_view namespace_label, uint32_t file_id, uint32_t type_id,
                                    Bytes data, uint8_t marker) {
  if (failed_) return std::unexpected(*failed_);
  ResourceNamespace::Array ns{};
  // Admission comes first. Only a refusal forces a full drain, so an earlier payload's write
  // failure is reported ahead of it; an accepted add waits only when the pipeline needs room.
  auto refused = KdrWriterAccess::admit(*this, namespace_label, file_id, data.size(), marker, ns);
  if (!refused) {
    // A resource added earlier may still fail to be written; that failure
    // comes first in adding order.
    if (auto written = drain(UINT64_MAX); !written) return written;
    return refused;
  }
  const uint8_t flags = static_cast<uint8_t>(marker << FLAG_MARKER_SHIFT);

  // Sequential path: compress, choose and append all happen before add returns.
  if (!pipeline_) {
    uint8_t stored_flags = flags;
    ByteView payload = data;
    if (compress) {
      auto frame = zstd_->encode(data);
      if (!frame && frame.error() == COMPRESSION_OUT_OF_MEMORY) {
        return std::unexpected(compression_out_of_memory(namespace_label, file_id, data.size()));
      } else if (!frame) {
        warn_compression_failed(namespace_label, file_id, frame.error());
      } else if (frame->size() < data.size()) {
        payload = *frame;
        stored_flags |= FLAG_ZSTD;
      }
    }
    // The record's size is always the decoded length, whichever bytes are stored.
    return append(ns, file_id, type_id, stored_flags, payload, static_cast<uint32_t>(data.size()));
  }

  CompressionPipeline& p = *pipeline_;
  // Room for one more batch: the oldest goes out first.
  if (p.needs_room()) KDR_TRY(drain(p.oldest() + 1));
  // The item captures this add's compress value, so flipping the public switch later cannot change
  // it; it owns data until drain() clears it.
  const bool published = p.add(CompressionPipeline::Item{.ns = ns,
                                                         .label = std::string(namespace_label),
                                                         .file_id = file_id,
                                                         .type_id = type_id,
                                                         .flags = flags,
                                                         .compress = compress,
                                                         .data = std::move(data),
                                                         .encode_error = std::nullopt});
  // A false return leaves the item in the still-open batch, and the add returns at once.
  if (!published) return {};
  // Keep the file moving: whatever is finished goes out now.
  return drain(0);
}

Status KdrStreamWriter::drain(uint64_t until) {
  if (!pipeline_) return {};
  if (failed_) return std::unexpected(*failed_);
  CompressionPipeline& p = *pipeline_;
  // Waiting for everything includes the batch still being filled.
  if (until == UINT64_MAX) p.publish_open();
  // The caller's own compressor is passed in; per the threads option, the caller compresses with
  // it instead of idling while it waits.
  while (CompressionPipeline::Batch* batch = p.oldest_done(until, *zstd_)) {
    Status written;
    for (CompressionPipeline::Item& item : batch->items) {
      // Out of memory ends the drain at this item; the item leaves the in-flight count without
      // being appended.
      if (item.encode_error && *item.encode_error == COMPRESSION_OUT_OF_MEMORY) {
        written = std::unexpected(compression_out_of_memory(item.label, item.file_id, item.data.size()));
        --p.items_in_flight;
        break;
      }
      if (item.encode_error)
        warn_compression_failed(item.label, item.file_id, *item.encode_error);
      // item.flags already carries the marker bits; use_frame only decides whether FLAG_ZSTD joins
      // them.
      const uint8_t flags = item.use_frame ? static_cast<uint8_t>(item.flags | FLAG_ZSTD) : item.flags;
      written = append(item.ns, item.file_id, item.type_id, flags, batch->payload(item),
                       static_cast<uint32_t>(item.data.size()));
      // The record's size was read from data before this line. Freeing the decoded bytes right
      // after the append keeps memory to batches not yet written.
      item.data = Bytes();
      --p.items_in_flight;
      if (!written) break;
    }
    // The batch is retired even when it stopped part way. drop_pending then discards what was
    // queued after it, so nothing added later is appended.
    p.retire_oldest();
    if (!written) {
      // Nothing added after the failed resource may reach the file.
      failed_ = written.error();
      p.drop_pending();
      return written;
    }
  }
  return {};
}

Status KdrStreamWriter::append(const ResourceNamespace::Array& ns, uint32_t file_id, uint32_t type_id, uint8_t flags,
                               ByteView payload, uint32_t size) {
  // offset is read before the write so the record points at the payload's first byte. Small
  // payloads sit in the 32 KiB buffer, so their write failure can surface at a later flush instead
  // of here.
  const uint64_t offset = position_;
  if (auto w = payloads_->write_all(payload); !w) {
    // Whatever part reached the file stays there unreferenced; later
    // payloads go after it.
    (void)payloads_->flush();
    // If the position cannot be read either, position_ keeps its old value.
    if (auto at = file_->position()) position_ = *at;
    return std::unexpected(DatError(w.error()));
  }
  // Tracked by hand: after a 24-byte header, three 1-byte payloads are recorded at 24, 25 and 26.
  position_ += payload.size();

  KdrEntry e;
  e.namespace_ = ns;
  e.file_id = file_id;
  e.type_id = type_id;
  e.offset = offset;
  e.size = size;
  e.comp_size = static_cast<uint32_t>(payload.size());
  e.flags = flags;
  entries_.push_back(e);
  return {};
}

// Callable only on an rvalue, so callers write std::move(w).finish() and must not use w
// afterwards.
Status KdrStreamWriter::finish() && {
  // Whatever happens below, the writer is gone afterwards.
  // Every payload still in flight goes out first, in adding order.
  Status drained = drain(UINT64_MAX);
  // Members are moved into locals, so the destructor of the consumed writer finds file_ null and
  // neither flushes nor closes again.
  pipeline_.reset();
  std::unique_ptr<BufferedSink> payloads = std::move(payloads_);
  std::unique_ptr<ByteSink> file = std::move(file_);
  std::vector<KdrEntry> entries = std::move(entries_);
  seen_.clear();
  zstd_.reset();

  auto result = [&]() -> Status {
    // A drain failure stops here before any metadata is written; the file is then closed with its
    // placeholder header.
    KDR_TRY(drained);
    // Sorts by namespace bytes, then by id: vuz/cell comes before vuz/portal, and ids ascend
    // within each namespace. Payload offsets stay as written, so index order differs from file
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const KdrEntry& a, const KdrEntry& b) {
      int c = std::memcmp(a.namespace_.data(), b.namespace_.data(), a.namespace_.size());
      return c != 0 ? c < 0 : a.file_id < b.file_id;
    });

    std::vector<KdrNamespaceIndexEntry> spans;
    // After the sort each namespace is contiguous, so one pass builds runs, each holding its first
    // index and its count.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (spans.empty() || spans.back().namespace_ != entries[i].namespace_)
        spans.push_back({entries[i].namespace_, static_cast<uint32_t>(i), 0});
      ++spans.back().entry_count;
    }

    // Flushing before reading the position makes the metadata start right after the last payload.
    KDR_TRY(payloads->flush());
    KDR_ASSIGN_OR_RETURN(uint64_t metadata_offset, file->position());
    {
      BufferedSink out(*file, kBlockBuffer);
      ByteWriter count(4);
      // Metadata is a u32 span count followed by one encoded entry per span; two namespaces give 4
      // + 2 * 40 bytes.
      count.u32(static_cast<uint32_t>(spans.size()));
      if (auto w = out.write_all(count.view()); !w) return std::unexpected(record_write_error(w.error()));
      for (const auto& s : spans)
        if (auto w = out.write_all(encode_namespace_entry(s)); !w) return std::unexpected(record_write_error(w.error()));
      KDR_TRY(out.flush());
    }
    KDR_ASSIGN_OR_RETURN(uint64_t index_offset, file->position());
    {
      BufferedSink out(*file, kBlockBuffer);
      for (const auto& e : entries)
        if (auto w = out.write_all(encode_entry(e)); !w) return std::unexpected(record_write_error(w.error()));
      KDR_TRY(out.flush());
    }

    KdrHeader header;
    header.entry_count = static_cast<uint32_t>(entries.size());
    header.index_offset = index_offset;
    // The distance between the two recorded positions: 4 for an empty archive.
    header.metadata_size = static_cast<uint32_t>(index_offset - metadata_offset);
    // The header goes last, after the index, so only a complete archive carries real offsets.
    KDR_TRY(file->seek(0));
    if (auto w = file->write_all(encode_header(header)); !w) return std::unexpected(record_write_error(w.error()));
    KDR_TRY(file->close());
    return {};
  }();
  // On any failure the file is still closed; that close's own error is dropped so the first error
  // is the one returned.
  if (!result) (void)file->close();
  return result;
}

}  // namespace kdr
