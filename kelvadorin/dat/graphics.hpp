// The frame used inside setup models: placements, locations, lights.
//
// Threading: plain values; any number of threads may read one at once, a
// change needs exclusive access.
#pragma once

#include "kelvadorin/dat/geometry.hpp"

namespace kdr::graphics {

struct Frame {
  Vector3 origin;
  Quaternion orientation;
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace kdr::graphics

