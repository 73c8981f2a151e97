/*
 * Decodes a Texture in order: six fixed 4-byte fields, then length bytes of data, then a palette
 * id only for formats 41 and 101.
 */
#include "kelvadorin/dat/file_type/texture.hpp"

#include "kelvadorin/dat/internal/record.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

Result<Texture> Texture::unpack(ByteView bytes) {
  ByteCursor c(bytes);
  Texture t;
  Record r(c, "Texture");
  r.field("id", t.id)
      .field("_unknown", t._unknown)
      .field("width", t.width)
      .field("height", t.height)
      .field("format_raw", t.format_raw)
      .field("length", t.length);
  // The check belongs to the count itself, not to a field: no context entry.
  if (r.ok() && t.length < 0)
    r.fail(DecodeError::assertion(
        fmt::format("count {} is out of range of an in-memory size", t.length), c.position()));
  // A negative length has already failed the record by this point. Clamping it to 0 stops the
  // uint64_t conversion from wrapping into a huge count.
  r.bytes("source_data", t.length < 0 ? 0 : static_cast<uint64_t>(t.length), t.source_data);
  r.optional_field("default_palette_id", has_default_palette(t.format_raw), t.default_palette_id);
  KDR_ASSIGN_OR_RETURN(Texture out, r.done(std::move(t)));
  return out;
}

}  // namespace kdr
