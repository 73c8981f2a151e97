/*
 * Stages a Vector3's 12 bytes in a ByteWriter, then writes them at once.
 */
#include "kelvadorin/dat/geometry.hpp"

namespace kdr {

IoResult<void> write_vector3(ByteSink& sink, const Vector3& v) {
  ByteWriter w(12);
  w.vec3(v);
  return sink.write_all(w.view());
}

}  // namespace kdr
