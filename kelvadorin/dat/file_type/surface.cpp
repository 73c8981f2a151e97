/*
 * Decodes a Surface with one Record chain. surface_type is read first because its textured bits
 * decide which of the two optional fields follows.
 */
#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

DecodeResult<TextureRefs> TextureRefs::read(ByteCursor& c) {
  TextureRefs t;
  Record r(c, "TextureRefs");
  r.field("orig_texture_id", t.orig_texture_id).field("orig_palette_id", t.orig_palette_id);
  return r.done(t);
}

DecodeResult<Surface> Surface::unpack(ByteView bytes) {
  ByteCursor c(bytes);
  Surface s;
  Record r(c, "Surface");
  r.field("surface_type", s.surface_type);
  bool textured = is_textured_type(s.surface_type);
  // Exactly one of the two conditions holds, so exactly one of texture_refs (8 bytes) or
  // color_value (4 bytes) is read.
  r.optional_field("texture_refs", textured, s.texture_refs)
      .optional_field("color_value", !textured, s.color_value)
      .field("translucency", s.translucency)
      .field("luminosity", s.luminosity)
      .field("diffuse", s.diffuse);
  return r.done(std::move(s));
}

}  // namespace kdr
