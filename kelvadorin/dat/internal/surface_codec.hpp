// Byte-level decoding of the records in file_type/surface.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<TextureRefs> {
  static constexpr uint64_t kMinSize = 8;
  static DecodeResult<TextureRefs> read(ByteCursor& c) {
    TextureRefs t;
    Record r(c, "TextureRefs");
    r.field("orig_texture_id", t.orig_texture_id).field("orig_palette_id", t.orig_palette_id);
    return r.done(t);
  }
};

}  // namespace kdr
