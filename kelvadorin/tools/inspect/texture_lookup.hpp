// The picture of an archive entry, the same for `kdr show --png`, serve, the
// C interface (and so Python) and `kdr extract --images`: a texture record is
// its own picture, a surface texture record shows its first texture.
//
// Threading: reads through the reader only; as thread-safe as the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/image/rgba_image.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"

namespace kdr {

// The most pixels a picture is drawn with unless the caller says otherwise:
// 8192 x 8192, 256 MiB of RGBA. A texture's header can claim far more than
// its compressed record weighs.
inline constexpr uint64_t kDefaultPicturePixels = uint64_t{8192} * 8192;

// Whether a record has a picture to draw is a matter of its key, as its
// kind is everywhere: Texture, SurfaceTexture, or nullopt for any other.
std::optional<DatFileType> picture_kind(std::string_view label, uint32_t file_id);

struct DrawnPicture {
  RgbaImage image;
  uint32_t texture_id = 0;  // the texture drawn, by its own id field
  uint32_t format_raw = 0;  // its pixel format code
  KdrEntry entry{};         // the texture drawn: the key's own record, or a surface texture's first texture
};

// The picture of (label, file_id) of the archive shown as `archive`, the
// record read as `as` (by default as its key says). One refusal:
//   the entry lookup's failure (see entry_lookup.hpp), first of all; for a
//     surface texture, also that of the texture it lists;
//   Unsupported, when there is no picture to draw: a record of another kind
//     ("vuz/portal:0x0A000001 is of kind audio, not a texture or surface
//     texture: it has no picture"), a surface texture listing no texture, or
//     a texture the decoder refuses, in decode_texture's words ("texture
//     0x06000003: format 41 (P8) is paletted ...");
//   TooLarge, when the texture's header states more than `max_pixels`
//     ("the picture of vuz/portal:0x06000001 would be 32768 x 16380 pixels,
//     more than the 67108864 allowed"), found before the rest is read;
//   Corruption, for a record that does not decode as its kind, named as the
//     entry lookup names a read failure.
// Bytes are read as read_record reads them: checked against the manifest.
ToolResult<DrawnPicture> draw_picture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                      std::string_view archive, std::optional<ShowKind> as = std::nullopt,
                                      uint64_t max_pixels = kDefaultPicturePixels);

// draw_picture's failure, with the reason a caller counting pictures it
// could not draw counts it under ("paletted", "undecodable record", "over
// the pixel budget", ...); no reason for a failure that is no refusal (a
// failed read, bytes that fail the manifest), which must stop the caller.
struct PictureFailure {
  ToolError error;
  std::optional<std::string> refusal;
};
std::expected<DrawnPicture, PictureFailure> try_draw_picture(const KdrReader& reader, std::string_view label,
                                                             uint32_t file_id, std::string_view archive,
                                                             std::optional<ShowKind> as = std::nullopt,
                                                             uint64_t max_pixels = kDefaultPicturePixels);

// What draw_picture does with a texture record's bytes once read: its
// picture, or why there is none, the record's own decoding failure or the
// decoder's refusal, for a caller that counts refusals by reason. A refusal
// names the texture by `file_id`, the key it was read by, when given, else by
// the id the record holds in its own field, which a damaged record may have wrong.
std::expected<DrawnPicture, std::variant<DatError, TextureDecodeError>> picture_of_texture(
    ByteView record, std::optional<uint32_t> file_id = std::nullopt);

// draw_picture's image, for a library caller with no name for the archive:
// messages call it "the archive".
ToolResult<RgbaImage> read_texture_image(const KdrReader& reader, std::string_view label, uint32_t file_id);

}  // namespace kdr
