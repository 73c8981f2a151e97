/*
 * Draws the picture of an archive entry: a texture record decodes to its own image, and a surface
 * texture record is drawn through the first texture it lists. try_draw_picture looks the key up,
 * takes the kind from `as` or from the key, and hands textures to draw_texture. draw_texture
 * checks the header's width times height against the pixel budget before decoding, then calls
 * picture_of_texture. Each failure comes back as a PictureFailure whose refusal reason, when
 * present, lets a caller count and skip it; without one it is a read failure that must stop the
 * caller. draw_picture and read_texture_image keep only the error.
 */
#include "kelvadorin/tools/inspect/texture_lookup.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"

namespace kdr {

namespace {

constexpr std::string_view kUndecodable = "undecodable record";
// id, an unknown word, width, height, format, data length
constexpr size_t kTextureHeaderBytes = 24;
// Records up to this size are read whole at once; larger ones have their
// header read first.
constexpr uint64_t kReadWholeFirstBytes = 4u << 20;

using Drawn = std::expected<DrawnPicture, PictureFailure>;

// No refusal reason: a caller drawing many stops on this failure instead of counting it.
Drawn failed(ToolError error) { return std::unexpected(PictureFailure{std::move(error), std::nullopt}); }
Drawn refused(ToolError error, std::string_view reason) {
  return std::unexpected(PictureFailure{std::move(error), std::string(reason)});
}

// A record that does not decode as its kind: named as a read failure is,
// and counted as a refusal by a caller drawing many.
Drawn undecodable(const DatError& error, std::string_view label, uint32_t file_id, std::string_view archive) {
  return refused(entry_failure(error, label, file_id, archive), kUndecodable);
}

// The texture record (label, texture_id) drawn for the key `asked`, or why not.
Drawn draw_texture(const KdrReader& reader, std::string_view label, uint32_t texture_id, uint32_t asked,
                   std::string_view archive, uint64_t max_pixels) {
  // `asked` is the key the caller asked for and names the picture in the budget message, so a
  // surface texture's refusal names the surface, not the texture it lists.
  auto entry = look_up_entry(reader, label, texture_id, archive);
  if (!entry) return failed(std::move(entry.error()));
  // The size the header states, checked before anything is decoded. A
  // large record's header is read alone first: a record of zeros compresses
  // to almost nothing whatever it claims. A small one is read whole once.
  std::optional<Bytes> record;
  Bytes header;
  // Above 4 MiB only the 24-byte header is read; a record of 8 MiB of zeros claiming 65536 x 65536
  // is thus refused before the whole record is read.
  if (entry->size > kReadWholeFirstBytes) {
    auto prefix = read_entry_prefix(reader, *entry, archive, kTextureHeaderBytes);
    if (!prefix) return failed(std::move(prefix.error()));
    header = std::move(*prefix);
  } else {
    auto whole = read_record(reader, label, texture_id, archive);
    if (!whole) return failed(std::move(whole.error()));
    record = std::move(*whole);
  }
  // Exactly one of record and header was filled, so the stated size comes from whichever was read.
  const ByteView stated = record ? ByteView(*record) : ByteView(header);
  // A record shorter than the header skips the budget check and is left to fail decoding as
  // undecodable, as "short" does.
  if (stated.size() >= kTextureHeaderBytes) {
    // Width and height are the third and fourth little-endian words, after the id and the unknown
    // word.
    const uint32_t width = load_le<uint32_t>(stated.data() + 8);
    const uint32_t height = load_le<uint32_t>(stated.data() + 12);
    // Multiplied in 64 bits: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and pass the
    // budget.
    if (uint64_t{width} * height > max_pixels)
      return refused(ToolError::coded(ErrorCode::TooLarge,
                                      fmt::format("the picture of {}:0x{} would be {} x {} pixels, more than the {} "
                                                  "allowed",
                                                  label, hex_id(asked), width, height, max_pixels)),
                     "over the pixel budget");
  }
  if (!record) {
    // Above MAX_MODEL_RECORD_BYTES, a failure of get_record_for_model is returned as undecodable
    // before read_record reads the record.
    if (entry->size > MAX_MODEL_RECORD_BYTES) {
      auto refused_whole = reader.get_record_for_model(label, texture_id);
      if (!refused_whole) return undecodable(refused_whole.error(), label, texture_id, archive);
    }
    auto whole = read_record(reader, label, texture_id, archive);
    if (!whole) return failed(std::move(whole.error()));
    record = std::move(*whole);
  }
  // The key's id is passed so that a decoder refusal names the texture by the key it was read
  // under.
  auto picture = picture_of_texture(*record, texture_id);
  if (picture) {
    // The entry of the texture drawn, which for a surface texture is the listed texture, not the
    // surface.
    picture->entry = *entry;
    return std::move(*picture);
  }
  // A decoder refusal becomes Unsupported, counted under its reason's name; any other error is the
  // record's own decoding failure.
  if (const auto* refusal = std::get_if<TextureDecodeError>(&picture.error()))
    return refused(ToolError::coded(ErrorCode::Unsupported, refusal->message), texture_refusal_name(refusal->reason));
  return undecodable(std::get<DatError>(picture.error()), label, texture_id, archive);
}

}  // namespace

std::optional<DatFileType> picture_kind(std::string_view label, uint32_t file_id) {
  const DatFileType kind = dat_file_type_of(dat_source_for_label(label), file_id);
  if (kind == DatFileType::Texture || kind == DatFileType::SurfaceTexture) return kind;
  return std::nullopt;
}

std::expected<DrawnPicture, std::variant<DatError, TextureDecodeError>> picture_of_texture(
    ByteView record, std::optional<uint32_t> file_id) {
  auto texture = Texture::unpack(record);
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto image = decode_texture(*texture, file_id);
  if (!image) return std::unexpected(std::move(image.error()));
  return DrawnPicture{std::move(*image), texture->id, texture->format_raw};
}

std::expected<DrawnPicture, PictureFailure> try_draw_picture(const KdrReader& reader, std::string_view label,
                                                             uint32_t file_id, std::string_view archive,
                                                             std::optional<ShowKind> as, uint64_t max_pixels) {
  // A key the archive lacks is missing whatever its kind.
  auto entry = look_up_entry(reader, label, file_id, archive);
  if (!entry) return failed(std::move(entry.error()));
  // An explicit `as` overrides the key's kind; a kind that is neither picture kind, such as setup,
  // ends in the refusal below.
  const std::optional<DatFileType> kind = as ? show_kind_type(*as) : picture_kind(label, file_id);
  if (kind == DatFileType::Texture) return draw_texture(reader, label, file_id, file_id, archive, max_pixels);
  // The message names whichever decided the kind: the requested show kind, or the key's kind name,
  // "unknown" when it has none.
  if (kind != DatFileType::SurfaceTexture) {
    const std::string what =
        as ? fmt::format("read as {}", show_kind_name(*as))
           : fmt::format("of kind {}",
                         dat_file_type_name(dat_file_type_of(dat_source_for_label(label), file_id)).value_or("unknown"));
    return refused(ToolError::coded(ErrorCode::Unsupported,
                                    fmt::format("{}:0x{} is {}, not a texture or surface texture: it has no picture",
                                                label, hex_id(file_id), what)),
                   "record of another kind");
  }
  if (entry->size > MAX_MODEL_RECORD_BYTES)
    if (auto record = reader.get_record_for_model(label, file_id); !record)
      return undecodable(record.error(), label, file_id, archive);
  auto record = read_record(reader, label, file_id, archive);
  if (!record) return failed(std::move(record.error()));
  auto surface = SurfaceTexture::unpack(*record);
  if (!surface) return undecodable(surface.error(), label, file_id, archive);
  // An empty list is a refusal, not a failure, so a caller drawing many counts it and goes on.
  if (surface->textures.empty())
    return refused(ToolError::coded(ErrorCode::Unsupported,
                                    fmt::format("surface texture {}:0x{} lists no texture", label, hex_id(file_id))),
                   "surface listing no texture");
  // Only the first listed texture is drawn: a surface listing a gradient then a paletted texture
  // draws the gradient.
  const uint32_t texture = surface->textures.front();
  // Only NotFound for the listed texture becomes a refusal; any other lookup failure reaches
  // draw_texture, which looks it up again and returns it unrefused.
  if (auto listed = look_up_entry(reader, label, texture, archive); !listed && listed.error().code() == ErrorCode::NotFound)
    return refused(std::move(listed.error()), "surface whose texture is not in the archive");
  return draw_texture(reader, label, texture, file_id, archive, max_pixels);
}

ToolResult<DrawnPicture> draw_picture(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                      std::string_view archive, std::optional<ShowKind> as, uint64_t max_pixels) {
  auto drawn = try_draw_picture(reader, label, file_id, archive, as, max_pixels);
  // The refusal reason is dropped; only the error reaches the caller.
  if (!drawn) return std::unexpected(std::move(drawn.error().error));
  return std::move(*drawn);
}

ToolResult<RgbaImage> read_texture_image(const KdrReader& reader, std::string_view label, uint32_t file_id) {
  // "the archive" is how messages name an archive the caller gave no name.
  KDR_ASSIGN_OR_RETURN(DrawnPicture picture, draw_picture(reader, label, file_id, "the archive"));
  return std::move(picture.image);
}

}  // namespace kdr
