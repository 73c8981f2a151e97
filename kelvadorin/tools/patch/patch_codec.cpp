/*
 * Wraps zstd for patches. Deltas are frames compressed with the old entry's bytes as prefix at
 * level 19, with base and data kept within MAX_DELTA_SPAN together. writer_payload repeats the
 * writer's choice between its frame and the raw bytes.
 */
#include "kelvadorin/tools/patch/patch_codec.hpp"

#include <algorithm>
#include <new>

#include "kelvadorin/dat/archive/compression_pipeline.hpp"
#include "kelvadorin/dat/file_type/archive_patch.hpp"

namespace kdr {

namespace {

// Deltas are small and made once: the strongest level costs little.
constexpr int kDeltaLevel = 19;

}  // namespace

std::optional<Bytes> encode_delta(ByteView base, ByteView data) {
  // Written as a subtraction so the sum cannot overflow: with a 100 MiB base, data may be at most
  // 28 MiB.
  if (base.size() > MAX_DELTA_SPAN || data.size() > MAX_DELTA_SPAN - base.size()) return std::nullopt;
  return zstd_with_prefix(base, data, kDeltaLevel);
}

std::expected<Bytes, PrefixDecodeFailure> decode_delta(ByteView frame, ByteView base, size_t capacity) {
  if (base.size() > MAX_DELTA_SPAN) return std::unexpected(PrefixDecodeFailure::Invalid);
  // The output is capped at the room left beside the base.
  return unzstd_with_prefix(frame, base, std::min(capacity, MAX_DELTA_SPAN - base.size()));
}

std::optional<WriterPayload> writer_payload(ByteView data) {
  try {
    PayloadCompressor zstd;
    auto frame = zstd.encode(data);
    if (!frame) return std::nullopt;
    // Strictly shorter only: a frame of equal size keeps the raw bytes.
    if (frame->size() < data.size()) return WriterPayload{true, Bytes(frame->begin(), frame->end())};
    return WriterPayload{false, Bytes(data.begin(), data.end())};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace kdr
