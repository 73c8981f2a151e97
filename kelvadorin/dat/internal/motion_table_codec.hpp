// Byte-level decoding of the records in file_type/motion_table.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/file_type/motion_table.hpp"
#include "kelvadorin/dat/internal/geometry_codec.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<AnimationRef> {
  static constexpr uint64_t kMinSize = 16;
  static DecodeResult<AnimationRef> read(ByteCursor& c) {
    AnimationRef v;
    Record r(c, "AnimationRef");
    r.field("animation_id", v.animation_id)
        .field("low_frame", v.low_frame)
        .field("high_frame", v.high_frame)
        .field("framerate", v.framerate);
    return r.done(v);
  }
};

// Expects the cursor on a multiple of 4 counted from the record's start, as
// every entry of a motion table is; the padding byte is then exactly one.
template <>
struct Codec<MotionEntry> {
  static constexpr uint64_t kMinSize = 4;
  static DecodeResult<MotionEntry> read(ByteCursor& c);
};

template <>
struct Codec<MotionTable> {
  static constexpr uint64_t kMinSize = 24;
  static DecodeResult<MotionTable> read(ByteCursor& c);
};

}  // namespace kdr
