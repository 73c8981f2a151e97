// Pictures as PNG files: 8-bit RGBA, non-interlaced, the same bytes for the
// same image and settings.
//
// Threading: free functions over values; any number of threads may call
// them, each with its own output. Each thread keeps its own compressor
// between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/image/rgba_image.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

// The row filter every row of a picture is written with.
enum class PngFilter : uint8_t { None = 0, Sub = 1, Up = 2 };

// How hard writing works at making the file small. The defaults favour
// speed: pictures are drawn on request, and textures compress little
// further at higher levels.
struct PngCompression {
  int level = 1;  // the deflate level, 0 (stored) to 9
  PngFilter filter = PngFilter::Up;
};

// The PNG file of `image`. An image with no pixels, or whose pixel buffer is
// not width × height × 4 bytes, is a Validation error.
ToolResult<std::string> encode_png(const RgbaImage& image, const PngCompression& compression = {});

// Writes encode_png(image) to `path` atomically: the old file or the complete
// new one, never a part. The path is checked as every output is, against
// `inputs`.
ToolResult<void> write_png_file(const RgbaImage& image, const std::filesystem::path& path,
                                std::span<const std::filesystem::path> inputs = {},
                                FileSystem& fs = FileSystem::posix());

}  // namespace kdr
