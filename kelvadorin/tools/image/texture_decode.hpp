// Texture records as pictures: the pixel formats a texture's data can be in,
// decoded to RGBA.
//
// Threading: free functions over values; any number of threads may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/tools/image/rgba_image.hpp"

namespace kdr {

// The pixel format codes that decode to a picture.
enum class TextureFormat : uint32_t {
  R8G8B8 = 20,
  A8R8G8B8 = 21,
  X8R8G8B8 = 22,
  R5G6B5 = 23,
  X1R5G5B5 = 24,
  A1R5G5B5 = 25,
  A4R4G4B4 = 26,
  A8 = 28,
  L8 = 50,
  DXT1 = 0x31545844,
  DXT3 = 0x33545844,
  DXT5 = 0x35545844,
};

// Why a texture is not a picture, one reason per kind a summary counts.
enum class TextureRefusal { NoPixels, ShortData, Paletted, UnsupportedFormat };
// "no pixels", "data too short", "paletted", "unsupported format".
std::string_view texture_refusal_name(TextureRefusal reason);

struct TextureDecodeError {
  TextureRefusal reason;
  std::string message;  // names the texture, e.g. "texture 0x06000123: ..."
};

// The name of a format code ("DXT1", "A8R8G8B8", and "P8" and "INDEX16" for
// the paletted 41 and 101), or nullopt for a code unknown to the toolkit.
std::optional<std::string_view> texture_format_name(uint32_t format_raw);

// Bytes the base image of `format` at width × height takes, or nullopt when
// the code is not a decodable format. Saturates at UINT64_MAX.
std::optional<uint64_t> texture_data_size(TextureFormat format, uint32_t width, uint32_t height);

// Whether decode_texture would succeed, without decoding. A refusal names
// the texture by `file_id`, the key it was read by, when given, else by the
// id in its own field.
std::expected<void, TextureDecodeError> check_texture_decodable(const Texture& texture,
                                                                std::optional<uint32_t> file_id = std::nullopt);

// Decodes the base image (data past it, the mipmaps, is ignored). Memory is
// the decoded image only, and the data's size bounds it: at most 8 bytes of
// RGBA per byte of data.
std::expected<RgbaImage, TextureDecodeError> decode_texture(const Texture& texture,
                                                           std::optional<uint32_t> file_id = std::nullopt);

}  // namespace kdr
