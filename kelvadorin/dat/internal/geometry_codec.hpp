// Byte-level decoding of the records in geometry.hpp, graphics.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/geometry.hpp"
#include "kelvadorin/dat/graphics.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<Vector3> {
  static constexpr uint64_t kMinSize = 12;
  static DecodeResult<Vector3> read(ByteCursor& c) {
    Vector3 v;
    Record r(c, "Vector3");
    r.field("x", v.x).field("y", v.y).field("z", v.z);
    return r.done(v);
  }
};

template <>
struct Codec<Quaternion> {
  static constexpr uint64_t kMinSize = 16;
  static DecodeResult<Quaternion> read(ByteCursor& c) {
    Quaternion q;
    Record r(c, "Quaternion");
    r.field("w", q.w).field("x", q.x).field("y", q.y).field("z", q.z);
    return r.done(q);
  }
};

template <>
struct Codec<Sphere> {
  static constexpr uint64_t kMinSize = 16;
  static DecodeResult<Sphere> read(ByteCursor& c) {
    Sphere s;
    Record r(c, "Sphere");
    r.field("center", s.center).field("radius", s.radius);
    return r.done(s);
  }
};

// A frame: `origin` (Vector3) then `orientation` (Quaternion), 28 bytes.
template <class FrameT>
DecodeResult<FrameT> decode_frame(ByteCursor& c) {
  FrameT f;
  Record r(c, "Frame");
  r.field("origin", f.origin).field("orientation", f.orientation);
  return r.done(f);
}

template <>
struct Codec<graphics::Frame> {
  static constexpr uint64_t kMinSize = 28;
  static DecodeResult<graphics::Frame> read(ByteCursor& c) { return decode_frame<graphics::Frame>(c); }
};

}  // namespace kdr
