// The archive writer's compression, kept apart from the format it writes:
// one reusable zstd context, and the threads that compress payloads in
// batches while the writer appends them in adding order. Internal to the
// writer; never installed.
//
// Threading: a PayloadCompressor belongs to one thread. A CompressionPipeline
// is driven by one thread (the writer's caller), which it shares the
// compressing with; its workers only ever touch a batch they claimed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

struct ZSTD_CCtx_s;

namespace kdr {

// An encoder failure that ends the add instead of storing the payload raw:
// storing it raw would make the archive's bytes depend on the memory at hand.
inline constexpr std::string_view COMPRESSION_OUT_OF_MEMORY = "out of memory";

// One reusable compression context at the archive's level; the output buffer
// is its own, grown and never cleared (no per-payload memset).
class PayloadCompressor {
 public:
  PayloadCompressor();
  ~PayloadCompressor();
  PayloadCompressor(const PayloadCompressor&) = delete;
  PayloadCompressor& operator=(const PayloadCompressor&) = delete;

  // The frame for `data` in `dst` (at least ZSTD_compressBound bytes): its
  // size, or the encoder's error description (COMPRESSION_OUT_OF_MEMORY when
  // memory ran out).
  std::expected<size_t, std::string> encode_into(ByteView data, std::byte* dst, size_t capacity);
  // The frame encode_into makes, byte for byte, handed to `out` a piece at a
  // time: zstd reads `data` where it lies, as it does when it has the whole
  // frame's room, rather than through a window of its own. `out` returns
  // false to stop early; the result says whether the frame was finished.
  std::expected<bool, std::string> encode_in_pieces(ByteView data, const std::function<bool(ByteView)>& out);
  // The frame for `data` in this compressor's own buffer, valid until the next call.
  std::expected<ByteView, std::string> encode(ByteView data);

 private:
  ZSTD_CCtx_s* cctx_;
  std::unique_ptr<std::byte[]> piece_;
  std::unique_ptr<std::byte[]> out_;
  size_t capacity_ = 0;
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
struct CompressionPipeline {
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
    void compress_with(PayloadCompressor& zstd);
    // The stored form of `item`: its frame when that is shorter, else its bytes.
    ByteView payload(const Item& item) const;
  };

  // Starts threads - 1 workers. Throws std::system_error when a thread
  // cannot start, after stopping those that did.
  explicit CompressionPipeline(unsigned threads);
  ~CompressionPipeline() { stop(); }
  CompressionPipeline(const CompressionPipeline&) = delete;
  CompressionPipeline& operator=(const CompressionPipeline&) = delete;

  // The caller's side, all from its one thread.
  //
  // Whether add() must wait for room: no batch is being filled and the ring
  // is full. The caller then appends the oldest batch first.
  bool needs_room() const { return !open && full(); }
  // Puts a payload into the batch being filled, starting one when none is.
  // True when that filled the batch and handed it to the compressing threads.
  bool add(Item item);
  // Hands the batch being filled, if any, to the compressing threads.
  void publish_open() {
    if (open) publish();
  }
  // The oldest batch, once it is compressed: null when nothing is in flight,
  // or when it is still being compressed and numbered `until` or later.
  // Rather than wait, the caller compresses the next unclaimed batch itself
  // with `zstd`. The batch stays the caller's until retire_oldest().
  Batch* oldest_done(uint64_t until, PayloadCompressor& zstd);
  // Done with the oldest batch: its items are dropped and its slot reused.
  void retire_oldest();
  // After a failure: drops every payload no thread is compressing, so that
  // nothing added after the failure reaches the file. A batch a worker is
  // compressing stays untouched until the pipeline stops.
  void drop_pending();
  // The number of the oldest batch not yet appended.
  uint64_t oldest() const { return head; }

  Batch& at(uint64_t n) { return slots[n % slots.size()]; }
  // Whether a new batch must wait for room. Only the caller's thread moves
  // head and tail, so it may ask without the lock.
  bool full() const {
    const uint64_t count = tail - head;
    return count == slots.size() || (bytes_in_flight >= bytes_limit && count >= min_slots);
  }
  // Hands the open batch (at tail) to the compressing threads.
  void publish();
  // Sleeps until batch `n`, claimed by a worker, is done.
  void wait_done(std::unique_lock<std::mutex>& lock, uint64_t n);
  void work();
  void stop();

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

}  // namespace kdr
