/*
 * Decodes PNG bytes with libpng's simplified API into an 8-bit RGBA buffer, or returns nullopt
 * when either reading step fails.
 */
#include "kelvadorin/testing/png_read.hpp"

#include <png.h>

namespace kdr::testing {

std::optional<RgbaImage> read_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  // The format is set before PNG_IMAGE_SIZE, because that size is computed from the width, height
  // and format.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

}  // namespace kdr::testing
