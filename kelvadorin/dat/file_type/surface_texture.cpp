/*
 * Decodes a SurfaceTexture: three fixed fields, then a signed texture count and that many u32 ids.
 * The count and the ids are both read inside the one 'textures' field, so any failure there
 * carries that field's context.
 */
#include "kelvadorin/dat/file_type/surface_texture.hpp"

#include "kelvadorin/dat/internal/record.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

DecodeResult<SurfaceTexture> SurfaceTexture::unpack(ByteView bytes) {
  ByteCursor c(bytes);
  SurfaceTexture st;
  Record r(c, "SurfaceTexture");
  r.field("id", st.id).field("unknown_int", st.unknown_int).field("unknown_byte", st.unknown_byte);
  r.field_with("textures", [&](ByteCursor& cur) -> DecodeResult<void> {
    // The count is signed. A negative value is rejected at the position just past it, offset 13.
    KDR_ASSIGN_OR_RETURN(int32_t count, cur.read<int32_t>());
    if (count < 0)
      return std::unexpected(
          DecodeError::invalid_value(fmt::format("texture count {} is negative", count), cur.position()));
    return read_list(cur, static_cast<uint64_t>(count), st.textures);
  });
  return r.done(std::move(st));
}

}  // namespace kdr
