// Byte-level decoding of the records in file_type/animation.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/file_type/animation.hpp"
#include "kelvadorin/dat/internal/setup_model_codec.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<Animation> {
  static constexpr uint64_t kMinSize = 16;
  static DecodeResult<Animation> read(ByteCursor& c);
};

}  // namespace kdr
