// The frame used inside setup models: placements, locations, lights.
//
// Threading: plain values; any number of threads may read one at once, a
// change needs exclusive access.
#pragma once

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/geometry.hpp"

namespace kdr::graphics {

struct Frame {
  Vector3 origin;
  Quaternion orientation;

  // `origin` then `orientation`, 28 bytes.
  static constexpr uint64_t MIN_ENCODED_SIZE = 28;
  static DecodeResult<Frame> read(ByteCursor& c);
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace kdr::graphics

