#include "kelvadorin/dat/graphics.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr::graphics {

DecodeResult<Frame> Frame::read(ByteCursor& c) { return decode_frame<Frame>(c); }

}  // namespace kdr::graphics
