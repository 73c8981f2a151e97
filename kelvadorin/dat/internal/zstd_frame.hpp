// Whole-frame zstd decoding as the archive reader does it, kept out of the
// reader's interface; its tests reach it here.
#pragma once

#include <cstddef>
#include <optional>

#include "kelvadorin/dat/coding.hpp"

namespace kdr {

// Decodes zstd data into at most `capacity` bytes; nullopt on any failure.
// The buffer grows with the real output, so neither `capacity` nor the size a
// frame states sizes an allocation on its own. Safe from any thread.
std::optional<Bytes> decompress_zstd(ByteView payload, size_t capacity);

}  // namespace kdr
