#include "kelvadorin/tools/image/texture_lookup.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"

namespace kdr {

namespace {

ToolResult<Texture> read_texture(const KdrReader& reader, std::string_view label, uint32_t file_id) {
  auto bytes = reader.get_record_for_model(label, file_id);
  if (!bytes) return std::unexpected(ToolError::DatRead{file_id, std::move(bytes.error())});
  auto texture = Texture::unpack(*bytes);
  if (!texture) return std::unexpected(ToolError::DatRead{file_id, std::move(texture.error())});
  return std::move(*texture);
}

}  // namespace

ToolResult<Texture> texture_for_picture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                        std::optional<DatFileType> kind) {
  const DatFileType as = kind.value_or(dat_file_type_of(dat_source_for_label(label), file_id));
  if (as == DatFileType::Texture) return read_texture(reader, label, file_id);
  if (as != DatFileType::SurfaceTexture)
    return std::unexpected(ToolError::validation(
        fmt::format("{}:0x{:08X} is of kind {}, not a texture or surface texture: it has no picture", label, file_id,
                    dat_file_type_name(as).value_or("unknown"))));
  auto bytes = reader.get_record_for_model(label, file_id);
  if (!bytes) return std::unexpected(ToolError::DatRead{file_id, std::move(bytes.error())});
  auto surface = SurfaceTexture::unpack(*bytes);
  if (!surface) return std::unexpected(ToolError::DatRead{file_id, std::move(surface.error())});
  if (surface->textures.empty())
    return std::unexpected(
        ToolError::validation(fmt::format("surface texture {}:0x{:08X} lists no texture", label, file_id)));
  return read_texture(reader, label, surface->textures.front());
}

ToolResult<RgbaImage> read_texture_image(const KdrReader& reader, std::string_view label, uint32_t file_id) {
  KDR_ASSIGN_OR_RETURN(const Texture texture, texture_for_picture(reader, label, file_id));
  auto image = decode_texture(texture);
  if (!image) return std::unexpected(ToolError::validation(std::move(image.error().message)));
  return std::move(*image);
}

}  // namespace kdr
