/*
 * Turns an archive entry into a decoded picture. draw_picture first checks the key exists, picks
 * the record kind from the caller's `as` or from the id, then either decodes a texture record
 * through picture_of_texture or unpacks a surface texture and draws the first texture it lists.
 * Unpack and read failures become entry failures naming the entry; decoder refusals become
 * Unsupported errors carrying the decoder's own message.
 */
#include "kelvadorin/tools/image/texture_lookup.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"

namespace kdr {

namespace {

// The texture record (label, file_id) drawn, or draw_picture's refusal.
ToolResult<DrawnPicture> draw_texture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                 std::string_view archive) {
  KDR_ASSIGN_OR_RETURN(const Bytes record, read_record(reader, label, file_id, archive));
  // The error here is either a DatError from unpacking or a TextureDecodeError from decoding, told
  // apart below.
  auto picture = picture_of_texture(record, file_id);
  if (picture) return std::move(*picture);
  // A decoder refusal already names the texture, so its message passes through as it stands.
  if (const auto* refusal = std::get_if<TextureDecodeError>(&picture.error()))
    return std::unexpected(ToolError::coded(ErrorCode::Unsupported, refusal->message));
  return std::unexpected(entry_failure(std::get<DatError>(picture.error()), label, file_id, archive));
}

}  // namespace

std::expected<DrawnPicture, std::variant<DatError, TextureDecodeError>> picture_of_texture(
    ByteView record, std::optional<uint32_t> file_id) {
  auto texture = Texture::unpack(record);
  if (!texture) return std::unexpected(std::move(texture.error()));
  // Saved before the id field is overwritten, so DrawnPicture still reports the record's own id.
  const uint32_t own_id = texture->id;
  // The decoder names the texture by its id field: the key, when known.
  texture->id = file_id.value_or(own_id);
  auto image = decode_texture(*texture);
  if (!image) return std::unexpected(std::move(image.error()));
  return DrawnPicture{std::move(*image), own_id, texture->format_raw};
}

ToolResult<DrawnPicture> draw_picture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                 std::string_view archive, std::optional<ShowKind> as) {
  // A key the archive lacks is missing whatever its kind.
  KDR_TRY(look_up_entry(reader, label, file_id, archive));
  const std::optional<DatFileType> kind =
      as ? show_kind_type(*as) : std::optional(dat_file_type_of(dat_source_for_label(label), file_id));
  if (kind == DatFileType::Texture) return draw_texture(reader, label, file_id, archive);
  if (kind != DatFileType::SurfaceTexture) {
    // *kind is read only when `as` is absent, where kind came from dat_file_type_of and so holds a
    // value.
    const std::string what = as ? fmt::format("read as {}", show_kind_name(*as))
                                : fmt::format("of kind {}", dat_file_type_name(*kind).value_or("unknown"));
    return std::unexpected(ToolError::coded(
        ErrorCode::Unsupported, fmt::format("{}:0x{} is {}, not a texture or surface texture: it has no picture",
                                            label, hex_id(file_id), what)));
  }
  KDR_ASSIGN_OR_RETURN(const Bytes record, read_record(reader, label, file_id, archive));
  auto surface = SurfaceTexture::unpack(record);
  if (!surface) return std::unexpected(entry_failure(surface.error(), label, file_id, archive));
  if (surface->textures.empty())
    return std::unexpected(ToolError::coded(
        ErrorCode::Unsupported, fmt::format("surface texture {}:0x{} lists no texture", label, hex_id(file_id))));
  // Only the first listed texture is drawn; its id is read under the same label and archive as a
  // texture record directly, without the kind check made for the surface.
  return draw_texture(reader, label, surface->textures.front(), archive);
}

ToolResult<RgbaImage> read_texture_image(const KdrReader& reader, std::string_view label, uint32_t file_id) {
  // Only the image is kept; the ids and format in DrawnPicture are dropped.
  KDR_ASSIGN_OR_RETURN(DrawnPicture picture, draw_picture(reader, label, file_id, "the archive"));
  return std::move(picture.image);
}

}  // namespace kdr
