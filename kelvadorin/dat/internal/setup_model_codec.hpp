// Byte-level decoding of the records in file_type/setup_model.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/dat/internal/geometry_codec.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<LocationType> {
  static constexpr uint64_t kMinSize = 32;
  static DecodeResult<LocationType> read(ByteCursor& c) {
    LocationType v;
    Record r(c, "LocationType");
    r.field("part_id", v.part_id).field("frame", v.frame);
    return r.done(v);
  }
};

template <>
struct Codec<CylSphere> {
  static constexpr uint64_t kMinSize = 20;
  static DecodeResult<CylSphere> read(ByteCursor& c) {
    CylSphere v;
    Record r(c, "CylSphere");
    r.field("origin", v.origin).field("radius", v.radius).field("height", v.height);
    return r.done(v);
  }
};

template <>
struct Codec<LightInfo> {
  static constexpr uint64_t kMinSize = 44;
  static DecodeResult<LightInfo> read(ByteCursor& c) {
    LightInfo v;
    Record r(c, "LightInfo");
    r.field("viewer_space_location", v.viewer_space_location)
        .field("color", v.color)
        .field("intensity", v.intensity)
        .field("falloff", v.falloff)
        .field("cone_angle", v.cone_angle);
    return r.done(v);
  }
};

// Lets hook lists go through read_list; adds no entries.
template <>
struct Codec<AnimationHook> {
  static constexpr uint64_t kMinSize = 8;
  static DecodeResult<AnimationHook> read(ByteCursor& c) { return AnimationHook::read(c); }
};

}  // namespace kdr
