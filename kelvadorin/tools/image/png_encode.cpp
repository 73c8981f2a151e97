#include "kelvadorin/tools/image/png_encode.hpp"

#include <png.h>

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr {

// libpng's simplified writer: no setjmp in this code, and the whole file is
// built in memory, whose size libpng tells first.
ToolResult<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0)
    return std::unexpected(ToolError::validation(
        fmt::format("a {}×{} image has no pixels to write as PNG", image.width, image.height)));
  if (image.rgba.size() / 4 / image.width != image.height || image.rgba.size() % (size_t{4} * image.width) != 0)
    return std::unexpected(ToolError::validation(fmt::format(
        "an image of {}×{} pixels needs {} bytes of RGBA, not {}", image.width, image.height,
        size_t{4} * image.width * image.height, image.rgba.size())));
  // libpng's row stride is an int.
  if (image.width > 0x7FFFFFFFu / 4)
    return std::unexpected(ToolError::validation(
        fmt::format("a {}×{} image is wider than PNG writing allows", image.width, image.height)));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  auto failed = [&] {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(ToolError::validation(fmt::format("cannot encode a {}×{} image as PNG: {}", image.width,
                                                             image.height, why)));
  };
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) return failed();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return failed();
  out.resize(size);
  return out;
}

ToolResult<void> write_png_file(const RgbaImage& image, const std::filesystem::path& path,
                                std::span<const std::filesystem::path> inputs, FileSystem& fs) {
  KDR_ASSIGN_OR_RETURN(const std::string bytes, encode_png(image));
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path target, check_output_path(path, inputs));
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, fs));
  KDR_TRY(output.write_all(bytes));
  return output.commit();
}

}  // namespace kdr
