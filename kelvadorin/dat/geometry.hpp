// Geometry values in their byte form: little-endian f32 components, no
// padding. Their decoders belong to the record layer (dat/internal/record.hpp);
// frame types live in graphics.hpp and landblock.hpp.
//
// Threading: stateless functions and constants; safe from any thread.
#pragma once

#include "kelvadorin/common/math.hpp"
#include "kelvadorin/dat/utils.hpp"

namespace kdr {

// Writes x, y, z as little-endian f32 at the sink's position (12 bytes).
IoResult<void> write_vector3(ByteSink& sink, const Vector3& v);

}  // namespace kdr
