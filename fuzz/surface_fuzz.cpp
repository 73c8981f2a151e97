// Surface::unpack on arbitrary bytes: never crashes, and a decoded surface has
// exactly the half its type bits choose.

#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  auto s = kdr::Surface::unpack(bytes);
  if (s) {
    bool textured = kdr::Surface::is_textured_type(s->surface_type);
    FUZZ_CHECK(s->texture_refs.has_value() == textured, "texture refs are there exactly for a textured type");
    FUZZ_CHECK(s->color_value.has_value() != textured, "a colour is there exactly for an untextured type");
    FUZZ_CHECK(size >= (textured ? 24u : 20u), "a decoded surface used its whole form");
  }
  return 0;
}
