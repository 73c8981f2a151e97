/*
 * Compresses payloads with zstd in batches spread over worker threads. add gathers items into the
 * batch at tail and publishes it once it is big enough, in bytes or in item count. Workers then
 * claim published batches in order through claimed, compress them into the batch's frames buffer
 * and mark them done. The caller drains batches in order with oldest_done and retire_oldest, and
 * compresses an unclaimed batch itself instead of waiting. head, claimed and tail only increase,
 * and each batch is reached through at(n).
 */
#include "kelvadorin/dat/archive/compression_pipeline.hpp"

// For ZSTD_c_stableInBuffer: a payload handed over whole but framed in pieces.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace kdr {

namespace {

constexpr int kZstdLevel = 3;

// An allocation failure gets the shared out-of-memory text; any other failure gets zstd's own
// error name.
std::string encoder_error(size_t code) {
  return std::string(ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? COMPRESSION_OUT_OF_MEMORY
                                                                             : ZSTD_getErrorName(code));
}

}  // namespace

// ZSTD_createCCtx can return null; each encode call checks for that and reports out of memory.
PayloadCompressor::PayloadCompressor() : cctx_(ZSTD_createCCtx()) {}

PayloadCompressor::~PayloadCompressor() { ZSTD_freeCCtx(cctx_); }

std::expected<size_t, std::string> PayloadCompressor::encode_into(ByteView data, std::byte* dst, size_t capacity) {
  if (!cctx_) return std::unexpected(std::string(COMPRESSION_OUT_OF_MEMORY));
  // One-shot compression, which fails if capacity is below the output size; callers size dst with
  // ZSTD_compressBound.
  size_t n = ZSTD_compressCCtx(cctx_, dst, capacity, data.data(), data.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::unexpected(encoder_error(n));
  return n;
}

std::expected<bool, std::string> PayloadCompressor::encode_in_pieces(ByteView data,
                                                                     const std::function<bool(ByteView)>& out) {
  // Resets the context so that neither a half-written frame nor the stable-input setting carries
  // into the next call.
  auto failure = [&](size_t code) {
    (void)ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    return std::unexpected(encoder_error(code));
  };
  if (!cctx_) return std::unexpected(std::string(COMPRESSION_OUT_OF_MEMORY));
  if (!piece_) {
    try {
      piece_ = std::make_unique_for_overwrite<std::byte[]>(ZSTD_CStreamOutSize());
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string(COMPRESSION_OUT_OF_MEMORY));
    }
  }
  size_t r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kZstdLevel);
  // The stable-input setting promises that data stays in place for the whole frame, which lets
  // zstd skip copying it. The pledged size lets the frame header record the content size.
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_stableInBuffer, 1);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(cctx_, data.size());
  if (ZSTD_isError(r)) return failure(r);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  bool finished = true;
  // Each pass fills at most one piece. r is the amount still to flush and reaches 0 when the frame
  // is complete. If out returns false, the loop stops and the result is false; pieces already
  // handed over stay handed over.
  do {
    ZSTD_outBuffer o{piece_.get(), ZSTD_CStreamOutSize(), 0};
    r = ZSTD_compressStream2(cctx_, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) return failure(r);
    if (o.pos > 0 && !out(ByteView(piece_.get(), o.pos))) finished = false;
  } while (finished && r != 0);
  // Back to the parameters encode_into expects.
  (void)ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
  return finished;
}

std::expected<ByteView, std::string> PayloadCompressor::encode(ByteView data) {
  // The buffer only grows, to the bound of the largest payload so far. It is released before the
  // new allocation, so a failed allocation leaves capacity_ at 0 and the next call tries again.
  // The returned view stays valid until the next encode.
  size_t bound = ZSTD_compressBound(data.size());
  if (bound > capacity_) {
    out_.reset();
    capacity_ = 0;
    try {
      out_ = std::make_unique_for_overwrite<std::byte[]>(bound);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string(COMPRESSION_OUT_OF_MEMORY));
    }
    capacity_ = bound;
  }
  auto n = encode_into(data, out_.get(), capacity_);
  if (!n) return std::unexpected(std::move(n.error()));
  return ByteView(out_.get(), *n);
}

// Slots are reused, so each item's flags are reset first. Frames are packed back to back from 0,
// and the buffer grows to at + bound before each encode.
void CompressionPipeline::Batch::compress_with(PayloadCompressor& zstd) {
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
      item.encode_error = std::string(COMPRESSION_OUT_OF_MEMORY);
    }
  }
}

ByteView CompressionPipeline::Batch::payload(const Item& item) const {
  return item.use_frame ? ByteView(frames).subspan(item.frame_at, item.frame_size) : ByteView(item.data);
}

// Starts one worker fewer than threads, because the caller also compresses in oldest_done. If
// starting a thread fails, stop joins the workers already started and the error is rethrown.
CompressionPipeline::CompressionPipeline(unsigned threads)
    : slots(kSlotsPerThread * threads), bytes_limit(kInFlightBytes * threads), min_slots(threads) {
  try {
    workers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    throw;
  }
}

// stopping is set under the mutex, so a worker between its check and its wait cannot miss it. A
// worker finishes the batch it holds before it exits.
void CompressionPipeline::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  work_ready.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
}

// The first item after a publish reopens the slot at tail, clearing whatever the earlier batch
// there left behind. Returns true when this item filled the batch and published it.
bool CompressionPipeline::add(Item item) {
  if (!open) {
    Batch& batch = at(tail);
    batch.items.clear();
    batch.bytes = 0;
    batch.done = false;
    open = true;
  }
  Batch& batch = at(tail);
  const uint64_t size = item.data.size();
  batch.items.push_back(std::move(item));
  batch.bytes += size;
  bytes_in_flight += size;
  ++items_in_flight;
  if (batch.bytes < kBatchBytes && batch.items.size() < kBatchItems) return false;
  publish();
  return true;
}

void CompressionPipeline::publish() {
  std::lock_guard lock(mutex);
  // tail moves under the mutex so workers see the new batch. A worker is woken only if one is
  // asleep.
  ++tail;
  open = false;
  if (idle > 0) work_ready.notify_one();
}

// Returns null when nothing is published, or when the oldest batch is not done and head has
// reached until; otherwise it returns only a done batch.
CompressionPipeline::Batch* CompressionPipeline::oldest_done(uint64_t until, PayloadCompressor& zstd) {
  std::unique_lock lock(mutex);
  while (true) {
    if (head == tail) return nullptr;
    if (at(head).done) return &at(head);
    if (head >= until) return nullptr;
    if (claimed < tail) {
      // Rather than wait, compress the next unclaimed batch here.
      Batch& mine = at(claimed++);
      lock.unlock();
      mine.compress_with(zstd);
      lock.lock();
      mine.done = true;
      continue;
    }
    // Every batch is claimed by a worker, so the only choice is to wait for head's batch.
    wait_done(lock, head);
    // No worker touches a done batch: it stays the caller's until head moves past it.
    return &at(head);
  }
}

// A done batch belongs to the caller, so it is emptied without the lock. Its frames buffer is
// freed only above kFramesKept, so ordinary sizes are reused. Only head moves under the mutex.
void CompressionPipeline::retire_oldest() {
  Batch& batch = at(head);
  bytes_in_flight -= batch.bytes;
  batch.items.clear();
  if (batch.frames.size() > kFramesKept) batch.frames = Bytes();
  std::lock_guard lock(mutex);
  ++head;
}

// Clears only batches that no worker holds, meaning unclaimed or done ones. A batch being
// compressed keeps its items until its worker finishes.
void CompressionPipeline::drop_pending() {
  std::lock_guard lock(mutex);
  for (uint64_t n = head; n < tail; ++n)
    if (n >= claimed || at(n).done) at(n).items.clear();
  if (open) at(tail).items.clear();
}

// awaited tells the worker that finishes batch n to wake this waiter; workers notify only for that
// batch.
void CompressionPipeline::wait_done(std::unique_lock<std::mutex>& lock, uint64_t n) {
  awaited = n;
  slot_done.wait(lock, [&] { return at(n).done; });
  awaited = kNone;
}

void CompressionPipeline::work() {
  // Each worker has its own compressor, so no zstd context is shared between threads.
  PayloadCompressor zstd;
  std::unique_lock lock(mutex);
  while (true) {
    // A worker sleeps only when no batch is unclaimed. The idle count lets publish skip the notify
    // when all workers are busy.
    if (!stopping && claimed == tail) {
      ++idle;
      work_ready.wait(lock, [&] { return stopping || claimed < tail; });
      --idle;
    }
    // stopping is checked before claiming, so batches still waiting are left unclaimed.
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

}  // namespace kdr
