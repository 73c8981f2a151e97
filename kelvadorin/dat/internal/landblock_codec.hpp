// Byte-level decoding of the records in landblock.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/dat/internal/geometry_codec.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<landblock::Frame> {
  // Shares decode_frame with graphics::Frame, so its errors also say "in Frame".
  static constexpr uint64_t kMinSize = 28;
  static DecodeResult<landblock::Frame> read(ByteCursor& c) { return decode_frame<landblock::Frame>(c); }
};

template <>
struct Codec<Stab> {
  // 32 bytes: a 4-byte id and a 28-byte frame.
  static constexpr uint64_t kMinSize = 32;
  static DecodeResult<Stab> read(ByteCursor& c);
};

template <>
struct Codec<PortalInternal> {
  // 8 bytes: four 16-bit fields with no stabs.
  static constexpr uint64_t kMinSize = 8;
  static DecodeResult<PortalInternal> read(ByteCursor& c);
};

template <>
struct Codec<BuildInfo> {
  // 40 bytes: model_id 4, frame 28, num_leaves 4, and num_portals 4.
  static constexpr uint64_t kMinSize = 40;
  static DecodeResult<BuildInfo> read(ByteCursor& c);
};

template <>
struct Codec<RestrictionTable> {
  static constexpr uint64_t kMinSize = 4;
  static DecodeResult<RestrictionTable> read(ByteCursor& c);
};

template <>
struct Codec<LandblockInfo> {
  // 16 bytes: three u32 counts and ids, then num_buildings and pack_mask at 2 bytes each.
  static constexpr uint64_t kMinSize = 16;
  static DecodeResult<LandblockInfo> read(ByteCursor& c);
};

}  // namespace kdr
