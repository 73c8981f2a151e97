#include "kelvadorin/tools/patch/patch_codec.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "kelvadorin/dat/archive/compression_pipeline.hpp"

namespace kdr {

namespace {

// Deltas are small and made once: the strongest level costs little.
constexpr int kDeltaLevel = 19;

using CCtx = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

int window_log_for(size_t span) { return std::clamp<int>(static_cast<int>(std::bit_width(span)), 10, 27); }

}  // namespace

std::optional<Bytes> encode_delta(ByteView base, ByteView data) {
  if (base.size() > MAX_DELTA_SPAN || data.size() > MAX_DELTA_SPAN - base.size()) return std::nullopt;
  try {
    CCtx cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return std::nullopt;
    // The window covers prefix and data, so every byte of the base can be referred to.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kDeltaLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log_for(base.size() + data.size()))) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size())))
      return std::nullopt;
    Bytes out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Bytes> decode_delta(ByteView frame, ByteView base, size_t capacity) {
  try {
    DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx || ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size()))) return std::nullopt;
    Bytes out(std::min<size_t>(capacity, std::max<size_t>(frame.size() * 8, 4096)));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    for (;;) {
      const size_t rc = ZSTD_decompressStream(dctx.get(), &dst, &in);
      if (ZSTD_isError(rc)) return std::nullopt;
      if (rc == 0) {
        // One frame, nothing after it.
        if (in.pos != in.size) return std::nullopt;
        break;
      }
      if (dst.pos < dst.size) {
        if (in.pos == in.size) return std::nullopt;  // cut short
        continue;
      }
      if (out.size() >= capacity) {
        // Full: only a frame that ends here without more output is accepted.
        std::byte probe[1];
        ZSTD_outBuffer extra{probe, 1, 0};
        const size_t end = ZSTD_decompressStream(dctx.get(), &extra, &in);
        if (ZSTD_isError(end) || end != 0 || extra.pos != 0 || in.pos != in.size) return std::nullopt;
        break;
      }
      out.resize(std::min<size_t>(capacity, out.size() * 2));
      dst = ZSTD_outBuffer{out.data(), out.size(), dst.pos};
    }
    out.resize(dst.pos);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<WriterPayload> writer_payload(ByteView data) {
  try {
    PayloadCompressor zstd;
    auto frame = zstd.encode(data);
    if (!frame) return std::nullopt;
    if (frame->size() < data.size()) return WriterPayload{true, Bytes(frame->begin(), frame->end())};
    return WriterPayload{false, Bytes(data.begin(), data.end())};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace kdr
