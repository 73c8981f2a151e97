// Texture::unpack on arbitrary bytes: never crashes, the data run matches the
// stored length, and the palette id follows the format. A texture that
// unpacks also decodes to RGBA or is refused, the picture no larger than 8
// bytes per byte of data (whatever width and height claim).

#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  auto t = kdr::Texture::unpack(bytes);
  if (t) {
    FUZZ_CHECK(t->length >= 0 && t->source_data.size() == static_cast<size_t>(t->length),
               "the data run matches the stored length");
    FUZZ_CHECK(t->default_palette_id.has_value() == kdr::Texture::has_default_palette(t->format_raw),
               "a palette id is there exactly for the paletted formats");
    FUZZ_CHECK(24 + t->source_data.size() <= size, "the data run fits in the input");
    auto image = kdr::decode_texture(*t);
    if (image) {
      FUZZ_CHECK(image->rgba.size() == size_t{4} * image->width * image->height, "a picture holds 4 bytes a pixel");
      FUZZ_CHECK(image->rgba.size() <= 8 * t->source_data.size(), "a picture is at most 8 bytes per byte of data");
    }
  } else {
    FUZZ_CHECK(t.error().is<kdr::DatError::BinRead>(), "a texture that does not decode fails with BinRead");
  }
  return 0;
}
