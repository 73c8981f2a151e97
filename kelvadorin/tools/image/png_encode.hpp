// Pictures as PNG files: 8-bit RGBA, non-interlaced, the same bytes for the
// same image.
//
// Threading: free functions over values; any number of threads may call
// them, each with its own output.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/image/rgba_image.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

// The PNG file of `image`. An image with no pixels, or whose pixel buffer is
// not width × height × 4 bytes, is a Validation error.
ToolResult<std::string> encode_png(const RgbaImage& image);

// Writes encode_png(image) to `path` atomically: the old file or the complete
// new one, never a part. The path is checked as every output is, against
// `inputs`.
ToolResult<void> write_png_file(const RgbaImage& image, const std::filesystem::path& path,
                                std::span<const std::filesystem::path> inputs = {},
                                FileSystem& fs = FileSystem::posix());

}  // namespace kdr
