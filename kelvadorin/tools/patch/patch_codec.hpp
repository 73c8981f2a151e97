// How a patch stores a changed entry and how the entry is rebuilt: a zstd
// frame of the new bytes made with the old entry's bytes as its prefix, and
// the payload the archive writer stores for given bytes.
//
// Threading: the functions share no state; each call uses contexts of its own.
#pragma once

#include <expected>
#include <optional>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/archive_patch.hpp"

namespace kdr {

// The most bytes of base and new entry together that a delta is made for:
// the decoder's default window, so every delta decodes without asking for a
// larger one. Larger entries travel whole.
inline constexpr size_t MAX_DELTA_SPAN = size_t{1} << 27;

// A zstd frame of `data` with `base` as its prefix; nullopt when the two
// together exceed MAX_DELTA_SPAN or the encoder fails (memory).
std::optional<Bytes> encode_delta(ByteView base, ByteView data);

// The bytes a delta frame decodes to with `base` as its prefix, at most
// `capacity` of them (and never more than MAX_DELTA_SPAN with the base, as
// no delta is made larger); Invalid on any decoder failure, a frame that
// would yield more than that or a frame cut short, OutOfMemory when the
// memory is not there. The buffer grows with the real output, never to
// `capacity` at once.
std::expected<Bytes, PrefixDecodeFailure> decode_delta(ByteView frame, ByteView base, size_t capacity);

// The payload the archive writer stores for `data` with compression on: its
// zstd frame (level 3, the writer's own compressor) when that is strictly
// shorter, else `data` itself.
struct WriterPayload {
  bool zstd = false;
  Bytes payload;
};
// nullopt when the encoder fails: then the writer would have warned and
// stored the bytes raw, which no caller here relies on.
std::optional<WriterPayload> writer_payload(ByteView data);

}  // namespace kdr
