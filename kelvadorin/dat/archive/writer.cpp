#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/dat/log.hpp"
#include "kelvadorin/dat/posix_sink.hpp"

// For ZSTD_c_stableInBuffer: a payload handed over whole but framed in pieces.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kdr {

namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kBlockBuffer = 8192;
// Large enough that a write call carries many small payloads; it is the
// writer's one fixed cost, so a small archive does not pay for more.
constexpr size_t kPayloadBuffer = 32 * 1024;

// The payload is stored raw; the caller hears of it through the log sink.
void warn_compression_failed(std::string_view namespace_label, uint32_t file_id, std::string_view error) {
  const std::string message = fmt::format("Compression failed for {}:0x{}: {}", namespace_label, hex_id(file_id), error);
  emit_log(LogRecord{.level = LogLevel::Warning, .target = ARCHIVE_LOG_TARGET, .message = message});
}

DatError record_write_error(const IoError& io) { return DecodeError::stream(io); }

// An encoder failure that ends the add instead of storing the payload raw.
constexpr std::string_view kOutOfMemory = "out of memory";

DatError compression_out_of_memory(std::string_view namespace_label, uint32_t file_id, uint64_t size) {
  return DatError::other(fmt::format("out of memory compressing {}:0x{} ({} bytes)", namespace_label, hex_id(file_id), size));
}

}  // namespace

// One reusable compression context; the output buffer is the caller's, grown
// and never cleared (no per-payload memset).
struct KdrStreamWriter::Compressor {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~Compressor() { ZSTD_freeCCtx(cctx); }
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The frame for `data` in `dst` (at least ZSTD_compressBound bytes): its
  // size, or the encoder's error description. Running out of memory is
  // kOutOfMemory: storing the payload raw instead would make the archive's
  // bytes depend on the memory at hand.
  std::expected<size_t, std::string> encode_into(ByteView data, std::byte* dst, size_t capacity) {
    if (!cctx) return std::unexpected(std::string(kOutOfMemory));
    size_t n = ZSTD_compressCCtx(cctx, dst, capacity, data.data(), data.size(), kZstdLevel);
    if (ZSTD_isError(n))
      return std::unexpected(std::string(ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation ? kOutOfMemory
                                                                                             : ZSTD_getErrorName(n)));
    return n;
  }

  // The frame encode_into makes, byte for byte, handed to `out` a piece at a
  // time: zstd reads `data` where it lies, as it does when it has the whole
  // frame's room, rather than through a window of its own. `out` returns
  // false to stop early; the result says whether the frame was finished.
  std::expected<bool, std::string> encode_in_pieces(ByteView data, const std::function<bool(ByteView)>& out) {
    auto failure = [&](size_t code) {
      (void)ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
      return std::unexpected(std::string(ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? kOutOfMemory
                                                                                                : ZSTD_getErrorName(code)));
    };
    if (!cctx) return std::unexpected(std::string(kOutOfMemory));
    if (!piece) {
      try {
        piece = std::make_unique_for_overwrite<std::byte[]>(ZSTD_CStreamOutSize());
      } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
      }
    }
    size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
    if (ZSTD_isError(r)) return failure(r);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    bool finished = true;
    do {
      ZSTD_outBuffer o{piece.get(), ZSTD_CStreamOutSize(), 0};
      r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
      if (ZSTD_isError(r)) return failure(r);
      if (o.pos > 0 && !out(ByteView(piece.get(), o.pos))) finished = false;
    } while (finished && r != 0);
    // Back to the parameters encode_into expects.
    (void)ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    return finished;
  }
  std::unique_ptr<std::byte[]> piece;

  // The frame for `data` in this compressor's own buffer.
  std::expected<ByteView, std::string> encode(ByteView data) {
    size_t bound = ZSTD_compressBound(data.size());
    if (bound > capacity) {
      out.reset();
      capacity = 0;
      try {
        out = std::make_unique_for_overwrite<std::byte[]>(bound);
      } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
      }
      capacity = bound;
    }
    auto n = encode_into(data, out.get(), capacity);
    if (!n) return std::unexpected(std::move(n.error()));
    return ByteView(out.get(), *n);
  }

  std::unique_ptr<std::byte[]> out;
  size_t capacity = 0;
};

// Threaded compression. Payloads travel in batches (up to kBatchBytes of
// input or kBatchItems payloads): most records are a few hundred bytes, and
// handing each to a thread of its own would cost more in wake-ups and locking
// than its compression. A ring of batches holds what is in flight: the caller
// fills batches in adding order, compressing threads claim them in the same
// order and compress each payload into the batch's own buffer, and the caller
// appends finished batches strictly from the oldest. The ring's size bounds
// memory (a few batches per thread, and no more input than kInFlightBytes per
// thread once each thread has a batch) whatever the input's size.
//
// With N threads, N - 1 are workers and the caller is the N-th: when the ring
// is full it compresses the next unclaimed batch itself rather than sleeping,
// and sleeps only when every batch is claimed. A batch is handed between
// threads under `mutex` (its `done` flag and the counters below); between
// claim and done it belongs to the one thread that claimed it.
struct KdrStreamWriter::Pipeline {
  static constexpr size_t kSlotsPerThread = 4;
  static constexpr uint64_t kBatchBytes = uint64_t{256} << 10;
  static constexpr size_t kBatchItems = 512;
  static constexpr uint64_t kInFlightBytes = uint64_t{8} << 20;
  static constexpr size_t kFramesKept = size_t{4} << 20;  // larger frame buffers are freed after use
  static constexpr uint64_t kNone = UINT64_MAX;

  struct Item {
    ResourceNamespace::Array ns{};
    std::string label;  // as the caller gave it, for the warning
    uint32_t file_id = 0;
    uint32_t type_id = 0;
    uint8_t flags = 0;
    bool compress = false;  // the writer's switch when this was added
    Bytes data;
    // Set by the thread that compresses the batch.
    size_t frame_at = 0;
    size_t frame_size = 0;
    bool use_frame = false;
    std::optional<std::string> encode_error;
  };

  struct Batch {
    std::vector<Item> items;
    uint64_t bytes = 0;  // input bytes of the items
    bool done = false;
    Bytes frames;  // the items' frames, one after another

    // Runs without the lock, by the one thread that claimed the batch.
    void compress_with(Compressor& zstd) {
      size_t at = 0;
      for (Item& item : items) {
        item.use_frame = false;
        item.encode_error.reset();
        if (!item.compress) continue;
        try {
          const size_t bound = ZSTD_compressBound(item.data.size());
          if (frames.size() < at + bound) frames.resize(at + bound);
          auto n = zstd.encode_into(item.data, frames.data() + at, bound);
          if (!n) {
            item.encode_error = std::move(n.error());
          } else if (*n < item.data.size()) {
            item.frame_at = at;
            item.frame_size = *n;
            item.use_frame = true;
            at += *n;
          }
        } catch (const std::bad_alloc&) {
          item.encode_error = std::string(kOutOfMemory);
        }
      }
    }
  };

  // Starts threads - 1 workers. Throws when a thread cannot start, after
  // stopping those that did.
  explicit Pipeline(unsigned threads)
      : slots(kSlotsPerThread * threads), bytes_limit(kInFlightBytes * threads), min_slots(threads) {
    try {
      workers.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pipeline() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  Batch& at(uint64_t n) { return slots[n % slots.size()]; }
  // Whether a new batch must wait for room. Only the caller's thread moves
  // head and tail, so it may ask without the lock.
  bool full() const {
    const uint64_t count = tail - head;
    return count == slots.size() || (bytes_in_flight >= bytes_limit && count >= min_slots);
  }
  // Hands the open batch (at tail) to the compressing threads.
  void publish() {
    std::lock_guard lock(mutex);
    ++tail;
    open = false;
    if (idle > 0) work_ready.notify_one();
  }
  // Sleeps until batch `n`, claimed by a worker, is done.
  void wait_done(std::unique_lock<std::mutex>& lock, uint64_t n) {
    awaited = n;
    slot_done.wait(lock, [&] { return at(n).done; });
    awaited = kNone;
  }

  void work() {
    Compressor zstd;
    std::unique_lock lock(mutex);
    while (true) {
      if (!stopping && claimed == tail) {
        ++idle;
        work_ready.wait(lock, [&] { return stopping || claimed < tail; });
        --idle;
      }
      if (stopping) return;
      const uint64_t n = claimed++;
      Batch& batch = at(n);
      lock.unlock();
      batch.compress_with(zstd);
      lock.lock();
      batch.done = true;
      if (n == awaited) slot_done.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable slot_done;
  std::vector<Batch> slots;
  const uint64_t bytes_limit;
  const uint64_t min_slots;
  uint64_t head = 0;         // oldest batch not yet appended
  uint64_t claimed = 0;      // next batch to be compressed
  uint64_t tail = 0;         // the batch the caller fills next (open or not)
  uint64_t awaited = kNone;  // the batch the caller sleeps on
  size_t idle = 0;           // workers asleep for want of a batch
  bool stopping = false;
  // The caller's own bookkeeping, never touched by a worker.
  bool open = false;             // whether the batch at tail is being filled
  uint64_t bytes_in_flight = 0;  // input bytes from head to tail, the open batch included
  size_t items_in_flight = 0;    // payloads added and not yet appended
  std::vector<std::thread> workers;
};

KdrStreamWriter::KdrStreamWriter(std::unique_ptr<ByteSink> sink, WriterOptions options)
    : compress(options.compress),
      options_(options),
      file_(std::move(sink)),
      payloads_(std::make_unique<BufferedSink>(*file_, kPayloadBuffer)),
      zstd_(std::make_unique<Compressor>()) {
  options_.threads = std::clamp(options_.threads, 1u, WriterOptions::MAX_THREADS);
  if (options_.threads > 1) {
    try {
      pipeline_ = std::make_unique<Pipeline>(options_.threads);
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
  if (auto w = sink->write_all(encode_header(placeholder)); !w) {
    (void)sink->close();
    return std::unexpected(record_write_error(w.error()));
  }
  auto position = sink->position();
  if (!position) {
    (void)sink->close();
    return std::unexpected(DatError(position.error()));
  }
  KdrStreamWriter writer(std::move(sink), options);
  writer.position_ = *position;
  return writer;
}

size_t KdrStreamWriter::in_flight() const { return pipeline_ ? pipeline_->items_in_flight : 0; }

size_t KdrStreamWriter::entry_count() const { return entries_.size() + in_flight(); }

Status KdrStreamWriter::add(std::string_view namespace_label, uint32_t file_id, uint32_t type_id, Bytes data) {
  return write_entry(namespace_label, file_id, type_id, std::move(data), 0);
}

Status KdrWriterAccess::write_entry(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                                    uint32_t type_id, Bytes data, uint8_t marker) {
  return writer.write_entry(namespace_label, file_id, type_id, std::move(data), marker);
}

Status KdrWriterAccess::admit(KdrStreamWriter& w, std::string_view namespace_label, uint32_t file_id, uint64_t size,
                              uint8_t marker, ResourceNamespace::Array& ns) {
  KDR_ASSIGN_OR_RETURN(ResourceNamespace checked, ResourceNamespace::create(namespace_label));
  ns = checked.bytes();
  // Lengths are uint32 on disk and the index may hold at most KDR_MAX_ENTRIES
  // records; refuse rather than store truncated numbers.
  if (size > UINT32_MAX)
    return std::unexpected(DatError::other(
        fmt::format("resource {}:0x{} is {} bytes; an archive entry must be smaller than 4 GiB", namespace_label,
                    hex_id(file_id), size)));
  if (w.entries_.size() + w.in_flight() >= KDR_MAX_ENTRIES)
    return std::unexpected(DatError::other(fmt::format("cannot add {}:0x{}: an archive holds at most {} entries",
                                                       namespace_label, hex_id(file_id), KDR_MAX_ENTRIES)));
  if (marker > FLAG_MARKER_MAX)
    return std::unexpected(DatError::other(fmt::format("entry marker {} does not fit in 6 bits", marker)));
  if (!w.seen_.insert(KdrStreamWriter::Key{checked, file_id}).second)
    return std::unexpected(DatError(DatError::DuplicateNamespacedId{std::string(namespace_label), file_id}));
  return {};
}

Status KdrWriterAccess::write_entry_view(KdrStreamWriter& w, std::string_view namespace_label, uint32_t file_id,
                                         uint32_t type_id, ByteView data, uint8_t marker) {
  if (w.failed_) return std::unexpected(*w.failed_);
  KDR_TRY(w.drain(UINT64_MAX));
  ResourceNamespace::Array ns{};
  KDR_TRY(admit(w, namespace_label, file_id, data.size(), marker, ns));
  const uint8_t flags = static_cast<uint8_t>(marker << FLAG_MARKER_SHIFT);
  const uint64_t offset = w.position_;
  if (w.options_.compress) {
    // The frame goes out as it is made, as long as it stays shorter than
    // the payload; once it would not, the payload goes raw over it.
    uint64_t framed = 0;
    std::optional<IoError> write_error;
    auto frame = w.zstd_->encode_in_pieces(data, [&](ByteView piece) {
      if (framed + piece.size() >= data.size()) return false;
      if (auto r = w.payloads_->write_all(piece); !r) {
        write_error = r.error();
        return false;
      }
      framed += piece.size();
      return true;
    });
    auto rewind = [&]() -> Status {
      if (framed == 0) return {};
      KDR_TRY(w.payloads_->flush());
      return w.file_->seek(offset);
    };
    if (write_error || (!frame && frame.error() == kOutOfMemory)) {
      // As a failed append: whatever reached the file stays there unreferenced.
      (void)w.payloads_->flush();
      if (auto at = w.file_->position()) w.position_ = *at;
      if (write_error) return std::unexpected(DatError(*write_error));
      return std::unexpected(compression_out_of_memory(namespace_label, file_id, data.size()));
    }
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
    if (!frame) warn_compression_failed(namespace_label, file_id, frame.error());
    KDR_TRY(rewind());
  }
  return w.append(ns, file_id, type_id, flags, data, static_cast<uint32_t>(data.size()));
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
  KDR_TRY(KdrWriterAccess::admit(*this, namespace_label, file_id, payload.size(), 0, ns));
  Status written = append(ns, file_id, type_id, zstd ? FLAG_ZSTD : uint8_t{0}, payload, size);
  if (!written && pipeline_) failed_ = written.error();
  return written;
}

Status KdrStreamWriter::write_entry(std::string_view namespace_label, uint32_t file_id, uint32_t type_id,
                                    Bytes data, uint8_t marker) {
  if (failed_) return std::unexpected(*failed_);
  ResourceNamespace::Array ns{};
  auto refused = KdrWriterAccess::admit(*this, namespace_label, file_id, data.size(), marker, ns);
  if (!refused) {
    // A resource added earlier may still fail to be written; that failure
    // comes first in adding order.
    if (auto written = drain(UINT64_MAX); !written) return written;
    return refused;
  }
  const uint8_t flags = static_cast<uint8_t>(marker << FLAG_MARKER_SHIFT);

  if (!pipeline_) {
    uint8_t stored_flags = flags;
    ByteView payload = data;
    if (compress) {
      auto frame = zstd_->encode(data);
      if (!frame && frame.error() == kOutOfMemory) {
        return std::unexpected(compression_out_of_memory(namespace_label, file_id, data.size()));
      } else if (!frame) {
        warn_compression_failed(namespace_label, file_id, frame.error());
      } else if (frame->size() < data.size()) {
        payload = *frame;
        stored_flags |= FLAG_ZSTD;
      }
    }
    return append(ns, file_id, type_id, stored_flags, payload, static_cast<uint32_t>(data.size()));
  }

  Pipeline& p = *pipeline_;
  if (!p.open) {
    // Room for one more batch: the oldest goes out first.
    if (p.full()) KDR_TRY(drain(p.head + 1));
    Pipeline::Batch& batch = p.at(p.tail);
    batch.items.clear();
    batch.bytes = 0;
    batch.done = false;
    p.open = true;
  }
  Pipeline::Batch& batch = p.at(p.tail);
  const uint64_t size = data.size();
  batch.items.push_back(Pipeline::Item{.ns = ns,
                                       .label = std::string(namespace_label),
                                       .file_id = file_id,
                                       .type_id = type_id,
                                       .flags = flags,
                                       .compress = compress,
                                       .data = std::move(data),
                                       .encode_error = std::nullopt});
  batch.bytes += size;
  p.bytes_in_flight += size;
  ++p.items_in_flight;
  if (batch.bytes < Pipeline::kBatchBytes && batch.items.size() < Pipeline::kBatchItems) return {};
  p.publish();
  // Keep the file moving: whatever is finished goes out now.
  return drain(0);
}

Status KdrStreamWriter::drain(uint64_t until) {
  if (!pipeline_) return {};
  if (failed_) return std::unexpected(*failed_);
  Pipeline& p = *pipeline_;
  // Waiting for everything includes the batch still being filled.
  if (until == UINT64_MAX && p.open) p.publish();
  while (true) {
    Pipeline::Batch* batch = nullptr;
    {
      std::unique_lock lock(p.mutex);
      if (p.head == p.tail) return {};
      if (!p.at(p.head).done) {
        if (p.head >= until) return {};
        if (p.claimed < p.tail) {
          // Rather than wait, compress the next unclaimed batch here.
          Pipeline::Batch& mine = p.at(p.claimed++);
          lock.unlock();
          mine.compress_with(*zstd_);
          lock.lock();
          mine.done = true;
          continue;
        }
        p.wait_done(lock, p.head);
      }
      batch = &p.at(p.head);
    }
    // The batch stays ours until head moves past it: no worker touches a done batch.
    Status written;
    for (Pipeline::Item& item : batch->items) {
      if (item.encode_error && *item.encode_error == kOutOfMemory) {
        written = std::unexpected(compression_out_of_memory(item.label, item.file_id, item.data.size()));
        --p.items_in_flight;
        break;
      }
      if (item.encode_error)
        warn_compression_failed(item.label, item.file_id, *item.encode_error);
      ByteView payload = item.use_frame ? ByteView(batch->frames).subspan(item.frame_at, item.frame_size)
                                        : ByteView(item.data);
      const uint8_t flags = item.use_frame ? static_cast<uint8_t>(item.flags | FLAG_ZSTD) : item.flags;
      written = append(item.ns, item.file_id, item.type_id, flags, payload, static_cast<uint32_t>(item.data.size()));
      item.data = Bytes();
      --p.items_in_flight;
      if (!written) break;
    }
    p.bytes_in_flight -= batch->bytes;
    batch->items.clear();
    if (batch->frames.size() > Pipeline::kFramesKept) batch->frames = Bytes();
    {
      std::lock_guard lock(p.mutex);
      ++p.head;
    }
    if (!written) {
      // Nothing added after the failed resource may reach the file. A batch
      // a worker is compressing stays untouched until the pipeline stops.
      failed_ = written.error();
      std::lock_guard lock(p.mutex);
      for (uint64_t n = p.head; n < p.tail; ++n)
        if (n >= p.claimed || p.at(n).done) p.at(n).items.clear();
      if (p.open) p.at(p.tail).items.clear();
      return written;
    }
  }
}

Status KdrStreamWriter::append(const ResourceNamespace::Array& ns, uint32_t file_id, uint32_t type_id, uint8_t flags,
                               ByteView payload, uint32_t size) {
  const uint64_t offset = position_;
  if (auto w = payloads_->write_all(payload); !w) {
    // Whatever part reached the file stays there unreferenced; later
    // payloads go after it.
    (void)payloads_->flush();
    if (auto at = file_->position()) position_ = *at;
    return std::unexpected(DatError(w.error()));
  }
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

Status KdrStreamWriter::finish() && {
  // Whatever happens below, the writer is gone afterwards.
  // Every payload still in flight goes out first, in adding order.
  Status drained = drain(UINT64_MAX);
  pipeline_.reset();
  std::unique_ptr<BufferedSink> payloads = std::move(payloads_);
  std::unique_ptr<ByteSink> file = std::move(file_);
  std::vector<KdrEntry> entries = std::move(entries_);
  seen_.clear();
  zstd_.reset();

  auto result = [&]() -> Status {
    KDR_TRY(drained);
    std::stable_sort(entries.begin(), entries.end(), [](const KdrEntry& a, const KdrEntry& b) {
      int c = std::memcmp(a.namespace_.data(), b.namespace_.data(), a.namespace_.size());
      return c != 0 ? c < 0 : a.file_id < b.file_id;
    });

    std::vector<KdrNamespaceIndexEntry> spans;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (spans.empty() || spans.back().namespace_ != entries[i].namespace_)
        spans.push_back({entries[i].namespace_, static_cast<uint32_t>(i), 0});
      ++spans.back().entry_count;
    }

    KDR_TRY(payloads->flush());
    KDR_ASSIGN_OR_RETURN(uint64_t metadata_offset, file->position());
    {
      BufferedSink out(*file, kBlockBuffer);
      ByteWriter count(4);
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
    header.metadata_size = static_cast<uint32_t>(index_offset - metadata_offset);
    KDR_TRY(file->seek(0));
    if (auto w = file->write_all(encode_header(header)); !w) return std::unexpected(record_write_error(w.error()));
    KDR_TRY(file->close());
    return {};
  }();
  if (!result) (void)file->close();
  return result;
}

}  // namespace kdr
