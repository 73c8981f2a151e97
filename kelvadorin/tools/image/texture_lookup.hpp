// The picture of an archive entry: a texture record is its own picture, a
// surface texture record shows its first texture.
//
// Threading: reads through the reader only; as thread-safe as the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/image/rgba_image.hpp"

namespace kdr {

// The texture record that (label, file_id) shows, read as `kind` (by default
// the kind its id says). A record that cannot be read or decoded is DatRead
// naming it; a kind other than texture or surface texture, or a surface
// texture listing none, is a Validation error.
ToolResult<Texture> texture_for_picture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                        std::optional<DatFileType> kind = std::nullopt);

// texture_for_picture, decoded; a texture that is not a picture is a
// Validation error with decode_texture's message.
ToolResult<RgbaImage> read_texture_image(const KdrReader& reader, std::string_view label, uint32_t file_id);

}  // namespace kdr
