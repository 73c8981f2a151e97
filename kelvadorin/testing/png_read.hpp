// Reads a PNG file back into RGBA with libpng, for tests that check what
// the PNG writer wrote.
#pragma once

#include <optional>
#include <string_view>

#include "kelvadorin/tools/image/rgba_image.hpp"

namespace kdr::testing {

// The picture in `png`, as 8-bit RGBA; nullopt when it is not a PNG file.
std::optional<RgbaImage> read_png(std::string_view png);

}  // namespace kdr::testing
