// Texture::unpack on arbitrary bytes: never crashes, the data run matches the
// stored length, and the palette id follows the format.

#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  auto t = kdr::Texture::unpack(bytes);
  if (t) {
    FUZZ_CHECK(t->length >= 0 && t->source_data.size() == static_cast<size_t>(t->length),
               "the data run matches the stored length");
    FUZZ_CHECK(t->default_palette_id.has_value() == kdr::Texture::has_default_palette(t->format_raw),
               "a palette id is there exactly for the paletted formats");
    FUZZ_CHECK(24 + t->source_data.size() <= size, "the data run fits in the input");
  } else {
    FUZZ_CHECK(t.error().is<kdr::DatError::BinRead>(), "a texture that does not decode fails with BinRead");
  }
  return 0;
}
