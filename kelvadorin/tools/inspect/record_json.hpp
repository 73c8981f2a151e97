// Decoded records as JSON, for `kdr show`: floats as numbers (NaN and
// infinities as null), ids as "0x%08X" strings, texture data as its length
// (with its pixel format by name, and whether it decodes to a picture and
// why not).
//
// Threading: stateless functions and constants; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"

namespace kdr {

// The decoders `kdr show` has. Each decodes the records of one record kind and
// goes by that kind's name (GfxSurfaces, a graphics object's surface list, by
// "model"; SpellTable, the one table with a decoder, by "table"); Raw, by "raw",
// suits any record.
enum class ShowKind {
  Setup,
  LandblockInfo,
  Surface,
  SurfaceTexture,
  Texture,
  GfxSurfaces,
  Kinematics,
  MotionTable,
  Animation,
  SpellTable,
  Raw,
};

// The name of the kind the decoder is for ("model", "table", "setup"), or "raw".
std::string_view show_kind_name(ShowKind kind);
// The record kind whose decoder that is; nullopt for Raw.
std::optional<DatFileType> show_kind_type(ShowKind kind);
// The decoder `--as TEXT` asks for: "raw", or a record kind as
// parse_record_kind reads it (a name or a type id) that has a decoder. A kind
// without one is refused naming the kinds that have one.
std::expected<ShowKind, std::string> parse_show_kind(std::string_view text);
// The names `--as` takes, comma separated in code order, "raw" last, for help and messages.
std::string_view show_kind_names();
// The kind a resource is shown as when none is asked for, from its key: Raw
// for kinds without a decoder.
ShowKind show_kind_for(std::string_view namespace_label, uint32_t file_id);
// When `asked` is not what the key holds, the warning to give before
// decoding: "vuz/portal:0x06000001 is of kind texture; decoding it as setup anyway".
// Nothing for Raw, which suits any record.
std::optional<std::string> show_kind_mismatch(std::string_view namespace_label, uint32_t file_id, ShowKind asked);

// The record decoded as `kind`, or the decoder's whole description. Floats
// print as the shortest text that reads back to the same float (1.6), fields
// kept bit-exactly (colours, unknown words) as "0x%08X" strings. Raw gives
// {"size": N, "hex": "..."}; hex_dump is its form for a terminal. A
// texture's picture_refusal names it by `file_id`, the key it was read by,
// when given.
std::expected<nlohmann::ordered_json, std::string> record_to_json(ShowKind kind, ByteView bytes,
                                                                  std::optional<uint32_t> file_id = std::nullopt);

// Sixteen bytes a line: offset, hexadecimal bytes, printable ASCII.
std::string hex_dump(ByteView bytes);

}  // namespace kdr
